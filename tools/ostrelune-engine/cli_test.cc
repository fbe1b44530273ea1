/*
 * Drives RunCommand against a sandbox data directory through ReadOnlyEnv, the same Env main uses
 * for `config`. SetUp writes a profile index with one local profile "17", plus its working copy
 * and origin copy. Call captures the exit status and both streams. Fingerprint records every path
 * and file body under the data directory before and after a call, to show the command leaves the
 * directory unchanged.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "read_only_env.h"
#include "testing/sandbox.h"

namespace ost::engine {
namespace {

// A minimal profile: one proxy, one select group and a single MATCH rule whose line the output
// test looks for.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [A, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Every file under `dir` with its content.
std::map<std::string, std::string> Fingerprint(const std::string& dir) {
  // Keys are full path strings, so the map compares the same on both sides only when the same tree
  // is read twice.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream s;
    // Directories get an empty body, so a directory created or removed by the command still
    // changes the map.
    if (e.is_regular_file()) s << f.rdbuf();
    out[e.path().string()] = s.str();
  }
  return out;
}

struct CliRun {
  int status;
  std::string out, err;
};

class EngineCliTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  // The read-only Env makes any write attempt fail instead of touching the sandbox.
  ReadOnlyEnv env;

  void SetUp() override {
    // The index entry is a local profile with ID "17", matching the YAML file names below.
    sb.WriteFile("data/profiles/index.json",
                 R"([{"id":"17","name":"Home","url":"","type":"local","upload":0,"download":0,)"
                 R"("total":0,"expire":0,"updated":0}])");
    sb.WriteFile("data/Subscriptions/17.yaml", kProfile);
    sb.WriteFile("data/Subscriptions/origin/17.yaml", kProfile);
  }

  // `args` excludes the program name, as main passes it.
  CliRun Call(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = RunCommand(env, args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST_F(EngineCliTest, ConfigPrintsTheDocumentAndWritesNothing) {
  // The desired state makes "17" active and asks for global mode with TUN on; these show up as
  // `mode: global` and the TUN section below.
  sb.WriteFile("data/Settings/user_user_desired_state.json",
               R"({"activeConfig":"17","mode":"global","tun":true})");
  // With the working copy damaged, the expected MATCH rule can only come from the origin copy. The
  // unchanged fingerprint then shows that no restored copy was written back.
  sb.WriteFile("data/Subscriptions/17.yaml", "- damaged working copy\n");
  const auto before = Fingerprint(sb.Path("data"));

  const CliRun r = Call({"config", "--data-dir", sb.Path("data")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("secret: <api-secret>\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mode: global\n"), std::string::npos);
  EXPECT_NE(r.out.find("log-level: error\n"), std::string::npos);  // the behaviour's default
  // The TUN section of the rendered document, expected as `enable: true` followed by the gvisor
  // stack line.
  EXPECT_NE(r.out.find("  enable: true\n  stack: gvisor\n"), std::string::npos);
  EXPECT_NE(r.out.find("  - MATCH,PROXY\n"), std::string::npos);
  // Compares the whole tree, so a new, changed or removed file under the data directory fails the
  // test.
  EXPECT_EQ(Fingerprint(sb.Path("data")), before);

  // The same render through the "--name=value" forms and an explicit profile ID.
  const CliRun picked = Call({"config", "--data-dir=" + sb.Path("data"), "--profile=17"});
  EXPECT_EQ(picked.status, 0) << picked.err;
}

TEST_F(EngineCliTest, CommandLineAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string inErr;  // expected in standard error (or output for help)
  };
  // This data directory has no desired-state file, so in these cases the active profile is empty.
  const std::string data = sb.Path("data");
  const Case cases[] = {
      {"help", {"--help"}, 0, "config [--data-dir DIR] [--profile ID]"},
      {"no command", {}, 2, "usage: ostrelune-engine"},
      {"unknown command", {"start"}, 2, "unknown command start"},
      {"unknown option", {"config", "--verbose"}, 2, "unknown option --verbose"},
      {"missing value", {"config", "--profile"}, 2, "--profile needs a value"},
      {"no active profile", {"config", "--data-dir", data}, 1, "no active profile"},
      {"unknown profile",
       {"config", "--data-dir", data, "--profile", "99"},
       1,
       "не удалось прочитать или восстановить конфигурацию"},
      {"ID with a path element",
       {"config", "--data-dir", data, "--profile", "x/17"},
       1,
       "недопустимый ID конфигурации"},
      {"no data directory",
       {"config", "--data-dir", sb.Path("nowhere"), "--profile", "17"},
       1,
       "data directory not found"},
  };
  // Searches err and out together, since only the help case writes its expected text to `out`.
  for (const Case& tc : cases) {
    const CliRun r = Call(tc.args);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.err;
    EXPECT_NE((r.err + r.out).find(tc.inErr), std::string::npos) << tc.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace ost::engine
