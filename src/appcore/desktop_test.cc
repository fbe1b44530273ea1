// The controller in the desktop mode, driving the real parts over a sandboxed
// data directory: the fake core as the core executable (a real child process),
// the JSON stand-in of the Internet settings, a helper endpoint nobody serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "appcore/controller.h"
#include "appcore/engine_parts.h"
#include "platform/native_env.h"
#include "testing/eventually.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::appcore {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using namespace std::chrono_literals;

// Tests Controller in the desktop mode end to end over a sandboxed data directory: a copy of the
// fake core program runs as a real child process, the Internet settings live in a JSON file in the
// sandbox, and the helper endpoint is a socket path nothing listens on. Make builds a
// DesktopEngine and a Controller with shortened SupervisorTimings, and Started also selects the
// imported profile and bootstraps. The tests then act through the controller and check three
// places: the requests the fake core recorded (requests, selected), the settings file
// (readSettings) and the events in RecordingSink. Table tests call TearDown between cases so each
// case begins with a new controller.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    std::lock_guard lock(mu_);
    // Every argument of the event is kept here; Args picks the first one when it reads them back.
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

// Two nodes in PROXY give the tests something to switch between; DIRECT is not among them, which
// the refusal in the global mode relies on.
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
    // The core under the one name the runner starts and the assets check.
    fs::copy_file(testing::FakeCoreProgram(),
                  platform::JoinPath(layout_.GetCoreBinDir(), std::string(coreproc::kCoreExeName)),
                  fs::copy_options::overwrite_existing);
    home_ = std::make_unique<testing::FakeCoreHome>(layout_.GetCoreBinDir());
    // Ports nobody else on the machine is using now (the defaults may be).
    box_.WriteFile(
        "data/Settings/user_network.json",
        json::Json{{"mixedPort", testing::FreeLocalPort()},
                   {"externalController", "127.0.0.1:" + std::to_string(testing::FreeLocalPort())}}
            .dump());
    ASSERT_TRUE(store_.LoadIndex());
    box_.WriteFile("profile.yaml", std::string(kProfile));
    auto id = store_.ImportLocalConfig(box_.Path("profile.yaml"), "test");
    ASSERT_TRUE(id) << id.error().Text();
    // The imported id is the profile that Started selects and that the settings files name.
    profileID_ = *id;
  }

  void TearDown() override {
    if (controller_) {
      // The supervisor is stopped before the runtime, so the watchdog does not start the core
      // again while it is being stopped; the stop's result is discarded.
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
    // With geo downloads off, no network fetch runs during the tests.
    o.GeoDownloads = false;
    o.Assets.Diag = [](std::string_view) {};
    o.ReadStartupTask = [](const std::string&) {
      return Result<platform::ScheduledTaskFacts>(platform::ScheduledTaskFacts{});
    };
    // edit runs after the defaults, so a test can replace any of them, such as ReadStartupTask.
    if (edit) edit(o);
    engine_ = std::make_unique<DesktopEngine>(env_, layout_, store_, std::move(o));
    Options opts;
    opts.Events = &sink_;
    opts.Version = "test";
    opts.Engine = engine_->Parts();
    // Shortened supervision times keep the watchdog and retry tests within their 8 s Eventually
    // limits.
    opts.Supervision = timings_;
    controller_ = Controller::NewController(env_, layout_, store_, std::move(opts));
    return *controller_;
  }

  // Bootstraps the desktop mode with `profileID_` active.
  Controller& Started(const std::function<void(DesktopEngine::Options&)>& edit = nullptr) {
    Controller& c = Make(edit);
    // The profile is selected before Bootstrap, so the bootstrap sees an active configuration.
    EXPECT_TRUE(c.SelectLocalConfig(Context(), profileID_));
    EXPECT_TRUE(c.Bootstrap(Context(), BootstrapOptions{}));
    return c;
  }
  // Asks for the core alone and reports why it did not start.
  ::testing::AssertionResult start(Controller& c) {
    // The first flag asks for the core and the second, which SystemProxyIsOursOnlyWhileWeSetIt
    // sets, for the system proxy; only the core is wanted here.
    auto st = c.SetDesiredSwitches(Context(), true, false, false, "manual");
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().Text();
  }
  coreproc::CoreRunner& runner() { return *engine_->Parts().Runner; }
  // Requests of the fake core with `method` and `path`, oldest first.
  std::vector<testing::FakeCoreRequest> requests(std::string_view method, std::string_view path) {
    std::vector<testing::FakeCoreRequest> out;
    for (auto& r : home_->Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  bool selected(std::string_view group, std::string_view node) {
    // Parsing is told not to throw, so a malformed body yields a non-object that is skipped; any
    // PUT naming `node` counts, not only the latest.
    for (const auto& r : requests("PUT", "/proxies/" + std::string(group))) {
      auto body = json::Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("name", "") == node) return true;
    }
    return false;
  }

  std::string settingsPath() const { return box_.Path("internet-settings.json"); }
  json::Json readSettings() const {
    return json::Json::parse(box_.ReadFile("internet-settings.json"));
  }
  // The default connection pointed at `server` (and the registry with it).
  void setUserProxy(const std::string& server) const {
    // The whole settings file is replaced, with the same server in the default connection (empty
    // name) and in the registry values that readSettings checks.
    json::Json s = {{"connections", {{"", {{"flags", 3}, {"server", server}}}}},
                    {"registry", {{"ProxyEnable", 1}, {"ProxyServer", server}}}};
    box_.WriteFile("internet-settings.json", s.dump());
  }
  void writeMarker(const std::string& host, int port) const {
    // The marker written into the data directory records a host and port as the proxy this program
    // set.
    wininteg::ownedProxyState m;
    m.host = host;
    m.port = port;
    box_.WriteFile("data/" + std::string(wininteg::kSystemProxyMarkerName),
                   wininteg::EncodeOwnedProxyState(m));
  }

  // A lambda builds the timings once per fixture, so Make can copy them into every controller.
  SupervisorTimings timings_ = [] {
    SupervisorTimings t;
    t.watchdog = 200ms;
    t.retryBase = 300ms;
    t.retryMax = 1s;
    t.staysUp = 3s;
    t.deferredCheck = 100ms;
    t.restoreWaits = {50ms, 50ms};
    return t;
  }();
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
  // No Engine is given, so there is no core runner and Bootstrap must fail with
  // kErrCoreRunnerMissing.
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
    // The task points at this test program with the arguments the product installs, so its
    // definition matches what the bootstrap expects.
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
    // TearDown ends the previous case's controller before the settings for the next case are
    // written.
    TearDown();
    box_.WriteFile("data/Settings/user_behavior.json",
                   tc.before ? R"({"startupWithOS": true})" : R"({"startupWithOS": false})");
    // The sink outlives the cases, so warnings are counted as the difference from before this
    // case.
    const size_t warningsBefore = sink_.Args("startup-task-check-warning").size();
    Controller& c = Make([&](DesktopEngine::Options& o) {
      o.ReadStartupTask = [facts = tc.facts](const std::string& name) {
        // The bootstrap must ask for the startup task by its fixed name.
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
    // A marker left by the previous case would otherwise count as ours.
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
    // Whether the proxy is still on is read from the registry values that setUserProxy wrote.
    const bool on = s["registry"]["ProxyEnable"] == 1;
    EXPECT_EQ(on, !tc.expectOff) << tc.name;
    if (!tc.expectOff) {
      EXPECT_EQ(s["registry"]["ProxyServer"], tc.server) << tc.name;
    }
  }
}

TEST_F(DesktopTest, StartsReplaysStoredChoicesAndSelectsLive) {
  Controller& c = Started();
  // A choice stored while the core is stopped is replayed to the core once it runs.
  ASSERT_TRUE(c.SelectOfflineProxyWithModeSync(profileID_, "rule", "PROXY", "node-b"));
  ASSERT_TRUE(start(c));
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(c.IsUserRunning());
  EXPECT_TRUE(Eventually([&] { return selected("PROXY", "node-b"); }))
      << "the stored choice is replayed after the start";
  // The live streams run with the user's core.
  EXPECT_TRUE(Eventually([&] { return !sink_.Args("traffic-data").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !sink_.Args("proxy-state-sync").empty(); }));

  // A live switch goes to the core, is recorded and closes the connections.
  ASSERT_TRUE(c.SelectProxyWithModeSync(Context(), profileID_, "rule", "PROXY", "node-a"));
  // A live switch sends the PUT to the core at once, so no Eventually is needed.
  EXPECT_TRUE(selected("PROXY", "node-a"));
  EXPECT_FALSE(requests("DELETE", "/connections").empty());
  EXPECT_EQ(c.ReadOfflineChoices(profileID_).at("PROXY"), "node-a");

  // In the mode "global" GLOBAL follows; a built-in outbound is refused first.
  auto bad = c.SelectProxyWithModeSync(Context(), profileID_, "global", "PROXY", "DIRECT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "Предварительная проверка глобальной синхронизации не пройдена: Недопустимое имя "
            "узла: DIRECT");
  // The refused choice is not recorded for GLOBAL.
  EXPECT_EQ(c.ReadOfflineChoices(profileID_).count("GLOBAL"), 0u);
  ASSERT_TRUE(c.SelectProxyWithModeSync(Context(), profileID_, "global", "PROXY", "node-b"));
  EXPECT_TRUE(selected("GLOBAL", "node-b"));
  EXPECT_EQ(c.ReadOfflineChoices(profileID_).at("GLOBAL"), "node-b");

  // Nothing is asked for: the reconcile stops everything.
  ASSERT_TRUE(c.SetDesiredSwitches(Context(), false, false, false, "manual"));
  EXPECT_FALSE(runner().IsRunning());
  EXPECT_FALSE(c.GetAppState().isRunning);
}

TEST_F(DesktopTest, KilledCoreIsReportedAndStartedAgain) {
  Controller& c = Started();
  ASSERT_TRUE(start(c));
  const int64_t pid = runner().Pid();
  ASSERT_GT(pid, 0);
  // Killing the process from outside makes the runner report a crash rather than a stop.
  ASSERT_TRUE(env_.TerminatePid(pid));
  ASSERT_TRUE(Eventually([&] { return !sink_.Args("clash-exited").empty(); }));
  // The first argument of clash-exited is the runner's crash message.
  EXPECT_EQ(sink_.Args("clash-exited")[0], std::string(coreproc::kCoreCrashedMessage));
  // The watchdog starts it again once the pause after a quick exit passed.
  EXPECT_TRUE(Eventually([&] { return c.IsUserRunning() && runner().Pid() != pid; }, 8s));
}

TEST_F(DesktopTest, CoreThatEndsAtOnceIsRetriedAfterAPause) {
  Controller& c = Started();
  // exitAfterMs 0 makes the core end at once, so the manual start fails with a crash.
  home_->SetControl(json::Json{{"exitAfterMs", 0}});
  auto st = c.SetDesiredSwitches(Context(), true, false, false, "manual");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Не удалось запустить ядро: ядро аварийно завершилось");
  EXPECT_FALSE(c.IsUserRunning());
  const auto notices = sink_.Args("notify-error");
  ASSERT_FALSE(notices.empty());
  // An automatic reconcile right after waits out the pause instead.
  auto again = c.Reconcile(Context(), "watchdog");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("следующая попытка"), std::string::npos)
      << again.error().Text();
  // With the control cleared, the next retry keeps the core running, and the watchdog starts it
  // within 8 s.
  home_->SetControl(json::Json::object());
  EXPECT_TRUE(Eventually([&] { return c.IsUserRunning(); }, 8s));
}

TEST_F(DesktopTest, RefreshOfTheRunningProfileReloadsItLive) {
  testing::TestServer srv;
  std::string doc(kProfile);
  std::mutex docMu;
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    // The server thread reads doc while the test appends to it, so both sides hold docMu.
    std::lock_guard lock(docMu);
    res.set_content(doc, "text/yaml");
  });
  srv.Start();
  downloads::Downloader downloader(env_);
  profiles::SubscriptionFetcher fetcher(
      profiles::SubscriptionFetcher::Deps{.env = &env_,
                                          .store = &store_,
                                          .downloader = &downloader,
                                          .deviceHeaders = nullptr,
                                          .strategy = nullptr});
  Controller& c = Make();
  c.SetSubscriptionServices(SubscriptionServices{.fetcher = &fetcher, .dohOptions = nullptr});
  // UpdateSub creates the subscription entry, whose id is then found by its name in the index.
  ASSERT_TRUE(c.UpdateSub(Context(), "Sub", srv.URL("/sub"), false));
  std::string subID;
  for (const auto& e : c.ListSubIndex()) {
    if (e.Name == "Sub") subID = e.ID;
  }
  ASSERT_FALSE(subID.empty());
  ASSERT_TRUE(c.SelectLocalConfig(Context(), subID));
  ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{}));
  ASSERT_TRUE(start(c));
  const int64_t pid = runner().Pid();

  {
    std::lock_guard lock(docMu);
    doc += "# refreshed\n";
  }
  // Refreshing the running profile reloads it with one forced PUT /configs whose path and payload
  // are empty, and keeps the same process.
  ASSERT_TRUE(c.UpdateSingleSub(Context(), subID));
  const auto reloads = requests("PUT", "/configs");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0].query, "force=true");
  EXPECT_EQ(json::Json::parse(reloads[0].body), (json::Json{{"path", ""}, {"payload", ""}}));
  EXPECT_EQ(runner().Pid(), pid) << "reloaded, not restarted";
  EXPECT_TRUE(sink_.Args("core-restarted").empty());

  // Switching the profile while the core runs restarts it on the new one.
  ASSERT_TRUE(c.SelectLocalConfig(Context(), profileID_));
  EXPECT_NE(runner().Pid(), pid);
  EXPECT_TRUE(c.IsUserRunning());
  ASSERT_EQ(sink_.Args("core-restarted").size(), 1u);
  EXPECT_EQ(sink_.Args("core-restarted")[0]["reason"], "config-switch");
  EXPECT_EQ(sink_.Args("delay-cache-clear").size(), 1u);
}

