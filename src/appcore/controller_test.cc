/*
 * Tests the controller built over a fault-injecting environment and a sandbox directory: resetting
 * and publishing desired state, native lite bootstrap, naming the active profile, reacting to core
 * exits, refusing subscription actions, recording offline choices, and driving an injected core
 * and supervisor. Each test builds its controller from the fixture's env, layout, profile store
 * and recording sink. Files written into the sandbox before Make() set the state the controller
 * reads. FaultyEnv's Fail and Heal turn write failures on and off partway through a test.
 */
#include "appcore/controller.h"

#include <gtest/gtest.h>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::appcore {
namespace {

using ost::testing::FaultyEnv;

// Keeps every emitted event name with its arguments in emission order; the mutex guards concurrent
// Emit calls, while the tests read events without taking it.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), a);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<json::Json>>> events;
};

class ControllerTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  FaultyEnv env;
  // Both roots sit inside the sandbox, so a path such as "data/Settings/..." given to sb.WriteFile
  // is the file the controller reads.
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  RecordingSink sink;

  std::unique_ptr<Controller> Make() {
    // The third option is the core, left null here, and no supervisor factory is given.
    return Controller::NewController(env, layout, store, Options{&sink, "native-dev", nullptr});
  }
};

// The saved file has tun on, yet after construction tun reads false while activeConfig "5" and
// mode "global" are kept.
TEST_F(ControllerTest, NewControllerResetsDesiredStateWithoutRestore) {
  sb.WriteFile("data/Settings/user_user_desired_state.json",
               R"({"tun": true, "activeConfig": "5", "mode": "global"})");
  auto c = Make();
  const DesiredState d = c->ReadDesired();
  EXPECT_FALSE(d.tun);
  EXPECT_EQ(d.activeConfig, "5");
  EXPECT_EQ(d.mode, "global");
  EXPECT_TRUE(sink.events.empty()) << "nothing is published before Bootstrap";
}

// Even with restoreOnStartup true and coreRunning saved on, a native lite bootstrap leaves all
// three switches off and publishes exactly one app-state-sync whose first argument carries the
// Version option.
TEST_F(ControllerTest, NativeBootstrapPublishesState) {
  sb.WriteFile("data/Settings/user_behavior.json", R"({"restoreOnStartup": true})");
  sb.WriteFile("data/Settings/user_user_desired_state.json", R"({"coreRunning": true})");
  auto c = Make();
  EXPECT_FALSE(c->NativeLite());
  ASSERT_TRUE(c->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}));
  EXPECT_TRUE(c->NativeLite());
  const DesiredState d = c->ReadDesired();
  EXPECT_FALSE(d.coreRunning || d.systemProxy || d.tun);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "app-state-sync");
  const json::Json& st = sink.events[0].second.at(0);
  EXPECT_EQ(st["isRunning"], false);
  EXPECT_EQ(st["platform"], "windows");
  EXPECT_EQ(st["appVersion"], "native-dev");

  EXPECT_FALSE(c->Bootstrap(Context(), BootstrapOptions{}).has_value())
      << "only native lite mode is available";
}

TEST_F(ControllerTest, BootstrapFailsWhenDesiredStateCannotBeSaved) {
  auto c = Make();
  // From here every write fails, so Bootstrap cannot save the desired state and returns an error.
  env.Fail(FaultyEnv::Op::kWrite);
  EXPECT_FALSE(c->Bootstrap(Context(), BootstrapOptions{.NativeLite = true}).has_value());
}

TEST_F(ControllerTest, AppStateNamesActiveProfile) {
  sb.WriteFile("data/Settings/user_behavior.json", R"({"activeConfig": "404"})");
  auto c = Make();
  AppState s = c->GetAppState();
  // The ID "404" has no index entry, so the name falls back to the ID itself and the type stays
  // empty.
  EXPECT_EQ(s.activeConfigName, "404") << "an ID not in the index names itself";
  EXPECT_EQ(s.activeConfigType, "");
  json::OrderedJson j = s;
  EXPECT_EQ(j.begin().key(), "isRunning");
  // Ordered JSON keeps the field order, with isRunning first; adding or removing an AppState field
  // changes this count of 24.
  EXPECT_EQ(j.size(), 24u);
}

// An intentional exit publishes nothing; an unexpected one emits clash-exited with its message,
// followed by app-state-sync.
TEST_F(ControllerTest, UnexpectedCoreExitClearsAndPublishes) {
  auto c = Make();
  c->OnCoreExit(CoreExitEvent{.Intentional = true, .Message = "bye"});
  EXPECT_TRUE(sink.events.empty());
  c->OnCoreExit(CoreExitEvent{.Intentional = false, .Message = "crashed"});
  ASSERT_GE(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "clash-exited");
  EXPECT_EQ(sink.events[0].second.at(0), "crashed");
  EXPECT_EQ(sink.events[1].first, "app-state-sync");
}

