// The helper readiness check against the real service sequences over a
// scripted service manager: every branch, its messages, and the merging of
// concurrent checks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "appcore/controller.h"
#include "platform/native_env.h"
#include "testing/sandbox.h"
#include "testing/scripted_service_manager.h"

namespace ost::appcore {
namespace {

using platform::ServiceState;
using testing::ScriptedServiceManager;

constexpr const char* kName = "OstreluneHelper";
constexpr const char* kSID = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Collects each log-message event as "type: payload" so cases can match expected log lines by
// substring; the mutex covers events emitted from the threads of the concurrent test.
class LogSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    if (name != "log-message" || a.empty()) return;
    std::lock_guard lock(mu);
    logs.push_back(a[0].value("type", "") + ": " + a[0].value("payload", ""));
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> logs;
};

class HelperReadyTest : public ::testing::Test {
 public:  // the cases' set-up functions reach in
  // The elevated repair needs a helper program beside the application; only its presence matters,
  // and one elevated case deletes it.
  HelperReadyTest() { sb.WriteFile("app/OstreluneHelper.exe", "MZ"); }

  // The helper answers while its service runs and `answers` holds.
  Status Ping() {
    // Every ping is counted, including those the helper service makes while waiting for readiness,
    // and the hook lets a test block inside a ping.
    ++pings;
    if (pingHook) pingHook();
    auto it = scm.services.find(kName);
    // Succeeds only when the service is registered, in the running state and answers holds; a
    // missing or stopped service gives the pipe error.
    if (answers && it != scm.services.end() && it->second.state == ServiceState::kRunning) {
      return {};
    }
    return Error("helper ping failed: connect to helper pipe failed: no such file");
  }

  // Each call builds a fresh controller over the fixture's current fields, so a case sets scm,
  // answers and sid before calling it.
  std::unique_ptr<Controller> Make() {
    Options o;
    o.Events = &sink;
    o.Version = "test";
    o.Helper.ping = [this] { return Ping(); };
    o.Helper.elevated = [this] { return elevated; };
    o.Helper.service = &service;
    o.Helper.currentUserSID = [this]() -> Result<std::string> {
      if (!sid.empty()) return sid;
      return Error("get current user failed: token unreadable");
    };
    return Controller::NewController(env, layout, store, std::move(o));
  }

  void InstallHelper(ServiceState state) {
    scm.Install(kName, {"C:\\Ostrelune\\OstreluneHelper.exe", "Ostrelune Helper Service", "",
                        platform::kServiceAutoStart, platform::kServiceErrorNormal});
    scm.services[kName].state = state;
  }

  testing::Sandbox sb;
  platform::NativeEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  LogSink sink;
  ScriptedServiceManager scm;
  bool elevated = false;
  bool answers = true;
  std::string sid = kSID;
  std::atomic<int> pings{0};
  std::function<void()> pingHook;
  // The helper service shares the fixture's Ping and elevated flag, and its sleep returns at once,
  // so its ten readiness retries take no real time.
  wininteg::HelperService service{{env, scm, [this] { return Ping(); }, [this] { return elevated; },
                                   [](std::chrono::milliseconds) {}}};
};

TEST_F(HelperReadyTest, UnprivilegedBranches) {
  struct Case {
    const char* name;
    std::function<void(HelperReadyTest&)> setup;
    const ErrorKind* want;  // null: ready
    const char* log;        // expected in the application log, or null
    int starts;             // service starts asked for
  } cases[] = {
      {"answers at once", [](HelperReadyTest& t) { t.InstallHelper(ServiceState::kRunning); },
       nullptr, nullptr, 0},
      {"certainly not installed", [](HelperReadyTest&) {}, &kErrHelperInstallRequired, nullptr, 0},
      {"registration unreadable",
       [](HelperReadyTest& t) { t.scm.failures["query"] = {Error("SCM connect failed: denied")}; },
       &kErrHelperRepairRequired,
       "warn: Не удалось достоверно проверить службу helper: не удалось проверить регистрацию "
       "службы: SCM connect failed: denied",
       0},
      {"stopped, starts and answers",
       [](HelperReadyTest& t) { t.InstallHelper(ServiceState::kStopped); }, nullptr,
       "info: Служба helper запущена без прав администратора (reason: tun-start)", 1},
      {"stopped, start refused",
       [](HelperReadyTest& t) {
         t.InstallHelper(ServiceState::kStopped);
         t.scm.failures["start"] = {Error("start service failed: Access is denied.")};
       },
       &kErrHelperRepairRequired,
       "warn: Не удалось запустить службу helper без прав администратора: start service "
       "failed: Access is denied.",
       1},
      {"started, never answers",
       [](HelperReadyTest& t) {
         t.InstallHelper(ServiceState::kStopped);
         t.answers = false;
       },
       &kErrHelperRepairRequired,
       "warn: Служба helper запущена, но не отвечает: служба helper не готова после 10 попыток", 1},
      {"running, not answering",
       [](HelperReadyTest& t) {
         t.InstallHelper(ServiceState::kRunning);
         t.answers = false;
       },
       &kErrHelperRepairRequired, nullptr, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the service manager and answers are reset per case; the log sink keeps earlier cases'
    // lines, so each expected line is checked by presence only.
    scm = ScriptedServiceManager();
    answers = true;
    tc.setup(*this);
    auto c = Make();
    const Status st = c->EnsureHelperReady("tun-start");
    if (tc.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*tc.want)) << st.error().Text();
    }
    if (tc.log != nullptr) {
      EXPECT_TRUE(sink.Has(tc.log)) << tc.log;
    }
    // A start is asked for only when the service is installed but stopped, and no unprivileged
    // case ever creates a service.
    EXPECT_EQ(scm.Count("start"), tc.starts);
    EXPECT_EQ(scm.Count("create"), 0) << "an unprivileged check never installs";
  }
}