TEST_F(DesktopTest, LongConnectionDefersOneRestartUntilItEnds) {
  Controller& c = Started();
  ASSERT_TRUE(start(c));
  // One connection through node-a counts as long, so the restart is refused and deferred until it
  // ends.
  home_->SetControl(json::Json{
      {"connections",
       json::Json::array({json::Json{
           {"host", "files.example"}, {"chains", {"node-a", "PROXY"}}, {"upload", 5000}}})}});
  const int64_t pid = runner().Pid();
  auto st = c.RestartCoreWithReason(Context(), "subscription-update");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrLongConnectionActive));
  EXPECT_EQ(st.error().Text(),
            "Отложено из-за длительных соединений: subscription-update (обнаружено соединений: 1: "
            "files.example)");
  const auto first = c.PendingRestart();
  ASSERT_TRUE(first.has_value());
  // A second refusal keeps one deferred restart, for the newer reason, by the
  // first deadline.
  ASSERT_FALSE(c.RestartCoreWithReason(Context(), "restore"));
  const auto second = c.PendingRestart();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->reason, "restore");
  EXPECT_EQ(second->deadline, first->deadline);
  // A restart the user asked for is never deferred... but none is asked here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runner().Pid(), pid);

  // With no connections left, the deferred restart runs once, under its latest reason.
  home_->SetControl(json::Json{{"connections", nullptr}});
  ASSERT_TRUE(Eventually([&] { return !sink_.Args("core-restarted").empty(); }));
  // The extra wait shows that no second restart follows the first.
  std::this_thread::sleep_for(400ms);
  const auto restarts = sink_.Args("core-restarted");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["reason"], "restore");
  EXPECT_NE(runner().Pid(), pid);
  EXPECT_FALSE(c.PendingRestart().has_value());
  // The deferred restart reports its success once.
  EXPECT_EQ(sink_.Args("notify-success").size(), 1u);
}

