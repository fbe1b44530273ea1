// The core lent to delay tests, against the fake core as a real child process:
// sharing one start, the delayed stop and its cancellation, the complete
// shutdown during a start, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "appcore/controller.h"
#include "appcore/engine_parts.h"
#include "platform/native_env.h"
#include "testing/eventually.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"

namespace ost::appcore {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using namespace std::chrono_literals;

// Tests how Controller lends a core to delay tests, with a copy of the fake core program started
// as a real child process. Make builds a fresh DesktopEngine and Controller, writes the wanted
// activeConfig into user_behavior.json, shortens the delayed stop to 400 ms and the readiness
// limit to 3 s, and reads the wall clock from the atomic now_, so the warm-up window can be
// stepped without sleeping. Borrowers call EnsureDelayCore and give the DelayCoreLease back
// through its release. The tests then check through runner() whether the one child process kept
// its pid, stopped or never started, and RecordingSink collects the events of the automatic
// schedule.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    std::lock_guard lock(mu_);
    // Only the first argument of each event is kept, or a null Json when there is none, so Args
    // returns the stored values as they are.
    events_.emplace_back(std::string(name), a.empty() ? json::Json() : a[0]);
  }
  // The first argument of every event called `name`, oldest first.
  std::vector<json::Json> Args(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (const auto& [n, a] : events_) {
      if (n == name) out.push_back(a);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

// One node behind a select group and a catch-all rule is enough for the core to start; node-a is
// the only node the automatic delay test can report on.
constexpr std::string_view kProfile = R"(proxies:
  - {name: node-a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: PROXY, type: select, proxies: [node-a]}
rules:
  - MATCH,PROXY
)";

class DelayCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create parent directories, so the bin directory is made first.
    fs::create_directories(layout_.GetCoreBinDir());
    // The runner starts, and the runtime assets check, the core by this name.
    fs::copy_file(testing::FakeCoreProgram(),
                  platform::JoinPath(layout_.GetCoreBinDir(), coreproc::kCoreExeName));
    home_ = std::make_unique<testing::FakeCoreHome>(layout_.GetCoreBinDir());
    // The index must load before ImportLocalConfig. Importing the same file as "first" and
    // "second" gives two profiles with equal content but separate ids, which StartCoreOnly uses to
    // tell two profiles apart.
    ASSERT_TRUE(store_.LoadIndex());
    box_.WriteFile("profile.yaml", std::string(kProfile));
    for (const char* name : {"first", "second"}) {
      auto id = store_.ImportLocalConfig(box_.Path("profile.yaml"), name);
      ASSERT_TRUE(id) << id.error().Text();
      ids_.push_back(*id);
    }
  }

  void TearDown() override {
    // DisableAll stops any core a test left behind, including a delay core still inside its
    // delayed stop, before the parts are destroyed; its result is discarded.
    if (controller_) (void)controller_->DisableAll();
    // The controller was given engine_->Parts(), so it is destroyed before the engine.
    controller_.reset();
    engine_.reset();
  }

  // A controller in the desktop mode over the real parts, with `activeConfig`
  // selected and the delay core's times shortened.
  Controller& Make(const std::string& activeConfig, bool bootstrap = true,
                   json::Json behavior = json::Json::object()) {
    // Make can run twice in one test (Refusals does), so the previous pair goes first, controller
    // before engine.
    controller_.reset();
    engine_.reset();
    // An empty activeConfig leaves no profile selected, which the first case of Refusals relies
    // on.
    behavior["activeConfig"] = activeConfig;
    box_.WriteFile("data/Settings/user_behavior.json", behavior.dump());
    DesktopEngine::Options o;
    o.InternetSettings = platform::NewFileInternetSettings(box_.Path("internet-settings.json"));
    o.HelperEndpoint = box_.Path("no-helper.sock");
    // A minimum size of 0 lets the asset check accept the fake core copy.
    o.Assets.CoreMinSize = 0;
    o.Assets.Diag = [](std::string_view) {};
    // Default task facts keep Bootstrap away from the system's task scheduler.
    o.ReadStartupTask = [](const std::string&) {
      return Result<platform::ScheduledTaskFacts>(platform::ScheduledTaskFacts{});
    };
    engine_ = std::make_unique<DesktopEngine>(env_, layout_, store_, std::move(o));
    Options opts;
    opts.Events = &sink_;
    opts.Version = "test";
    opts.Engine = engine_->Parts();
    opts.DelayCore.stopAfter = 400ms;
    opts.DelayCore.readyTimeout = 3s;
    // The automatic schedule gives its first waits in schedule seconds; at 1 ms each, a first wait
    // of 7 lasts 7 ms.
    opts.DelayCore.scheduleSecond = 1ms;
    // The clock reads now_, so a test moves time by storing a new duration.
    opts.DelayCore.now = [this] { return std::chrono::system_clock::time_point(now_.load()); };
    controller_ = Controller::NewController(env_, layout_, store_, std::move(opts));
    // Without the bootstrap here a test can run its own, as Refusals does with NativeLite.
    if (bootstrap) {
      EXPECT_TRUE(controller_->Bootstrap(Context(), BootstrapOptions{}));
    }
    return *controller_;
  }

  coreproc::CoreRunner& runner() { return *engine_->Parts().Runner; }

  testing::Sandbox box_;
  platform::NativeEnv env_;
  foundation::Layout layout_{box_.Path("app"), box_.Path("data")};
  profiles::ProfileStore store_{env_, layout_};
  std::unique_ptr<testing::FakeCoreHome> home_;
  std::vector<std::string> ids_;
  RecordingSink sink_;
  // A fixed point on the system clock; the tests only step it relative to its own value.
  std::atomic<std::chrono::system_clock::duration> now_{std::chrono::hours(500000)};
  std::unique_ptr<DesktopEngine> engine_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(DelayCoreTest, TwoBorrowersShareOneCoreThatStopsAfterTheLastRelease) {
  Controller& c = Make(ids_[0]);
  Result<DelayCoreLease> a = Error("not run"), b = Error("not run");
  // Both threads enter EnsureDelayCore at once; one start is shared, so both succeed and a single
  // pid runs.
  std::thread ta([&] { a = c.EnsureDelayCore(Context()); });
  std::thread tb([&] { b = c.EnsureDelayCore(Context()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // now_ has not moved since the start, so both leases fall inside the 20 s warm-up.
  EXPECT_TRUE(a->warmup && b->warmup) << "a core that just started needs a warm-up";
  ASSERT_TRUE(runner().IsRunning());
  const int64_t pid = runner().Pid();
  EXPECT_FALSE(c.GetAppState().isRunning) << "the delay core is not the user's";

  a->release();
  a->release();  // a second call of the same release changes nothing
  // 900 ms is more than twice the 400 ms stopAfter; if the repeated release had counted, the core
  // would be gone by now.
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(runner().IsRunning()) << "one borrower still holds it";
  EXPECT_EQ(runner().Pid(), pid);

  b->release();
  EXPECT_TRUE(Eventually([&] { return !runner().IsRunning(); }))
      << "stopped after the last release";
}

TEST_F(DelayCoreTest, BorrowingAgainBeforeTheStopKeepsTheCore) {
  Controller& c = Make(ids_[0]);
  auto first = c.EnsureDelayCore(Context());
  ASSERT_TRUE(first) << first.error().Text();
  const int64_t pid = runner().Pid();
  first->release();
  // 150 ms lies inside the 400 ms stop window, so the next borrow finds the core still running.
  std::this_thread::sleep_for(150ms);
  auto second = c.EnsureDelayCore(Context());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(runner().Pid(), pid) << "the running core is reused";
  // This passes the point 550 ms after the first release at which the cancelled stop would have
  // fired.
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(runner().IsRunning()) << "the pending stop was cancelled";
  EXPECT_EQ(runner().Pid(), pid);
  second->release();
  EXPECT_TRUE(Eventually([&] { return !runner().IsRunning(); }));
}

TEST_F(DelayCoreTest, WarmupLastsTwentySeconds) {
  Controller& c = Make(ids_[0]);
  EXPECT_FALSE(c.NeedsDelayWarmup()) << "no core started yet";
  const auto startedAt = now_.load();
  auto lease = c.EnsureDelayCore(Context());
  ASSERT_TRUE(lease) << lease.error().Text();
  // The warm-up window keeps its 20 s default; a core started exactly 20 s ago still needs it, one
  // started 21 s ago does not.
  now_ = startedAt + 20s;
  EXPECT_TRUE(c.NeedsDelayWarmup());
  now_ = startedAt + 21s;
  EXPECT_FALSE(c.NeedsDelayWarmup());
  auto again = c.EnsureDelayCore(Context());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->warmup) << "a core that runs for a while is borrowed without a warm-up";
  lease->release();
  again->release();
}

TEST_F(DelayCoreTest, Refusals) {
  {
    // With no active profile the borrow is refused before any core starts.
    Controller& c = Make("");
    auto st = c.EnsureDelayCore(Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "Сначала выберите и примените конфигурацию в управлении подписками");
  }
  {
    Controller& c = Make(ids_[0], false);
    ASSERT_TRUE(c.Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
    // The same refusal on both attempts shows that the first one changes nothing for the second,
    // and no core is left running.
    for (int i = 0; i < 2; ++i) {
      auto st = c.EnsureDelayCore(Context());
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrNativeProxyOwnershipUnavailable));
      EXPECT_EQ(st.error().Text(),
                "Не удалось запустить ядро для теста задержки: system_proxy_ownership_not_ready");
    }
    EXPECT_FALSE(runner().IsRunning());
  }
}

TEST_F(DelayCoreTest, StartThatNeverAnswersLeavesNoCore) {
  // The control value apiDelayMs of 60000 keeps the core from answering within the 3 s
  // readyTimeout, so the start times out and the started process is stopped again.
  home_->SetControl({{"apiDelayMs", 60000}});
  Controller& c = Make(ids_[0]);
  auto st = c.EnsureDelayCore(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Таймаут запуска ядра для теста задержки");
  EXPECT_FALSE(runner().IsRunning());
}

TEST_F(DelayCoreTest, DisableAllDuringAStartFailsStarterAndWaiter) {
  home_->SetControl({{"apiDelayMs", 60000}});
  Controller& c = Make(ids_[0]);
  Result<DelayCoreLease> starter = Error("not run"), waiter = Error("not run");
  std::thread ts([&] { starter = c.EnsureDelayCore(Context()); });
  // Waiting until the process runs puts DisableAll in the middle of the readiness polling, not
  // before the start.
  ASSERT_TRUE(Eventually([&] { return runner().IsRunning(); })) << "the start reached the core";
  std::thread tw([&] { waiter = c.EnsureDelayCore(Context()); });
  // The pause lets the second borrower join the pending start instead of beginning its own.
  std::this_thread::sleep_for(300ms);  // the second borrower waits for the start
  // The complete shutdown cancels the shared start, so the starter and the waiter both end with
  // kErrDelayTestCancelled.
  ASSERT_TRUE(c.DisableAll());
  ts.join();
  tw.join();
  for (const auto* r : {&starter, &waiter}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(kErrDelayTestCancelled)) << r->error().Text();
    EXPECT_EQ(r->error().Text(), "Тест задержки отменён");
  }
  EXPECT_FALSE(runner().IsRunning());
}

TEST_F(DelayCoreTest, StartCoreOnlyReplacesACoreOfAnotherProfile) {
  Controller& c = Make(ids_[0]);
  ASSERT_TRUE(c.StartCoreOnly(Context(), ids_[0]));
  const int64_t first = runner().Pid();
  // The same profile again keeps the core, so the pid is unchanged.
  ASSERT_TRUE(c.StartCoreOnly(Context(), ids_[0]));
  EXPECT_EQ(runner().Pid(), first) << "the same plan keeps the core";
  ASSERT_TRUE(c.StartCoreOnly(Context(), ids_[1]));
  EXPECT_NE(runner().Pid(), first) << "another profile stops the core first";
  // StopCoreProcess ends the core that StartCoreOnly started.
  c.StopCoreProcess();
  EXPECT_FALSE(runner().IsRunning());
}

TEST_F(DelayCoreTest, AutomaticTestBorrowsTheCoreAndGivesItBack) {
  // The start-up schedule runs its first test a few (shortened) seconds after
  // the bootstrap.
  Controller& c = Make(ids_[0], true, {{"autoDelayTest", true}});
  // The first wait of the schedule is counted in 1 ms schedule seconds, so the first result
  // arrives soon after the bootstrap.
  ASSERT_TRUE(Eventually([&] { return !sink_.Args("proxy-delay-update").empty(); }));
  const json::Json first = sink_.Args("proxy-delay-update").front();
  EXPECT_EQ(first["name"], "node-a");
  EXPECT_EQ(first["status"], "success");
  // A test run by the schedule emits delay updates but no proxy-test-finished event.
  EXPECT_TRUE(sink_.Args("proxy-test-finished").empty()) << "automatic tests are silent";
  // Once the test ends, the lease is released and the core stops after the 400 ms stopAfter.
  EXPECT_TRUE(Eventually([&] { return !runner().IsRunning() && !c.autoDelayRunning(); }))
      << "the borrowed core stops after the test";
}

}  // namespace
}  // namespace ost::appcore
