// The controller in the desktop mode, driving the real parts over a sandboxed
// data directory: the fake core as the core executable (a real child process),
// the JSON stand-in of the Internet settings, a helper endpoint nobody serves.
#include <gtest/gtest.h>

#include <filesystem>

#include "appcore/controller.h"
#include "appcore/engine_parts.h"
#include "platform/native_env.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"

namespace ost::appcore {
namespace {

namespace fs = std::filesystem;

class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), a);
  }
  // The first argument of every event called `name`, oldest first.
  std::vector<json::Json> Args(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (const auto& [n, a] : events_) {
      if (n == name) out.push_back(a.empty() ? json::Json() : a[0]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<json::Json>>> events_;
};

constexpr std::string_view kProfile = R"(proxies:
  - {name: node-a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}
  - {name: node-b, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: PROXY, type: select, proxies: [node-a, node-b]}
rules:
  - MATCH,PROXY
)";

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(layout_.GetCoreBinDir());
    fs::copy_file(testing::FakeCoreProgram(),
                  platform::JoinPath(layout_.GetCoreBinDir(), coreproc::kCoreExeName));
    home_ = std::make_unique<testing::FakeCoreHome>(layout_.GetCoreBinDir());
    ASSERT_TRUE(store_.LoadIndex());
    box_.WriteFile("profile.yaml", std::string(kProfile));
    auto id = store_.ImportLocalConfig(box_.Path("profile.yaml"), "test");
    ASSERT_TRUE(id) << id.error().Text();
    profileID_ = *id;
  }

  void TearDown() override {
    if (controller_) {
      controller_->StopSupervisor();
      (void)controller_->StopRuntime("test-end");
    }
    controller_.reset();
    engine_.reset();
  }

  // The engine and controller; `edit` adjusts the engine's options.
  Controller& Make(const std::function<void(DesktopEngine::Options&)>& edit = nullptr) {
    DesktopEngine::Options o;
    o.InternetSettings = platform::NewFileInternetSettings(settingsPath());
    o.HelperEndpoint = box_.Path("no-helper.sock");
    o.Assets.CoreMinSize = 0;
    o.Assets.Diag = [](std::string_view) {};
    o.ReadStartupTask = [](const std::string&) {
      return Result<platform::ScheduledTaskFacts>(platform::ScheduledTaskFacts{});
    };
    if (edit) edit(o);
    engine_ = std::make_unique<DesktopEngine>(env_, layout_, store_, std::move(o));
    Options opts;
    opts.Events = &sink_;
    opts.Version = "test";
    opts.Engine = engine_->Parts();
    controller_ = Controller::NewController(env_, layout_, store_, std::move(opts));
    return *controller_;
  }

  std::string settingsPath() const { return box_.Path("internet-settings.json"); }
  json::Json readSettings() const {
    return json::Json::parse(box_.ReadFile("internet-settings.json"));
  }
  // The default connection pointed at `server` (and the registry with it).
  void setUserProxy(const std::string& server) const {
    json::Json s = {{"connections", {{"", {{"flags", 3}, {"server", server}}}}},
                    {"registry", {{"ProxyEnable", 1}, {"ProxyServer", server}}}};
    box_.WriteFile("internet-settings.json", s.dump());
  }
  void writeMarker(const std::string& host, int port) const {
    wininteg::ownedProxyState m;
    m.host = host;
    m.port = port;
    box_.WriteFile("data/" + std::string(wininteg::kSystemProxyMarkerName),
                   wininteg::EncodeOwnedProxyState(m));
  }

  testing::Sandbox box_;
  platform::NativeEnv env_;
  foundation::Layout layout_{box_.Path("app"), box_.Path("data")};
  profiles::ProfileStore store_{env_, layout_};
  std::unique_ptr<testing::FakeCoreHome> home_;
  std::string profileID_;
  RecordingSink sink_;
  std::unique_ptr<DesktopEngine> engine_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(DesktopTest, BootstrapWithoutRunnerFails) {
  auto c = Controller::NewController(env_, layout_, store_,
                                     Options{.Events = &sink_, .Version = "test"});
  auto st = c->Bootstrap(Context(), BootstrapOptions{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCoreRunnerMissing));
}

TEST_F(DesktopTest, BootstrapSynchronisesTheStartupFlag) {
  // A task as the product installs it: this program, "--startup --silent".
  auto task = [this](bool exists, bool enabled) {
    platform::ScheduledTaskFacts f;
    f.exists = exists;
    f.enabled = enabled;
    f.definitionRead = true;
    f.path = env_.ExecutablePath().value_or("");
    f.arguments = "--startup --silent";
    return f;
  };
  struct Case {
    const char* name;
    Result<platform::ScheduledTaskFacts> facts;
    bool before, after;
    bool warning;
  } cases[] = {
      {"enabled task", task(true, true), false, true, false},
      {"disabled task", task(true, false), true, false, false},
      {"no task", task(false, false), true, false, false},
      {"read fails", Error("TaskScheduler connect failed"), true, true, true},
  };
  for (const auto& tc : cases) {
    TearDown();
    box_.WriteFile("data/Settings/user_behavior.json",
                   tc.before ? R"({"startupWithOS": true})" : R"({"startupWithOS": false})");
    const size_t warningsBefore = sink_.Args("startup-task-check-warning").size();
    Controller& c = Make([&](DesktopEngine::Options& o) {
      o.ReadStartupTask = [facts = tc.facts](const std::string& name) {
        EXPECT_EQ(name, wininteg::kStartupTaskName);
        return facts;
      };
    });
    ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{})) << tc.name;
    EXPECT_EQ(c.ReadBehavior().startupWithOS, tc.after) << tc.name;
    EXPECT_EQ(sink_.Args("startup-task-check-warning").size() - warningsBefore,
              tc.warning ? 1u : 0u)
        << tc.name;
  }
}

TEST_F(DesktopTest, DisableAllSwitchesOffOnlyOurOwnProxy) {
  struct Case {
    const char* name;
    std::string server;
    bool marker;
    std::string markerHost;
    int markerPort;
    bool expectOff;
  } cases[] = {
      {"ours", "127.0.0.1:7890", true, "127.0.0.1", 7890, true},
      {"a corporate proxy, no marker", "proxy.corp:3128", false, "", 0, false},
      {"another port than the marker's", "127.0.0.1:17890", true, "127.0.0.1", 7890, false},
      {"the marker's text inside another server", "127.0.0.1:78901", true, "127.0.0.1", 7890,
       false},
  };
  for (const auto& tc : cases) {
    TearDown();
    fs::remove(layout_.DataDir() + "/" + std::string(wininteg::kSystemProxyMarkerName));
    setUserProxy(tc.server);
    if (tc.marker) writeMarker(tc.markerHost, tc.markerPort);
    Controller& c = Make();
    ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{})) << tc.name;
    // Bootstrap's recovery switches our left-over proxy off already; put it
    // back as if we had set it in this run.
    setUserProxy(tc.server);
    if (tc.marker) writeMarker(tc.markerHost, tc.markerPort);
    ASSERT_TRUE(c.DisableAll()) << tc.name;
    const json::Json s = readSettings();
    const bool on = s["registry"]["ProxyEnable"] == 1;
    EXPECT_EQ(on, !tc.expectOff) << tc.name;
    if (!tc.expectOff) {
      EXPECT_EQ(s["registry"]["ProxyServer"], tc.server) << tc.name;
    }
  }
}

}  // namespace
}  // namespace ost::appcore