TEST_F(DesktopTest, SystemProxyIsOursOnlyWhileWeSetIt) {
  setUserProxy("proxy.corp:3128");
  Controller& c = Started();
  // The core alone leaves the user's proxy as it is, and so does the stop.
  ASSERT_TRUE(start(c));
  EXPECT_EQ(readSettings()["registry"]["ProxyServer"], "proxy.corp:3128");
  // Downloads may use the running core's proxy but do not prefer it.
  auto strategy = c.getDynamicStrategy();
  EXPECT_TRUE(strategy.ProxyURL.starts_with("http://127.0.0.1:")) << strategy.ProxyURL;
  EXPECT_FALSE(strategy.PreferProxy);
  ASSERT_TRUE(c.StopRuntime("native-stop"));
  EXPECT_EQ(readSettings()["registry"]["ProxyServer"], "proxy.corp:3128");
  EXPECT_EQ(readSettings()["registry"]["ProxyEnable"], 1);
  // After the stop the strategy falls back to its default value.
  EXPECT_EQ(c.getDynamicStrategy(), downloads::DownloadStrategy{});

  // With the system proxy wanted it points at the core; the stop gives the
  // user's own setting back.
  ASSERT_TRUE(c.SetDesiredSwitches(Context(), true, true, false, "manual"));
  const std::string server = readSettings()["registry"]["ProxyServer"];
  EXPECT_TRUE(server.starts_with("127.0.0.1:")) << server;
  EXPECT_TRUE(c.GetAppState().systemProxy);
  // With the system proxy ours, downloads go through the core first.
  EXPECT_EQ(c.getDynamicStrategy(), (downloads::DownloadStrategy{"http://" + server, true}));
  ASSERT_TRUE(c.StopRuntime("native-stop"));
  // The stop restores the user's own server.
  EXPECT_EQ(readSettings()["registry"]["ProxyServer"], "proxy.corp:3128");
  EXPECT_FALSE(c.GetAppState().systemProxy);
  EXPECT_FALSE(runner().IsRunning());
}

