// The kill matrix: the real backend is killed with SIGKILL at random moments
// of every operation that changes the data directory (addLocal, addURL,
// refresh, select, servers.select, delete), then started again on the same
// directory. After each restart the index, the profile files and the recorded
// choices must agree, and nothing an interrupted operation leaves behind may
// accumulate. The delays are drawn from a fixed seed, so a failure repeats.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "platform/env.h"
#include "testing/backend_client.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::backend {
namespace {

using namespace std::chrono_literals;
using testing::BackendClient;
using testing::Sandbox;
using testing::TestServer;

// A profile of some size (so that storing it takes a moment), tagged.
std::string Profile(const std::string& tag) {
  // Builds 300 shadowsocks proxies named tag-0 to tag-299, so a stored profile is large enough for
  // a kill to land mid-write; the address splits i over two octets, e.g. i = 260 gives 10.0.1.10.
  std::string s = "proxies:\n";
  std::string members;
  for (int i = 0; i < 300; ++i) {
    const std::string name = Sprintf("%s-%d", tag, i);
    s += Sprintf(
        "  - {name: %s, type: ss, server: 10.0.%d.%d, port: 8388, cipher: aes-128-gcm, "
        "password: p}\n",
        name, i / 250, i % 250);
    // The first name gets no separator, so members reads "tag-0, tag-1, ..." and stays a valid
    // flow list.
    members += (i == 0 ? "" : ", ") + name;
  }
  // The PROXY group lists every proxy, so servers.select can later name "local-7" as a member of
  // this group.
  s += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [" + members + "]}\n";
  s += "rules:\n  - MATCH,PROXY\n";
  return s;
}

// A write cut off before its end lacks the final rule line, so a truncated copy fails this check.
bool WholeProfile(const std::string& text) {
  return text.starts_with("proxies:\n") && text.ends_with("  - MATCH,PROXY\n");
}

// Gives null when sending fails. Otherwise it reads two messages so that the event following each
// answer does not stay queued and get taken as the next answer.
json::Json Call(BackendClient& c, const std::string& method, const std::string& params = "") {
  if (!c.Send(method, params)) return nullptr;
  json::Json resp = c.Receive();
  (void)c.Receive();  // the event after it
  return resp;
}

// A missing file gives null; unreadable JSON becomes a string, so is_array or is_object checks
// fail while dump still shows the text.
json::Json ReadJson(const std::string& path) {
  auto text = platform::Default().ReadFile(path);
  if (!text) return nullptr;
  auto doc = json::Parse(*text);
  return doc ? *doc : json::Json("unparsable: " + *text);
}

