// The automatic schedules: when an application update check is due, what its
// trigger records, and the delay-test schedule's first test, interval and
// replacement.
#include <gtest/gtest.h>

#include <condition_variable>

#include "appcore/controller.h"
#include "platform/native_env.h"
#include "testing/sandbox.h"

namespace ost::appcore {
namespace {

using namespace std::chrono_literals;

// Every age in these tests is measured from kNow, which the fixture injects as the controller's
// clock.
constexpr int64_t kHour = 3600;
constexpr int64_t kNow = 1'800'000'000;

// Interval 0 clamps to one day: 12 h (43200 s) is not due, while 25 h (90000 s) is. INT64_MAX
// clamps to INT64_MAX / 86400 days, so 72 h falls far short and the product does not overflow.
TEST(AppUpdateCheckDueTest, Cases) {
  struct Case {
    const char* name;
    bool autoUpdate;
    const char* method;
    int64_t interval;
    int64_t last;
    bool want;
  } cases[] = {
      {"automatic updates off", false, "startup", 1, 0, false},
      {"at every start", true, "startup", 1, kNow - kHour, true},
      {"scheduled, never checked", true, "scheduled", 1, 0, true},
      {"scheduled, interval 0 counts as a day, 12 h ago", true, "scheduled", 0, kNow - 12 * kHour,
       false},
      {"scheduled, interval 0, 25 h ago", true, "scheduled", 0, kNow - 25 * kHour, true},
      {"scheduled, 3 days, 2 days ago", true, "scheduled", 3, kNow - 48 * kHour, false},
      {"scheduled, 3 days, exactly 3 days ago", true, "scheduled", 3, kNow - 72 * kHour, true},
      {"scheduled, huge interval", true, "scheduled", INT64_MAX, kNow - 72 * kHour, false},
      {"scheduled, last check in the future", true, "scheduled", 1, kNow + kHour, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(appUpdateCheckDue(tc.autoUpdate, tc.method, tc.interval, tc.last, kNow), tc.want)
        << tc.name;
  }
}

// "manual-toggle" matches no listed reason, so it gets the default of 5.
TEST(AutoDelayFirstWaitTest, ByReason) {
  EXPECT_EQ(autoDelayFirstWaitSeconds("enabled"), 3);
  EXPECT_EQ(autoDelayFirstWaitSeconds("restore"), 15);
  EXPECT_EQ(autoDelayFirstWaitSeconds("startup"), 7);
  EXPECT_EQ(autoDelayFirstWaitSeconds("manual-toggle"), 5);
}

// Discards every event so the controller can emit without a listener.
class NullSink final : public EventSink {
 public:
  void Emit(std::string_view, const std::vector<json::Json>&) override {}
};

// Each Make rewrites the behavior file in the sandbox and fixes the clock at kNow. The hooks
// record update checks and delay-test sources under mu, and each recorded test wakes cv.
class ScheduleTest : public ::testing::Test {
 protected:
  struct Check {
    std::string version;
    // Defaults to true, so a recorded false proves the scheduled check passed false.
    bool manual = true;
  };

  // `more` runs after the defaults, so it can override any of them.
  std::unique_ptr<Controller> Make(const std::string& behavior,
                                   std::function<void(Options&)> more = nullptr) {
    sb.WriteFile("data/Settings/user_behavior.json", behavior);
    Options o;
    o.Events = &sink;
    o.Version = "1.4.0";
    o.DelayCore.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    };
    o.CheckAppUpdate = [this](const Context&, const std::string& version, bool manual) {
      std::lock_guard lock(mu);
      checks.push_back({version, manual});
    };
    // Expects a live context, since runAutoDelayTestOnce cancels it only after the hook returns.
    o.AutoDelayTest = [this](const Context& ctx, const std::string& source) {
      EXPECT_FALSE(ctx.Done());
      std::lock_guard lock(mu);
      tests.push_back(source);
      cv.notify_all();
    };
    if (more) more(o);
    return Controller::NewController(env, layout, store, std::move(o));
  }

  // Waits until `pred` holds over the tests run so far.
  bool WaitTests(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu);
    // Returns false after 10 s without a match, which fails the ASSERT that wraps it.
    return cv.wait_for(lock, 10s, [&] { return pred(tests); });
  }
  std::vector<std::string> Tests() {
    std::lock_guard lock(mu);
    return tests;
  }

