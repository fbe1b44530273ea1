/*
 * Tests for tasks::Manager, driven through a RecordingSink. Each test starts jobs, waits on the
 * recorded events rather than on fixed sleeps, and then checks event names, event arguments and
 * IsRunning. They cover the final event each outcome produces, the one-run-per-name rule, the
 * release of a name after its run, and the destructor cancelling and joining a job that is still
 * running.
 */
#include "base/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/recording_sink.h"

namespace ost::tasks {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// The events after the job's last one has arrived.
std::vector<std::string> finalNames(RecordingSink& sink, size_t count) {
  // A timeout fails this check, but the names are still returned, so the comparison below shows
  // what did arrive.
  EXPECT_TRUE(sink.WaitUntil([&](const auto& ev) { return ev.size() >= count; }));
  return sink.Names();
}

TEST(TaskManager, FinalEventByOutcome) {
  const ErrorKind kBroken{"сломалось"};
  struct Case {
    const char* name;
    bool autoSuccess;
    bool cancelParent;  // the parent ends before the job returns
    bool fail;
    std::vector<std::string> want;
    std::string errorText;
  } cases[] = {
      {"success with the success event", true, false, false, {"job-start", "job-success"}, ""},
      {"success without it", false, false, false, {"job-start"}, ""},
      {"error while live", true, false, true, {"job-start", "job-error"}, "сломалось"},
      {"error after the parent ended", true, true, true, {"job-start", "job-cancelled"}, ""},
      {"success after the parent ended", true, true, false, {"job-start", "job-success"}, ""},
  };
  for (const auto& tc : cases) {
    RecordingSink sink;
    Manager m(&sink);
    // A cancellable parent for each case lets the job end it from the inside, before the job
    // returns.
    Context parent = Context::WithCancel(Context());
    std::atomic<bool> ran = false;
    ASSERT_TRUE(m.RunIfIdle(parent, "job", tc.autoSuccess, [&](const Context& ctx) -> Status {
      if (tc.cancelParent) {
        // Ending the parent ends the job's derived context at once, and that decides between
        // -error and -cancelled for a failing job.
        parent.Cancel();
        EXPECT_TRUE(ctx.Done()) << tc.name;
      }
      ran = true;
      if (tc.fail) return kBroken;
      return {};
    }));
    // A job with a single event has nothing to wait for but the name's release.
    const auto names = finalNames(sink, tc.want.size());
    // Polls for at most about 2 s. The name is freed on the job's thread, and in a case with only
    // the start event no later event marks that moment.
    for (int i = 0; i < 2000 && m.IsRunning("job"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(m.IsRunning("job")) << tc.name;
    EXPECT_TRUE(ran) << tc.name;
    EXPECT_EQ(sink.Names(), tc.want) << tc.name;
    if (!tc.errorText.empty()) {
      auto err = sink.Named("job-error");
      ASSERT_EQ(err.size(), 1u) << tc.name;
      ASSERT_EQ(err[0].args.size(), 1u) << tc.name;
      EXPECT_EQ(err[0].args[0], tc.errorText) << tc.name;
    }
    for (const auto& e : sink.Events()) {
      if (e.name != "job-error") {
        EXPECT_TRUE(e.args.empty()) << tc.name << " " << e.name;
      }
    }
  }
}

TEST(TaskManager, OneRunPerNameAtATime) {
  RecordingSink sink;
  Manager m(&sink);
  Context release = Context::WithCancel(Context());
  std::atomic<int> runs = 0;
  auto job = [&](const Context&) -> Status {
    ++runs;
    release.Wait();
    return {};
  };
  ASSERT_TRUE(m.RunIfIdle(Context(), "app-update-flow", true, job));
  // Refused while the first job is blocked on release. This job never runs, so runs ends at 2, not
  // 3.
  EXPECT_FALSE(m.RunIfIdle(Context(), "app-update-flow", true, job));
  // Another name runs beside it.
  EXPECT_TRUE(m.RunIfIdle(Context(), "other", false, [](const Context&) { return Status(); }));
  release.Cancel();
  ASSERT_TRUE(sink.WaitCount("app-update-flow-success", 1));
  for (int i = 0; i < 2000 && m.IsRunning("app-update-flow"); ++i) std::this_thread::sleep_for(1ms);
  // Once finished, the name is free again.
  ASSERT_TRUE(m.RunIfIdle(Context(), "app-update-flow", true, [&](const Context&) -> Status {
    ++runs;
    return {};
  }));
  ASSERT_TRUE(sink.WaitCount("app-update-flow-success", 2));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(sink.Named("app-update-flow-start").size(), 2u);
}

TEST(TaskManager, DestructionCancelsAndJoinsRunningJobs) {
  RecordingSink sink;
  std::atomic<bool> sawCancel = false;
  {
    Manager m(&sink);
    ASSERT_TRUE(m.RunIfIdle(Context(), "long", false, [&](const Context& ctx) -> Status {
      ctx.Wait();
      sawCancel = true;
      // Returns the context's error after the destructor's cancel, so the job fails with its
      // context ended and the final event is -cancelled.
      return ctx.Err();
    }));
    ASSERT_TRUE(sink.WaitCount("long-start", 1));
  }
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(sink.Names(), (std::vector<std::string>{"long-start", "long-cancelled"}));
}

}  // namespace
}  // namespace ost::tasks