// Checks the data directory of a freshly started backend; answers the listed IDs.
std::vector<std::string> CheckConsistent(const Sandbox& sb, BackendClient& c,
                                         const std::string& where) {
  const std::string data = sb.NativeDataDir();
  const std::string subs = platform::JoinPath(data, "Subscriptions");
  json::Json listed = Call(c, "profiles.list");
  EXPECT_TRUE(listed.contains("result")) << where << ": " << listed.dump();
  std::vector<std::string> ids;
  if (listed.contains("result")) {
    for (const auto& p : listed["result"]) ids.push_back(p["id"]);
  }
  const std::set<std::string> known(ids.begin(), ids.end());

  const json::Json index =
      ReadJson(platform::JoinPath(platform::JoinPath(data, "profiles"), "index.json"));
  EXPECT_TRUE(index.is_array()) << where << ": index.json " << index.dump().substr(0, 200);
  // When index.json is not an array it counts as 0 entries, so the size check also fails instead
  // of reading a non-array.
  EXPECT_EQ(index.is_array() ? index.size() : 0u, ids.size()) << where;

  platform::Env& env = platform::Default();
  for (const std::string& id : ids) {
    // Each listed ID needs both its working copy and its origin copy to be whole.
    for (const std::string& path :
         {platform::JoinPath(subs, id + ".yaml"),
          platform::JoinPath(platform::JoinPath(subs, "origin"), id + ".yaml")}) {
      auto text = env.ReadFile(path);
      EXPECT_TRUE(text && WholeProfile(*text))
          << where << ": listed " << id << " has no whole " << path;
    }
  }
  // Every regular file under the data directory is checked. A .tmp file anywhere is a leftover;
  // inside Subscriptions a .bak file is one too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp")) << where << ": left behind " << e.path();
    if (e.path().string().find("Subscriptions") == std::string::npos) continue;
    EXPECT_FALSE(name.ends_with(".bak")) << where << ": left behind " << e.path();
    // The ID is the name up to the first '.' or '_', so "X.yaml" and "X_apps.json" both give "X";
    // only _apps.json files may belong to no listed profile.
    const std::string id = name.substr(0, name.find_first_of("._"));
    if (!name.ends_with("_apps.json")) {
      EXPECT_TRUE(known.contains(id)) << where << ": file of no listed profile: " << e.path();
    }
  }

  const json::Json behavior =
      ReadJson(platform::JoinPath(platform::JoinPath(data, "Settings"), "user_behavior.json"));
  // A missing or non-object settings file counts as no active profile, which is always allowed.
  const std::string active = behavior.is_object() ? behavior.value("activeConfig", "") : "";
  EXPECT_TRUE(active.empty() || known.contains(active)) << where << ": active " << active;
  const json::Json snap = Call(c, "snapshot");
  // The fallback "?" can never equal a recorded choice, so a snapshot without activeProfile fails
  // here.
  EXPECT_EQ(snap["result"].value("activeProfile", "?"), active) << where;
  const json::Json nodes = ReadJson(platform::JoinPath(data, "offline_nodes.json"));
  if (nodes.is_object()) {
    for (const auto& [profile, choices] : nodes.items()) {
      // Besides listed profiles, only the "default" key may hold node choices.
      EXPECT_TRUE(profile == "default" || known.contains(profile))
          << where << ": choices of a profile that is gone: " << profile;
    }
  }
  return ids;
}

