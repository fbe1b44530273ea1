// The fake core's own behaviour where the runner and the API client lean on it
// being like mihomo: its command line, load failures, authentication and the
// traffic stream.
#include <gtest/gtest.h>

#include <thread>

#include "net/http.h"
#include "platform/native_env.h"
#include "platform/tcp.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"

namespace ost::testing {
namespace {

// Runs the fake core with `args` and captures its output, with a 10-second limit. If the run
// fails, it records a non-fatal test failure and returns a default ChildRun, so the caller's own
// checks fail instead of dereferencing an error.
platform::ChildRun run(platform::Env& env, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = FakeCoreProgram();
  spec.args = std::move(args);
  auto r = platform::RunCaptured(env, spec, std::chrono::seconds(10));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : platform::ChildRun{};
}

TEST(FakeCore, CommandLine) {
  platform::NativeEnv env;
  auto v = run(env, {"-v"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_TRUE(v.output.bytes.starts_with("Mihomo Meta v1.19.31 ")) << v.output.bytes;
  EXPECT_NE(v.output.bytes.find(" with go1.24.0 "), std::string::npos);
  // Exit code 2 is expected for an unknown flag, for `-d` with no value, for no arguments at all,
  // and for `-d` given without `-f`.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-x"}, {"-d"}, {}, {"-d", "x"}}) {
    EXPECT_EQ(run(env, args).exitCode, 2) << (args.empty() ? "" : args[0]);
  }
}

TEST(FakeCore, LoadFailuresAreFatal) {
  Sandbox box;
  platform::NativeEnv env;
  FakeCoreHome home(box.Path("core"));
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"syntax", "proxies: [\n", "Parse config error"},
      {"duplicate proxy", "proxies:\n  - {name: a, type: ss}\n  - {name: a, type: ss}\n",
       "proxy a is the duplicate name"},
      {"duplicate group",
       "proxies:\n  - {name: a, type: ss}\nproxy-groups:\n  - {name: a, type: select, proxies: "
       "[a]}\n",
       "the duplicate name"},
      {"unknown type", "proxy-groups:\n  - {name: g, type: smart, proxies: [DIRECT]}\n",
       "unsupported type: smart"},
      {"missing member", "proxy-groups:\n  - {name: g, type: select, proxies: [gone]}\n",
       "'gone' not found"},
  };
  // Every case overwrites the same config file. Each one must make the core exit with 1 and log a
  // `level=fatal` line that contains the expected message.
  for (const auto& tc : cases) {
    home.WriteConfig(tc.yaml);
    auto r = run(env, {"-d", home.Dir(), "-f", home.ConfigPath()});
    EXPECT_EQ(r.exitCode, 1) << tc.name;
    EXPECT_NE(r.output.bytes.find("level=fatal"), std::string::npos) << tc.name;
    EXPECT_NE(r.output.bytes.find(tc.want), std::string::npos) << tc.name << ": " << r.output.bytes;
  }
}

class RunningFakeCore : public ::testing::Test {
 protected:
  // Writes a config whose controller listens on a freshly chosen port with secret `s`, followed by
  // any extra YAML. It then writes the control script and starts the core with its standard error
  // kept.
  void start(const std::string& extraYAML, const json::Json& control) {
    home_ = std::make_unique<FakeCoreHome>(box_.Path("core"));
    port_ = FreeLocalPort();
    home_->WriteConfig("external-controller: 127.0.0.1:" + std::to_string(port_) + "\nsecret: s\n" +
                       extraYAML);
    home_->SetControl(control);
    auto p = env_.StartProcess(home_->Spec(true));
    ASSERT_TRUE(p) << p.error().Text();
    core_ = std::move(*p);
  }

  Result<net::Response> get(const std::string& path, const std::string& auth,
                            std::function<Status(std::string_view)> onBody = nullptr) {
    net::Request req;
    req.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!auth.empty()) req.Header.emplace_back("Authorization", auth);
    req.OnBody = std::move(onBody);
    // The core needs time to open its controller, so a failed request is retried up to 200 more
    // times, 25 ms apart (about 5 s). After the last attempt, the result is returned even if it is
    // an error.
    for (int i = 0;; ++i) {
      auto r = client_.Do(Context(), req);
      if (r || i == 200) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  Sandbox box_;
  platform::NativeEnv env_;
  std::unique_ptr<FakeCoreHome> home_;
  int port_ = 0;
  net::Client client_{net::ClientOptions{.NoProxy = true}};
  std::unique_ptr<platform::Process> core_;
};

TEST_F(RunningFakeCore, BearerSchemeOnly) {
  start("", json::Json::object());
  struct Case {
    const char* auth;
    int status;
  } cases[] = {
      {"Bearer s", 200}, {"bearer s", 401}, {"Bearer  s", 401}, {"", 401}, {"Basic s", 401}};
  for (const auto& tc : cases) {
    auto r = get("/configs", tc.auth);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, tc.status) << tc.auth;
    if (tc.status == 401) {
      EXPECT_EQ(r->Body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  auto log = home_->Requests();
  ASSERT_GE(log.size(), 2u);
  // The final rejected request appears in the log, so requests that get a 401 are logged too.
  EXPECT_EQ(log.back().authorization, "Basic s");
}

TEST_F(RunningFakeCore, TrafficStreamEndsWithGarbage) {
  // Samples cycle through the two entries (1/2, 3/4, then 1/2 again). After three samples the
  // stream emits one malformed line and ends, which is why the request completes and the body can
  // be compared whole.
  start("", {{"trafficIntervalMs", 20},
             {"traffic", {{{"up", 1}, {"down", 2}}, {{"up", 3}, {"down", 4}}}},
             {"trafficGarbageAfter", 3}});
  std::string body;
  auto r = get("/traffic?interval=900", "Bearer s", [&](std::string_view piece) {
    body.append(piece);
    return OkStatus();
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(
      body,
      "{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n{\"up\":1,\"down\":2}\n{\"up\": nonsense\n");
}

TEST_F(RunningFakeCore, ControllerBusyKeepsRunningWithoutAPI) {
  // Holding this listener open for the whole test keeps the controller port occupied.
  auto busy = platform::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  home_ = std::make_unique<FakeCoreHome>(box_.Path("core"));
  home_->WriteConfig("external-controller: 127.0.0.1:" + std::to_string((*busy)->Port()) + "\n");
  auto p = env_.StartProcess(home_->Spec(true));
  ASSERT_TRUE(p);
  // Still running after 500 ms means the wait times out instead of reporting an exit. So an
  // unusable controller address is not fatal, unlike the config errors above.
  auto w = (*p)->WaitFor(std::chrono::milliseconds(500));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(platform::kErrTimeout));
}

}  // namespace
}  // namespace ost::testing