  testing::Sandbox sb;
  platform::NativeEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  NullSink sink;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Check> checks;
  std::vector<std::string> tests;
};

TEST_F(ScheduleTest, AppUpdateCheckRecordsItsTimeAndRunsSilently) {
  const std::string twelveHoursAgo = std::to_string(kNow - 12 * kHour);
  auto c = Make(R"({"updateMethod": "scheduled", "updateInterval": 0, "lastUpdateCheck": )" +
                twelveHoursAgo + R"(, "activeConfig": "7"})");
  // Before Bootstrap the controller has no context, so nothing is checked or recorded.
  c->RefreshAppAutoUpdate();
  EXPECT_TRUE(checks.empty()) << "nothing before Bootstrap";

  ASSERT_TRUE(c->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  c->RefreshAppAutoUpdate();
  EXPECT_TRUE(checks.empty()) << "12 hours of a 1-day interval";
  // A check that is not due leaves the stored time unchanged.
  EXPECT_EQ(c->ReadBehavior().lastUpdateCheck, kNow - 12 * kHour);

  // Make rewrites the same behavior file, and the 25 h age makes a one-day interval due.
  auto later = Make(R"({"updateMethod": "scheduled", "lastUpdateCheck": )" +
                    std::to_string(kNow - 25 * kHour) + R"(, "activeConfig": "7"})");
  ASSERT_TRUE(later->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  later->RefreshAppAutoUpdate();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].version, "1.4.0");
  EXPECT_FALSE(checks[0].manual);
  const AppBehavior b = later->ReadBehavior();
  EXPECT_EQ(b.lastUpdateCheck, kNow);
  // Only lastUpdateCheck changes; the other fields, such as activeConfig, are kept.
  EXPECT_EQ(b.activeConfig, "7");
  EXPECT_NE(sb.ReadFile("data/Settings/user_behavior.json").find(std::to_string(kNow)),
            std::string::npos)
      << "the time of the check is saved";
}

// With a 5 ms second, "startup" waits 7 × 5 = 35 ms, and the interval of 1 minute is 60 ms. The
// test waits for two scheduled runs and checks that the startup test came first and ran once.
TEST_F(ScheduleTest, AutoDelayTestRunsSoonThenEveryInterval) {
  auto c = Make(R"({"autoDelayTest": true, "autoDelayTestInterval": 1})", [](Options& o) {
    o.DelayCore.scheduleSecond = 5ms;
    o.DelayCore.scheduleMinute = 60ms;
  });
  ASSERT_TRUE(c->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  c->RefreshAutoDelayTest({.Immediate = true, .Reason = "startup"});
  ASSERT_TRUE(WaitTests([](const std::vector<std::string>& t) {
    return std::count(t.begin(), t.end(), "scheduled") >= 2;
  }));
  const auto t = Tests();
  EXPECT_EQ(t.front(), "startup") << "the first test, 35 ms in, precedes the 60 ms interval";
  EXPECT_EQ(std::count(t.begin(), t.end(), "startup"), 1);
}

TEST_F(ScheduleTest, RefreshReplacesTheScheduleAndOffStopsIt) {
  auto c = Make(R"({"autoDelayTest": true, "autoDelayTestInterval": 600})",
                [](Options& o) { o.DelayCore.scheduleSecond = 20ms; });
  ASSERT_TRUE(c->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  // "restore" waits 300 ms; the next refresh ends that wait.
  c->RefreshAutoDelayTest({.Immediate = true, .Reason = "restore"});
  c->RefreshAutoDelayTest({.Immediate = true, .Reason = "enabled"});
  ASSERT_TRUE(WaitTests([](const auto& t) { return !t.empty(); }));
  // Sleeping 400 ms outlasts the cancelled 300 ms wait, so a surviving "restore" test would show
  // up here.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Tests(), std::vector<std::string>{"enabled"});

  // The tests vector belongs to the fixture and already holds the "enabled" run, so a size of 1
  // means this controller added nothing.
  auto off =
      Make(R"({"autoDelayTest": false})", [](Options& o) { o.DelayCore.scheduleSecond = 1ms; });
  ASSERT_TRUE(off->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  off->RefreshAutoDelayTest({.Immediate = true, .Reason = "startup"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Tests().size(), 1u) << "no schedule while automatic tests are off";
}

// Even though the first wait elapses after 3 ms, runAutoDelayTestOnce finds no background context
// without Bootstrap.
TEST_F(ScheduleTest, NothingRunsBeforeBootstrap) {
  auto c = Make(R"({"autoDelayTest": true})", [](Options& o) { o.DelayCore.scheduleSecond = 1ms; });
  c->RefreshAutoDelayTest({.Immediate = true, .Reason = "enabled"});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Tests().empty());
}

}  // namespace
}  // namespace ost::appcore