TEST(KillMatrixProcessTest, EveryKilledOperationLeavesAConsistentDataDirectory) {
  Sandbox sb;
  TestServer srv;
  // Each download of /sub gets a fresh tag (r1, r2, ...), so every addURL and refresh stores
  // different content.
  std::atomic<int> version{0};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Profile("r" + std::to_string(++version)), "text/yaml");
  });
  srv.Start();
  sb.WriteFile("local.yaml", Profile("local"));
  const std::string local = sb.Path("local.yaml");

  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(
      Call(*c, "profiles.addLocal", R"({"path":")" + local + R"(","name":"L"})").contains("error"));
  ASSERT_FALSE(Call(*c, "profiles.addURL", R"({"name":"S","url":")" + srv.URL("/sub") + R"("})")
                   .contains("error"));
  // The seed state must hold exactly the local and the URL profile.
  std::vector<std::string> ids = CheckConsistent(sb, *c, "seed");
  ASSERT_EQ(ids.size(), 2u);

  // IDs that only resemble a listed one are refused and change nothing: with
  // padding, with a NUL that would end the file name, or not listed at all.
  ASSERT_FALSE(Call(*c, "profiles.select", R"({"id":")" + ids[0] + R"("})").contains("error"));
  // Each near-miss ID must fail with operation_failed, leave the listing unchanged and keep ids[0]
  // active.
  for (const std::string& id :
       {" " + ids[0], ids[0] + " ", ids[0] + R"(.yaml\u0000)", std::string("1234567890123")}) {
    const json::Json r = Call(*c, "profiles.delete", R"({"id":")" + id + R"("})");
    EXPECT_EQ(r["error"]["code"], "operation_failed") << id << ": " << r.dump();
    EXPECT_EQ(CheckConsistent(sb, *c, "delete " + id), ids);
    EXPECT_EQ(Call(*c, "snapshot")["result"]["activeProfile"], ids[0]) << id;
  }
  // A NUL escape inside the path must be refused, not cut short to the real file name.
  const json::Json nul =
      Call(*c, "profiles.addLocal", R"({"path":")" + local + R"(\u0000junk","name":"N"})");
  EXPECT_EQ(nul["error"]["code"], "operation_failed") << nul.dump();
  EXPECT_EQ(CheckConsistent(sb, *c, "addLocal with a NUL"), ids);

  // Each operation's request, given the profiles listed now.
  struct Op {
    const char* name;
    std::function<std::pair<std::string, std::string>(const std::vector<std::string>&)> request;
  };
  // Rounds take these in order (round % 6), so over 18 rounds each operation is killed three
  // times.
  const std::vector<Op> ops = {
      {"addLocal",
       [&](const auto&) {
         return std::pair{"profiles.addLocal",
                          std::string(R"({"path":")" + local + R"(","name":"L"})")};
       }},
      {"addURL",
       [&](const auto&) {
         return std::pair{"profiles.addURL",
                          std::string(R"({"name":"S","url":")" + srv.URL("/sub") + R"("})")};
       }},
      {"refresh",
       [&](const auto& listed) {
         // refresh targets the last listed profile; select and delete target the first.
         return std::pair{"profiles.refresh", std::string(R"({"id":")" + listed.back() + R"("})")};
       }},
      {"select",
       [&](const auto& listed) {
         return std::pair{"profiles.select", std::string(R"({"id":")" + listed.front() + R"("})")};
       }},
      {"servers.select",
       [&](const auto&) {
         // c is captured by reference, so this snapshot goes to the backend started after the
         // previous kill.
         const json::Json snap = Call(*c, "snapshot");
         const std::string active = snap["result"].value("activeProfile", "");
         return std::pair{"servers.select", std::string(R"({"profileId":")" + active +
                                                        R"(","group":"PROXY","name":"local-7"})")};
       }},
      {"delete",
       [&](const auto& listed) {
         return std::pair{"profiles.delete", std::string(R"({"id":")" + listed.front() + R"("})")};
       }},
  };

  // The fixed seed makes the delay sequence, 0 to 40000 microseconds, repeat on every run.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delayUs(0, 40000);
  constexpr int kRounds = 18;
  for (int round = 0; round < kRounds; ++round) {
    const Op& op = ops[round % ops.size()];
    // Keep something to refresh, select and delete.
    while (ids.size() < 2) {
      ASSERT_FALSE(Call(*c, "profiles.addURL", R"({"name":"S","url":")" + srv.URL("/sub") + R"("})")
                       .contains("error"));
      ids = CheckConsistent(sb, *c, "refill");
    }
    // servers.select needs an active profile, so one is selected first with a normal, unkilled
    // call.
    if (std::string(op.name) == "servers.select") {
      ASSERT_FALSE(
          Call(*c, "profiles.select", R"({"id":")" + ids.front() + R"("})").contains("error"));
    }
    const auto [method, params] = op.request(ids);
    const int delay = delayUs(rng);
    const std::string where = Sprintf("round %d: %s killed after %d us", round, op.name, delay);
    // Only the request is sent; no answer is awaited, so the kill may land anywhere in the
    // operation.
    ASSERT_TRUE(c->Send(method, params)) << where;
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_TRUE(c->Proc().Kill()) << where;
    // 128 + SIGKILL (9) is 137, the status of a process ended by SIGKILL.
    EXPECT_EQ(c->WaitExit(), 128 + SIGKILL) << where;
    // The old client is released before a new backend starts on the same data directory.
    c.reset();
    c = BackendClient::Start();
    ASSERT_NE(c, nullptr) << where << ": the backend did not start again";
    // The restart must yield a consistent directory, and the surviving IDs drive the next round.
    ids = CheckConsistent(sb, *c, where);
    // Stops at the first failure so later rounds do not pile errors onto a directory already found
    // broken.
    if (::testing::Test::HasFailure()) break;
  }
  // shutdown ends the request loop, so the backend must exit with status 0.
  Call(*c, "shutdown");
  EXPECT_EQ(c->WaitExit(), 0);
}

}  // namespace
}  // namespace ost::backend
