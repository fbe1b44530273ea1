// Crash points: each profile operation runs in a forked child whose file layer
// ends the process (as a kill would) just before its Nth change to the disk,
// for every N until the operation gets through. The parent then starts over
// on the same data directory as the backend does (load the index, remove
// leftovers) and checks what the user would see: every listed profile has its
// files, nothing unlisted is left behind, and the listing is the one before or
// the one after the operation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/native_env.h"
#include "profiles/subscription.h"
#include "profiles/validate.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::profiles {
namespace {

using ost::testing::FaultyEnv;
using ost::testing::TestServer;

std::string Profile(const std::string& tag) {
  return "proxies:\n  - {name: " + tag + ", type: ss, server: h, port: 1}\n" +
         "proxy-groups:\n  - {name: PROXY, type: select, proxies: [" + tag + "]}\n" +
         "rules:\n  - MATCH,PROXY\n";
}

struct Engine {
  explicit Engine(platform::Env& env, const foundation::Layout& layout)
      : store(env, layout),
        downloader(env),
        fetcher(SubscriptionFetcher::Deps{.env = &env,
                                          .store = &store,
                                          .downloader = &downloader,
                                          .deviceHeaders = nullptr,
                                          .strategy = nullptr}) {}
  ProfileStore store;
  downloads::Downloader downloader;
  SubscriptionFetcher fetcher;
};

// The IDs listed, in order.
std::vector<std::string> Listed(const ProfileStore& store) {
  std::vector<std::string> ids;
  for (const auto& e : store.ListSubIndex()) ids.push_back(e.ID);
  return ids;
}

// Starts over on the data directory and checks it; `outcomes` are the
// listings the operation may leave (before, after).
void CheckAfterRestart(const testing::Sandbox& sb, const foundation::Layout& layout,
                       const std::vector<std::vector<std::string>>& outcomes,
                       const std::string& where) {
  platform::Env& env = platform::Default();
  ProfileStore store(env, layout);
  ASSERT_TRUE(store.LoadIndex()) << where;
  ASSERT_TRUE(store.RemoveLeftovers()) << where;
  const std::vector<std::string> ids = Listed(store);
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), ids), outcomes.end())
      << where << ": listed " << ids.size() << " profiles";
  for (const std::string& id : ids) {
    for (const auto& path : {*store.WorkingConfigPath(id), *store.OriginConfigPath(id)}) {
      auto text = env.ReadFile(path);
      ASSERT_TRUE(text.has_value()) << where << ": listed " << id << " without " << path;
      EXPECT_TRUE(StrictVerifyClashConfig(*text)) << where << ": " << path << " is not whole";
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(sb.Path("data"))) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".bak"))
        << where << ": left behind " << e.path();
    const std::string id = name.substr(0, name.find_first_of("._"));
    if (e.path().parent_path().string().find("Subscriptions") != std::string::npos && !id.empty() &&
        std::all_of(id.begin(), id.end(), ::isdigit)) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end())
          << where << ": file of an unlisted profile " << e.path();
    }
  }
}

TEST(CrashPointsTest, EveryCutLeavesAConsistentDataDirectory) {
  TestServer srv;
  std::atomic<int> version{0};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Profile("v" + std::to_string(version.load())), "text/yaml");
  });
  srv.Start();
  testing::Sandbox sources;
  sources.WriteFile("in.yaml", Profile("new"));
  const std::string source = sources.Path("in.yaml");

  struct Op {
    std::string name;
    std::function<bool(Engine&, const std::string& local, const std::string& remote)> run;
    int listedAfter;  // change of the listing's size when the operation gets through
  };
  const std::vector<Op> ops = {
      {"import",
       [&](Engine& e, const std::string&, const std::string&) {
         return e.store.ImportLocalConfig(source, "new").has_value();
       },
       +1},
      {"new subscription",
       [&](Engine& e, const std::string&, const std::string&) {
         return e.fetcher.DownloadSub(Context(), "S2", srv.URL("/sub"), "", nullptr, "")
             .has_value();
       },
       +1},
      {"refresh",
       [&](Engine& e, const std::string&, const std::string& remote) {
         return e.fetcher.DownloadSub(Context(), "", srv.URL("/sub"), remote, nullptr, "")
             .has_value();
       },
       0},
      {"delete local",
       [&](Engine& e, const std::string& local, const std::string&) {
         return e.store.DeleteConfig(local).has_value();
       },
       -1},
      {"delete subscription",
       [&](Engine& e, const std::string&, const std::string& remote) {
         return e.store.DeleteConfig(remote).has_value();
       },
       -1},
  };

  for (const Op& op : ops) {
    bool finished = false;
    for (int cut = 1; cut <= 60 && !finished; ++cut) {
      const std::string where = op.name + ", cut before change " + std::to_string(cut);
      testing::Sandbox sb;
      const foundation::Layout layout(sb.Path("app"), sb.Path("data"));
      std::string local, remote;
      std::vector<std::string> before;
      {
        Engine seed(platform::Default(), layout);
        sb.WriteFile("in.yaml", Profile("local"));
        local = seed.store.ImportLocalConfig(sb.Path("in.yaml"), "L").value();
        version = 1;
        remote = seed.fetcher.DownloadSub(Context(), "S", srv.URL("/sub"), "", nullptr, "").value();
        before = Listed(seed.store);
      }
      version = 2;

      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        FaultyEnv env;
        int changes = 0;
        auto die = [&](const std::string&, const std::string&) {
          if (++changes == cut) ::_exit(0);
          return false;
        };
        for (auto kind : {FaultyEnv::Op::kWrite, FaultyEnv::Op::kRename, FaultyEnv::Op::kRemove}) {
          env.Fail(kind, die);
        }
        Engine e(env, layout);
        if (!e.store.LoadIndex()) ::_exit(3);
        ::_exit(op.run(e, local, remote) ? 1 : 2);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << where;
      const int code = WEXITSTATUS(status);
      ASSERT_NE(code, 3) << where;
      ASSERT_NE(code, 2) << where << ": the operation failed without a cut";
      finished = code == 1;
      // Sizes the listing may have: as before, or as after the operation.
      std::vector<std::vector<std::string>> outcomes = {before};
      {
        ProfileStore probe(platform::Default(), layout);
        ASSERT_TRUE(probe.LoadIndex());
        const std::vector<std::string> now = Listed(probe);
        if (op.listedAfter != 0 &&
            static_cast<int>(now.size()) == static_cast<int>(before.size()) + op.listedAfter) {
          outcomes.push_back(now);
        }
        if (finished) {
          EXPECT_EQ(outcomes.size(), op.listedAfter == 0 ? 1u : 2u) << where;
        }
      }
      CheckAfterRestart(sb, layout, outcomes, where);
    }
    EXPECT_TRUE(finished) << op.name << " never got through";
  }
}

}  // namespace
}  // namespace ost::profiles
