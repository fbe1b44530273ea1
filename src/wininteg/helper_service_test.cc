// The helper service's sequences against a scripted service manager: install
// and repair, start and stop waits, checks and the administrator's recovery.
#include "wininteg/helper_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/applog.h"
#include "base/format.h"
#include "testing/sandbox.h"
#include "testing/scripted_service_manager.h"

namespace ost::wininteg {
namespace {

using namespace std::chrono_literals;
using platform::ServiceConfig;
using platform::ServiceState;
using testing::ScriptedServiceManager;

// Must equal kHelperServiceName, since the scripted manager's services map is looked up with this
// literal.
constexpr const char* kName = "OstreluneHelper";
// A well-formed SID that ValidSID accepts, so installs with it also write the registry value and
// the DACL.
constexpr const char* kSID = "S-1-5-21-1004336348-1177238915-682003330-1001";

class HelperServiceTest : public ::testing::Test {
 protected:
  // The executable sits under a directory with a space, so its binary path has to be quoted. The
  // file is written so that ExecutableExists finds it.
  HelperServiceTest() {
    exe_ = sb_.Path("Program Files/Ostrelune/OstreluneHelper.exe");
    sb_.WriteFile("Program Files/Ostrelune/OstreluneHelper.exe", "MZ");
  }
  // Each call builds a HelperService over the fixture's state. The ping counts every call in
  // pings_ and fails while pingsFailing_ is above zero. Elevation reads elevated_. Sleep only
  // records durations in sleeps_, so no test really waits.
  HelperService Service() {
    return HelperService({platform::Default(), scm_,
                          [this]() -> Status {
                            ++pings_;
                            if (pingsFailing_ > 0) {
                              --pingsFailing_;
                              return Error("helper ping failed: connect to helper pipe failed");
                            }
                            return {};
                          },
                          [this] { return elevated_; },
                          [this](std::chrono::milliseconds d) { sleeps_.push_back(d); }});
  }
  // The config a repair should leave behind. It serves both as the expected value and as the base
  // that the cases spoil.
  ServiceConfig Wanted() const {
    return {QuoteCommandLineArg(exe_), "Ostrelune Helper Service", std::string(kHelperDescription),
            platform::kServiceAutoStart, platform::kServiceErrorNormal};
  }
  // Total time recorded for sleeps of exactly d. Other lengths are not counted, so Slept(300ms)
  // ignores the 200 ms stop polls.
  std::chrono::milliseconds Slept(std::chrono::milliseconds d) const {
    return static_cast<int>(std::count(sleeps_.begin(), sleeps_.end(), d)) * d;
  }