TEST_F(ControllerTest, SubscriptionActionsFailHonestly) {
  auto c = Make();
  EXPECT_TRUE(
      c->UpdateSub(Context(), "n", "https://x", false).error().Is(kErrSubscriptionsUnavailable));
  EXPECT_TRUE(c->UpdateSingleSub(Context(), "1").error().Is(kErrSubscriptionsUnavailable));
  EXPECT_TRUE(
      c->AddSubscriptionViaDNS(Context(), "d", "n").error().Is(kErrSubscriptionsUnavailable));
}

// Choosing N for group G in global mode also records it under GLOBAL; a later rule-mode choice of
// M for G leaves GLOBAL at N.
TEST_F(ControllerTest, OfflineChoiceInGlobalModeRecordsGlobalToo) {
  auto c = Make();
  ASSERT_TRUE(c->SelectOfflineProxyWithModeSync("p", "global", "G", "N"));
  EXPECT_EQ(c->ReadOfflineChoices("p"), (OfflineNodeStore::Choices{{"G", "N"}, {"GLOBAL", "N"}}));
  ASSERT_TRUE(c->SelectOfflineProxyWithModeSync("p", "rule", "G", "M"));
  EXPECT_EQ(c->ReadOfflineChoices("p").at("GLOBAL"), "N");
}

// A core whose Stop can be made to fail, and a supervisor that records what
// the desired state was when it was asked to shut the runtime down.
class FakeCore final : public coreproc::CoreProcess {
 public:
  // It never reports running, and GetAppState shows its fixed "v-fake" as the version.
  bool IsRunning() const override { return false; }
  std::string LocalVersion(const Context&) override { return "v-fake"; }
  Status Stop() override {
    if (failStop) return Error("core would not stop");
    return {};
  }
  bool failStop = false;
};

class RecordingSupervisor final : public coreproc::CoreSupervisor {
 public:
  explicit RecordingSupervisor(Controller& c) : c_(c) {}
  void Start(const Context&) override { calls.push_back("start"); }
  void Stop() override { calls.push_back("stop"); }
  Status Reconcile(const Context&, std::string_view reason) override {
    calls.push_back("reconcile now " + std::string(reason));
    return {};
  }
  Status ShutdownRuntime(std::string_view reason) override {
    // The desired state is read at the moment of shutdown, so the recorded suffix shows whether
    // the switches were already saved off before ShutdownRuntime was called.
    const DesiredState d = c_.ReadDesired();
    calls.push_back(
        std::string("shutdown ") + std::string(reason) +
        (d.coreRunning || d.systemProxy || d.tun ? " (switches on)" : " (switches off)"));
    return c_.DisableAll();
  }
  void RequestReconcile(std::string_view reason) override {
    calls.push_back("reconcile " + std::string(reason));
  }
  std::vector<std::string> calls;

 private:
  Controller& c_;
};

TEST_F(ControllerTest, InjectedCoreAndSupervisorServeTheRuntimeSteps) {
  sb.WriteFile("data/Settings/user_behavior.json", R"({"restoreOnStartup": true})");
  sb.WriteFile("data/Settings/user_user_desired_state.json", R"({"systemProxy": true})");
  auto core = std::make_unique<FakeCore>();
  FakeCore* fake = core.get();
  // The NewSupervisor factory fills this in while NewController runs, which is why it is checked
  // right after construction.
  RecordingSupervisor* sup = nullptr;
  auto c = Controller::NewController(
      env, layout, store,
      Options{.Events = &sink,
              .Version = "native-dev",
              .Core = std::move(core),
              .NewSupervisor = [&sup](Controller& owner) {
                auto s = std::make_unique<RecordingSupervisor>(owner);
                sup = s.get();
                return std::unique_ptr<coreproc::CoreSupervisor>(std::move(s));
              }});
  ASSERT_NE(sup, nullptr);
  EXPECT_EQ(c->GetAppState().version, "v-fake");

  ASSERT_TRUE(c->StopRuntime("native-stop"));
  EXPECT_EQ(sup->calls, std::vector<std::string>{"shutdown native-stop (switches off)"})
      << "the desired state is saved before the runtime is shut down";

  // A failed save is answered, and the runtime is shut down all the same.
  env.Fail(FaultyEnv::Op::kWrite);
  EXPECT_FALSE(c->StopRuntime("native-stop").has_value());
  // The failed save still produced a second supervisor call, so the count reaches 2.
  EXPECT_EQ(sup->calls.size(), 2u);
  env.Heal();

  // A core that will not stop fails the shutdown before anything is published.
  fake->failStop = true;
  // Cleared so that the emptiness check below covers only this StopRuntime call.
  sink.events.clear();
  auto st = c->StopRuntime("native-stop");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "core would not stop");
  EXPECT_TRUE(sink.events.empty());

  c->OnCoreExit(CoreExitEvent{.Intentional = false, .Message = "crashed"});
  // An unexpected exit makes the controller request a reconcile with reason core-exited;
  // StopSupervisor then forwards to the supervisor's Stop.
  EXPECT_EQ(sup->calls.back(), "reconcile core-exited");
  c->StopSupervisor();
  EXPECT_EQ(sup->calls.back(), "stop");
}

}  // namespace
}  // namespace ost::appcore
