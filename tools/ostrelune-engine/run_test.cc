// ostrelune-engine run for real: the fake core as the core executable, a
// profile imported from a file, the run ended as Ctrl-C ends it.
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/json.h"
#include "runtime/ports.h"
#include "testing/eventually.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"

namespace ost::engine {
namespace {

using namespace std::chrono_literals;
using runtime::portFree;

constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [A, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// The lines of `path` that parse as JSON.
std::vector<json::Json> jsonLines(const std::string& path) {
  // Lines that fail to parse are dropped, including a last line still being written while the run
  // is in progress.
  std::ifstream in(path, std::ios::binary);
  std::vector<json::Json> out;
  for (std::string line; std::getline(in, line);) {
    auto j = json::Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

TEST(EngineRunTest, ImportedProfileRunsUntilStopped) {
  testing::Sandbox sb;
  // Two free local ports, pinned below through the network settings so the test can check that the
  // core listens on them.
  const int mixed = testing::FreeLocalPort();
  const int api = testing::FreeLocalPort();
  sb.WriteFile(
      "data/Settings/user_network.json",
      json::Json{{"mixedPort", mixed}, {"externalController", "127.0.0.1:" + std::to_string(api)}}
          .dump());
  sb.WriteFile("profile.yaml", kProfile);
  // The run writes its events into this file, and the test reads it back while the run is still
  // going.
  const std::string events = sb.Path("events.jsonl");

  // Cancelling this context later plays the part of Ctrl-C.
  Context stop = Context::WithCancel(Context());
  std::ofstream out(events, std::ios::binary);
  std::ostringstream err;  // written by the run, read after it ended
  // The run thread sets this, and the test reads it only after join.
  int status = -1;
  // RunEngine blocks until `stop` is cancelled, so it runs on its own thread while the test
  // watches the event file.
  std::thread run([&] {
    status = RunEngine(platform::Default(),
                       {"--data-dir", sb.Path("data"), "--core", testing::FakeCoreProgram(),
                        "--import", sb.Path("profile.yaml"), "--no-geo"},
                       out, err, stop);
  });

  // Every line is an event object; one of them reports the core running.
  const bool running = testing::Eventually(
      [&] {
        // The file is re-read on each poll; the sink's per-line flush makes each new event visible
        // here.
        for (const auto& e : jsonLines(events)) {
          if (e.value("event", "") == "app-state-sync" && e["args"].is_array() &&
              !e["args"].empty() && e["args"][0].value("isRunning", false)) {
            return true;
          }
        }
        return false;
      },
      30s, 50ms);
  // The ports are checked while the core still runs, before the stop.
  const bool portsTaken = !portFree("127.0.0.1", mixed) && !portFree("127.0.0.1", api);
  stop.Cancel();
  // Join before reading `status` and `err`, which the run thread writes.
  run.join();
  out.close();

  EXPECT_TRUE(running) << err.str();
  EXPECT_TRUE(portsTaken) << "the core listens on the ports of the settings";
  EXPECT_EQ(status, 0) << err.str();
  // Every line that parses must have the {"event", "args": [...]} shape the sink writes.
  for (const auto& e : jsonLines(events)) {
    EXPECT_TRUE(e.contains("event") && e["args"].is_array()) << e.dump();
  }
  // The core ended with the run.
  EXPECT_TRUE(testing::Eventually([&] { return portFree("127.0.0.1", api); }, 5s, 50ms))
      << "the core's API port is still taken after the run";
}

// Argument errors return 2 before any file work; a missing core fails at the install step, and a
// missing import file fails at the import.
TEST(EngineRunTest, CommandLineAndStartFailures) {
  testing::Sandbox sb;
  Context stop = Context::WithCancel(Context());
  // Cancelled in advance, so any case that got as far as waiting would return at once instead of
  // hanging the test.
  stop.Cancel();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
    std::string errHas;
  };
  // Each case uses its own data directory, so directories or a core installed by one case cannot
  // change the next.
  const std::vector<Case> cases = {
      {"no arguments", {}, 2, "usage: ostrelune-engine run"},
      {"no core", {"--data-dir", sb.Path("d1")}, 2, "usage"},
      {"value missing", {"--data-dir"}, 2, "bad argument --data-dir"},
      {"unknown flag", {"--data-dir", sb.Path("d2"), "--tun"}, 2, "bad argument --tun"},
      {"core missing",
       {"--data-dir", sb.Path("d3"), "--core", sb.Path("no-such-core")},
       1,
       "не удалось установить ядро"},
      {"profile file missing",
       {"--data-dir", sb.Path("d4"), "--core", testing::FakeCoreProgram(), "--import",
        sb.Path("missing.yaml"), "--no-geo"},
       1,
       "ostrelune-engine: "},
  };
  // Each case gets fresh streams, so `errHas` is searched only in that case's own error output.
  for (const auto& tc : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunEngine(platform::Default(), tc.args, out, err, stop), tc.want) << tc.name;
    EXPECT_NE(err.str().find(tc.errHas), std::string::npos) << tc.name << ": " << err.str();
  }
}

}  // namespace
}  // namespace ost::engine