  testing::Sandbox sb_;
  std::string exe_;
  ScriptedServiceManager scm_;
  bool elevated_ = true;
  int pings_ = 0;
  int pingsFailing_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(QuoteCommandLineArgTest, WindowsRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Covers each branch of QuoteCommandLineArg: left untouched, wrapped for a space or a tab, a
  // trailing backslash doubled before the closing quote, quotes escaped, a backslash-quote pair
  // escaped without wrapping, and the empty string.
  const Case cases[] = {
      {R"(C:\Ostrelune\OstreluneHelper.exe)", R"(C:\Ostrelune\OstreluneHelper.exe)"},
      {R"(C:\Program Files\Ostrelune\h.exe)", R"("C:\Program Files\Ostrelune\h.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {"", R"("")"},
  };
  for (const auto& tc : cases) EXPECT_EQ(QuoteCommandLineArg(tc.in), tc.want) << tc.in;
}

TEST_F(HelperServiceTest, InstallCreatesRepairCorrectsAndMatchingWritesNothing) {
  HelperService hs = Service();
  ASSERT_TRUE(hs.InstallOrRepairHelperServiceForUser(exe_, kSID).has_value());
  const auto& svc = scm_.services.at(kName);
  EXPECT_EQ(svc.config, Wanted());
  EXPECT_EQ(svc.config.binaryPathName.front(), '"') << "a path with spaces is quoted";
  EXPECT_EQ(svc.values.at("AllowedSids"), kSID);
  EXPECT_EQ(svc.sddl,
            std::string("D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                        "(A;;LCRPWPLOCRRC;;;") +
                kSID + ")");

  // Each case installs a spoiled config and repairs it with an empty SID, so only the SCM config
  // path runs. wantChange and wantDescribe say whether exactly one ChangeConfig or SetDescription
  // call is expected.
  struct Case {
    const char* name;
    void (*spoil)(ServiceConfig&);
    bool wantChange;
    bool wantDescribe;
  };
  const Case cases[] = {
      {"everything matches", [](ServiceConfig&) {}, false, false},
      {"other executable", [](ServiceConfig& c) { c.binaryPathName = R"(C:\old\helper.exe)"; },
       true, false},
      {"unquoted path",
       [](ServiceConfig& c) {
         // Drops the first and last characters, which are the quotes QuoteCommandLineArg put
         // around the sandbox path.
         c.binaryPathName = c.binaryPathName.substr(1, c.binaryPathName.size() - 2);
       },
       true, false},
      {"other display name", [](ServiceConfig& c) { c.displayName = "Helper"; }, true, false},
      {"manual start", [](ServiceConfig& c) { c.startType = platform::kServiceDemandStart; }, true,
       false},
      {"error control ignore", [](ServiceConfig& c) { c.errorControl = 0; }, true, false},
      {"other description", [](ServiceConfig& c) { c.description = "old"; }, false, true},
  };
  for (const auto& tc : cases) {
    ServiceConfig spoiled = Wanted();
    tc.spoil(spoiled);
    scm_.Install(kName, spoiled);
    // Cleared so that Count sees only this case's calls.
    scm_.calls.clear();
    ASSERT_TRUE(hs.InstallOrRepairHelperServiceForUser(exe_, "").has_value()) << tc.name;
    EXPECT_EQ(scm_.services.at(kName).config, Wanted()) << tc.name;
    EXPECT_EQ(scm_.Count("change"), tc.wantChange ? 1 : 0) << tc.name;
    EXPECT_EQ(scm_.Count("describe"), tc.wantDescribe ? 1 : 0) << tc.name;
  }
}

TEST_F(HelperServiceTest, InstallFailures) {
  HelperService hs = Service();
  auto st = hs.InstallOrRepairHelperServiceForUser(sb_.Path("missing.exe"), kSID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "helper executable not found: " + sb_.Path("missing.exe") + ": file does not exist");

  // A SID that would rewrite the access rules is refused before anything changes.
  st = hs.InstallOrRepairHelperServiceForUser(exe_, "S-1-5-21)(A;;GA;;;WD");
  ASSERT_FALSE(st.has_value());
  // ValidSID stops at the ')' after "21", so no call at all reached the manager.
  EXPECT_TRUE(scm_.calls.empty());

  // The queued create failure comes back as it is, without wrapping.
  scm_.failures["create"].push_back(Error("create service failed: Access is denied."));
  st = hs.InstallOrRepairHelperServiceForUser(exe_, kSID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "create service failed: Access is denied.");

  // The registry failure comes after the SCM step and is wrapped with the AllowedSids message.
  scm_.failures["regset"].push_back(Error("не удалось задать значение AllowedSids: denied"));
  st = hs.InstallOrRepairHelperServiceForUser(exe_, kSID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Text(),
      "не удалось записать AllowedSids в реестр: не удалось задать значение AllowedSids: denied");

  // The access rules are best effort: logged, and the install still succeeds.
  scm_.failures["sddl"].push_back(Error("SetServiceObjectSecurity: denied"));
  ASSERT_TRUE(hs.InstallOrRepairHelperServiceForUser(exe_, kSID).has_value());
  // The last log entry is the warning from the failed DACL step, with the wrapped error as its
  // payload.
  const auto logs = logger::AppLogs().Entries();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Type, "warn");
  EXPECT_EQ(logs.back().Payload,
            "не удалось задать DACL службы, продолжаем попытку запуска: set service DACL failed: "
            "SetServiceObjectSecurity: denied");
}

TEST_F(HelperServiceTest, StartAndStopWaits) {
  HelperService hs = Service();
  // The service starts out stopped with the wanted config. The first start runs it, and the second
  // finds it running and sends no start control.
  scm_.Install(kName, Wanted());
  ASSERT_TRUE(hs.StartHelperService(kName).has_value());
  EXPECT_EQ(scm_.services.at(kName).state, ServiceState::kRunning);
  ASSERT_TRUE(hs.StartHelperService(kName).has_value()) << "running already";
  EXPECT_EQ(scm_.Count("start"), 1);

  ASSERT_TRUE(hs.StopHelperService(kName).has_value());
  EXPECT_EQ(scm_.services.at(kName).state, ServiceState::kStopped);

  struct Case {
    const char* name;
    std::deque<ServiceState> afterStart;
    std::string want;
  };
  // afterStart scripts the states reported after the start control. In "stops again", kStopped is
  // reported on the second poll and prints as 1. In "pending for ever", the service stays start
  // pending until all 50 polls run out.
  const Case cases[] = {
      {"stops again",
       {ServiceState::kStartPending, ServiceState::kStopped},
       "service entered unexpected state: 1"},
      {"pending for ever", {ServiceState::kStartPending}, "service did not start within timeout"},
  };
  for (const auto& tc : cases) {
    scm_.services.at(kName).state = ServiceState::kStopped;
    scm_.afterStart = tc.afterStart;
    sleeps_.clear();
    auto st = hs.StartHelperService(kName);
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
  }
  // sleeps_ is cleared per case, so only the timeout case is counted here: 50 sleeps of 200 ms
  // make 10000 ms.
  EXPECT_EQ(Slept(200ms), 10000ms) << "polled every 200 ms for 10 s";

  // A start error other than "already running" ends the call with that error unchanged.
  scm_.failures["start"].push_back(
      Errorf("start service failed: %w", Error("The service did not respond.")));
  scm_.services.at(kName).state = ServiceState::kStopped;
  EXPECT_EQ(hs.StartHelperService(kName).error().Text(),
            "start service failed: The service did not respond.");
}

TEST_F(HelperServiceTest, CheckHelperService) {
  struct Case {
    const char* name;
    bool installed;
    ServiceState state;
    std::optional<Error> queryError;
    int failingPings;
    HelperStatusData want;
  };
  // The cases walk the stages of CheckHelperService. A queued query error makes isServiceInstalled
  // return an error, which leaves every flag false.
  const Case cases[] = {
      {"not installed", false, ServiceState::kStopped, std::nullopt, 0, {}},
      {"manager unreachable",
       true,
       ServiceState::kRunning,
       Error("SCM connect failed: Access is denied."),
       0,
       {false, false, false,
        "не удалось проверить регистрацию службы: SCM connect failed: Access is denied."}},
      {"stopped", true, ServiceState::kStopped, std::nullopt, 0, {true, false, false, ""}},
      {"running, no answer",
       true,
       ServiceState::kRunning,
       std::nullopt,
       1,
       {true, true, false,
        "проверка доступности службы не удалась: helper ping failed: connect to helper pipe "
        "failed"}},
      {"healthy", true, ServiceState::kRunning, std::nullopt, 0, {true, true, true, ""}},
  };
  for (const auto& tc : cases) {
    scm_.services.clear();
    // Clearing the map and adding an entry only for installed cases lets "not installed" return
    // with every flag false and no Error.
    if (tc.installed) scm_.services[kName].state = tc.state;
    if (tc.queryError) scm_.failures["query"].push_back(*tc.queryError);
    pingsFailing_ = tc.failingPings;
    // A fresh Service for each case; the fixture state it reads was reset just above.
    const HelperStatusData got = Service().CheckHelperService();
    EXPECT_EQ(got.Installed, tc.want.Installed) << tc.name;
    EXPECT_EQ(got.Running, tc.want.Running) << tc.name;
    EXPECT_EQ(got.Reachable, tc.want.Reachable) << tc.name;
    EXPECT_EQ(got.Error, tc.want.Error) << tc.name;
  }
}

TEST_F(HelperServiceTest, RecoveryNeedsAdministratorRights) {
  elevated_ = false;
  auto st = Service().RecoverHelperServiceForUser(exe_, kSID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "для исправления службы Helper требуются права администратора");
  // The elevation check comes before the legacy cleanup, so no manager call was recorded.
  EXPECT_TRUE(scm_.calls.empty()) << "nothing was touched";
}

TEST_F(HelperServiceTest, RecoveryRemovesTheOlderServiceAndStarts) {
  // The legacy service is running, and the helper exists with an old path, display name, start
  // type and error control. The recovery must delete the former and correct the latter.
  scm_.Install("HarrowitHelper", {});
  scm_.services.at("HarrowitHelper").state = ServiceState::kRunning;
  scm_.Install(kName, {R"(C:\old\helper.exe)", "Helper", "", 3, 1});
  pingsFailing_ = 2;  // the helper takes a moment to open its pipe
  ASSERT_TRUE(Service().RecoverHelperServiceForUser(exe_, kSID).has_value());
  EXPECT_FALSE(scm_.services.contains("HarrowitHelper"));
  const auto& svc = scm_.services.at(kName);
  EXPECT_EQ(svc.config, Wanted());
  EXPECT_EQ(svc.state, ServiceState::kRunning);
  EXPECT_EQ(svc.values.at("AllowedSids"), kSID);
  // Two failed pings and one success make 3 pings with two 300 ms waits between them.
  EXPECT_EQ(pings_, 3);
  EXPECT_EQ(Slept(300ms), 600ms);
}

TEST_F(HelperServiceTest, RecoveryRetriesThenRebuilds) {
  struct Case {
    const char* name;
    int failingStarts;
    bool deleteFails;
    std::string want;  // empty: success
  };
  // Each case queues failingStarts start failures, and each attempt calls Start once. One failure
  // is absorbed by the retry, two force the rebuild, and three make the rebuilt start fail.
  // deleteFails ends the ladder at the uninstall.
  const Error startErr = Errorf("start service failed: %w", Error("The service did not start."));
  const Case cases[] = {
      {"second start works", 1, false, ""},
      {"rebuilt", 2, false, ""},
      {"cannot remove", 2, true,
       "не удалось запустить службу Helper: first=start service failed: The service did not "
       "start. retry=start service failed: The service did not start. deleteErr=delete service "
       "failed: Access is denied."},
      {"rebuilt, still fails", 3, false,
       "не удалось запустить службу Helper после пересоздания: first=start service failed: The "
       "service did not start. retry=start service failed: The service did not start. "
       "final=start service failed: The service did not start."},
  };
  for (const auto& tc : cases) {
    // A fresh manager for each case, so the service is created anew and queued failures do not
    // carry over.
    scm_ = ScriptedServiceManager();
    sleeps_.clear();
    for (int i = 0; i < tc.failingStarts; ++i) scm_.failures["start"].push_back(startErr);
    if (tc.deleteFails) {
      scm_.failures["delete"].push_back(Error("delete service failed: Access is denied."));
    }
    auto st = Service().RecoverHelperServiceForUser(exe_, kSID);
    if (tc.want.empty()) {
      ASSERT_TRUE(st.has_value()) << tc.name << ": " << st.error().Text();
      EXPECT_EQ(scm_.services.at(kName).state, ServiceState::kRunning) << tc.name;
    } else {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    }
    // Every case has at least one failed start, so the 500 ms pause runs once in each. The 1200 ms
    // pause and the second create happen only when the rebuild is reached.
    EXPECT_EQ(Slept(500ms), 500ms) << tc.name;
    EXPECT_EQ(Slept(1200ms), tc.failingStarts >= 2 && !tc.deleteFails ? 1200ms : 0ms) << tc.name;
    EXPECT_EQ(scm_.Count("create"), tc.failingStarts >= 2 && !tc.deleteFails ? 2 : 1) << tc.name;
  }
}

TEST_F(HelperServiceTest, RecoveryWaitsForTheHelperToAnswer) {
  // More failures than WaitForHelperReady's 30 tries, so the helper is never ready.
  pingsFailing_ = 1000;
  auto st = Service().RecoverHelperServiceForUser(exe_, kSID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "служба Helper недоступна после запуска: служба helper не готова после 30 попыток");
  EXPECT_EQ(pings_, 30);
  EXPECT_EQ(Slept(300ms), 29 * 300ms) << "no wait before the first try";

  // The executable check follows the elevation check and the legacy cleanup. A missing file
  // therefore fails before the helper is stopped or repaired, with the recovery's own message.
  auto missing = Service().RecoverHelperServiceForUser(sb_.Path("gone.exe"), kSID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "программа helper не найдена: " + sb_.Path("gone.exe") + ": file does not exist");
}

// The real manager of this machine, where the helper is not installed: POSIX
// has no services, and a fresh Wine prefix has no helper.
TEST(HelperServiceSystemTest, NotInstalledIsNoError) {
  auto scm = platform::SystemServiceManager();
  HelperClient client = NewHelperClient(platform::Default());
  HelperService hs = NewHelperService(platform::Default(), *scm, client);
  const HelperStatusData s = hs.CheckHelperService();
  // This runs against the machine's real manager, so the test skips itself instead of failing when
  // the helper happens to be installed.
  if (s.Installed) GTEST_SKIP() << "the helper service is installed on this machine";
  // With the service absent, CheckHelperService returns before the running and ping checks,
  // leaving Error empty.
  EXPECT_FALSE(s.Running || s.Reachable);
  EXPECT_EQ(s.Error, "");
}

}  // namespace
}  // namespace ost::wininteg