TEST_F(DesktopTest, StartupRestoreGivesUpWithoutAProfile) {
  box_.WriteFile("data/Settings/user_behavior.json", R"({"restoreOnStartup": true})");
  // The desired state asks for a running core, but no active profile is set.
  box_.WriteFile("data/Settings/user_user_desired_state.json", R"({"coreRunning": true})");
  Controller& c = Make();
  ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{.IsStartupLaunch = true}));
  const json::Json want = "Восстановление запуска не удалось: конфигурация ещё не добавлена";
  ASSERT_TRUE(Eventually([&] {
    const auto notices = sink_.Args("notify-error");
    return std::find(notices.begin(), notices.end(), want) != notices.end();
  }));
  // The failed restore also clears coreRunning from the desired state.
  EXPECT_TRUE(Eventually([&] { return !c.ReadDesired().coreRunning; }));
  EXPECT_FALSE(runner().IsRunning());
}

TEST_F(DesktopTest, StartupRestoreStartsTheWantedCore) {
  // With a profile active, the restore on a startup launch brings the core up.
  box_.WriteFile("data/Settings/user_behavior.json",
                 R"({"restoreOnStartup": true, "activeConfig": ")" + profileID_ + R"("})");
  box_.WriteFile("data/Settings/user_user_desired_state.json", R"({"coreRunning": true})");
  Controller& c = Make();
  ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{.IsStartupLaunch = true}));
  EXPECT_TRUE(Eventually([&] { return c.IsUserRunning(); }, 8s));
  // A successful restore keeps coreRunning in the desired state.
  EXPECT_TRUE(c.ReadDesired().coreRunning);
}

}  // namespace
}  // namespace ost::appcore