// Elevated with a stopped service, the check re-registers the service for the current SID and
// starts it, which shows on the scripted manager as running, the SID in AllowedSids and the quoted
// helper path.
TEST_F(HelperReadyTest, ElevatedRepairsForTheCurrentUser) {
  elevated = true;
  InstallHelper(ServiceState::kStopped);
  auto c = Make();
  ASSERT_TRUE(c->EnsureHelperReady("tun-start"));
  const auto& svc = scm.services.at(kName);
  EXPECT_EQ(svc.state, ServiceState::kRunning);
  EXPECT_EQ(svc.values.at("AllowedSids"), kSID);
  EXPECT_EQ(svc.config.binaryPathName,
            wininteg::QuoteCommandLineArg(platform::JoinPath(layout.AppDir(), kHelperExeName)))
      << "repaired to the helper beside the application";
  EXPECT_TRUE(sink.Has("info: Служба helper восстановлена и готова (reason: tun-start)"));
}

TEST_F(HelperReadyTest, ElevatedFailuresAreWrapped) {
  elevated = true;
  struct Case {
    const char* name;
    std::function<void(HelperReadyTest&)> setup;
    const char* wantPrefix;
  } cases[] = {
      {"no SID", [](HelperReadyTest& t) { t.sid.clear(); },
       "Не удалось получить SID текущего пользователя: get current user failed: token "
       "unreadable"},
      {"helper program missing",
       [](HelperReadyTest& t) {
         // Deleting the helper program makes the recovery fail, which must surface as the wrapped
         // restore error.
         ASSERT_TRUE(t.env.RemoveFile(t.sb.Path("app/OstreluneHelper.exe")));
       },
       "Не удалось восстановить фоновую службу: программа helper не найдена: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sid = kSID;
    tc.setup(*this);
    auto c = Make();
    const Status st = c->EnsureHelperReady("tun-start");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with(tc.wantPrefix)) << st.error().Text();
    // Elevated failures carry only their wrapped text and never the install-required kind that the
    // start-up restore acts on.
    EXPECT_FALSE(st.error().Is(kErrHelperInstallRequired));
  }
}

// The first check blocks inside its ping. The second check starts while the first is blocked, and
// a merged check must wait for the first run instead of pinging itself.
TEST_F(HelperReadyTest, ConcurrentChecksShareOneRun) {
  InstallHelper(ServiceState::kRunning);
  std::mutex mu;
  std::condition_variable cv;
  bool firstIn = false, release = false, secondPing = false;
  pingHook = [&] {
    std::unique_lock lock(mu);
    if (!firstIn) {
      firstIn = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    } else {
      secondPing = true;
      cv.notify_all();
    }
  };
  auto c = Make();
  Status a = Error("not run"), b = Error("not run");
  std::thread first([&] { a = c->EnsureHelperReady("first"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return firstIn; });
  }
  std::thread second([&] { b = c->EnsureHelperReady("second"); });
  {
    // A second check of its own would ping at once; a merged one waits.
    std::unique_lock lock(mu);
    // Waits at most 500 ms for a second ping; with merging it never comes, so the wait times out
    // before the first check is released.
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return secondPing; });
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  // A single ping in all shows that both callers received the result of the first run.
  EXPECT_EQ(pings.load(), 1) << "the second caller shared the first check";
}

}  // namespace
}  // namespace ost::appcore
