/*
 * Tests for TaskGroup and Timer that synchronise through Counter instead of sleeps. They cover
 * tasks that start tasks, the destructor's cancel and join, the declaration order that keeps an
 * owner's fields alive, refusal on a cancelled group and the reaping of finished threads. They
 * also cover one-shot and repeating timers stopped by Stop, by dropping or replacing the handle,
 * or by cancelling the group.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A counter that tests wait on. The timeout is only a safety net against a
// hung test; no assertion depends on timing.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int atLeast) const {
    std::unique_lock lock(mu_);
    // Returns false after 60 s, which the caller's ASSERT turns into a failure instead of a hang.
    return cv_.wait_for(lock, 60s, [&] { return n_ >= atLeast; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

TEST(TaskGroup, WaitJoinsEveryTaskIncludingTasksStartedByTasks) {
  TaskGroup g;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g.Go([&](const Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      ++ran;
      EXPECT_TRUE(g.Go([&](const Context&) { ++ran; }));
    }));
  }
  g.Wait();
  // The 8 outer tasks plus the 8 they start. Wait loops until its list is empty, so the inner
  // tasks are joined too.
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  Counter started, finished;
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.Go([&](const Context& ctx) {
        started.Add();
        ctx.Wait();  // returns only once the group cancels
        EXPECT_TRUE(ctx.Err().error().Is(kErrCanceled));
        finished.Add();
      });
    }
    ASSERT_TRUE(started.WaitFor(4));
    // All four are blocked in ctx.Wait, so none has set its done flag yet.
    EXPECT_EQ(g.Running(), 4u);
  }
  EXPECT_EQ(finished.Get(), 4);
}

TEST(TaskGroup, NoTaskOutlivesItsOwner) {
  // The owner declares its group last, so the group joins before the fields
  // its tasks write are destroyed; the sanitizers see any late write.
  struct Owner {
    std::vector<int> log = std::vector<int>(1000);
    TaskGroup group;
  };
  Counter started;
  auto owner = std::make_unique<Owner>();
  for (int i = 0; i < 3; ++i) {
    // Task i touches indices i, i+3, i+6 and so on, so no two tasks write the same element, and
    // each writes only after the group's cancel.
    owner->group.Go([&started, o = owner.get(), i](const Context& ctx) {
      started.Add();
      ctx.Wait();
      // After cancellation, before the join; each task its own slots.
      for (size_t j = static_cast<size_t>(i); j < o->log.size(); j += 3) ++o->log[j];
    });
  }
  ASSERT_TRUE(started.WaitFor(3));
  // Destroys group before log: the destructor cancels, the tasks write, and only then does the
  // join return.
  owner.reset();
}

TEST(TaskGroup, CancelledGroupTakesNoTasks) {
  TaskGroup g;
  g.Cancel();
  EXPECT_TRUE(g.Ctx().Done());
  bool ran = false;
  EXPECT_FALSE(g.Go([&](const Context&) { ran = true; }));
  g.Wait();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  Context parent = Context::WithCancel(Context());
  TaskGroup g(parent);
  Counter started;
  g.Go([&](const Context& ctx) {
    started.Add();
    ctx.Wait();
  });
  ASSERT_TRUE(started.WaitFor(1));
  parent.Cancel();
  g.Wait();
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  TaskGroup g;
  Counter done;
  for (int i = 0; i < 50; ++i) {
    g.Go([&](const Context&) { done.Add(); });
    // Waiting for each task before the next Go leaves finished entries for later Go calls to erase
    // and join.
    ASSERT_TRUE(done.WaitFor(i + 1));
  }
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(Timer, OneShotFiresOnceNotBeforeItsDelay) {
  TaskGroup g;
  Counter fired;
  const auto start = Clock::now();
  Clock::time_point at;
  Timer t = Timer::After(g, 20ms, [&](const Context&) {
    at = Clock::now();
    fired.Add();
  });
  ASSERT_TRUE(fired.WaitFor(1));
  g.Wait();
  EXPECT_EQ(fired.Get(), 1);
  EXPECT_GE(at - start, 20ms);
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop()) << "it already fired";
}

TEST(Timer, StopBeforeFiringPreventsTheRun) {
  TaskGroup g;
  bool ran = false;
  Timer t = Timer::After(g, 1h, [&](const Context&) { ran = true; });
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop()) << "a second stop finds it inactive";
  // Stop cancelled the timer's context, so the task's WaitFor returns instead of sleeping for the
  // hour.
  g.Wait();  // the waiting task ends at once
  EXPECT_FALSE(ran);
}

TEST(Timer, DroppingOrReplacingTheHandleStopsIt) {
  TaskGroup g;
  std::atomic<bool> first = false, dropped = false;
  Counter second;
  {
    Timer gone = Timer::After(g, 1h, [&](const Context&) { dropped = true; });
  }
  Timer t = Timer::After(g, 1h, [&](const Context&) { first = true; });
  // The move assignment stops the one-hour timer before taking the new state.
  t = Timer::After(g, 0ms, [&](const Context&) { second.Add(); });
  ASSERT_TRUE(second.WaitFor(1));
  g.Wait();
  EXPECT_FALSE(first);
  EXPECT_FALSE(dropped);
}

TEST(Timer, StopEndsTheContextOfARunningCallback) {
  TaskGroup g;
  Counter entered, left;
  Timer t = Timer::After(g, 0ms, [&](const Context& ctx) {
    entered.Add();
    ctx.Wait();
    left.Add();
  });
  ASSERT_TRUE(entered.WaitFor(1));
  // False because the callback has started. The context still ends, which releases ctx.Wait and
  // lets g.Wait return.
  EXPECT_FALSE(t.Stop()) << "the callback has started";
  g.Wait();
  EXPECT_EQ(left.Get(), 1);
}

TEST(Timer, RepeatingRunsUntilStoppedFromItsCallback) {
  TaskGroup g;
  std::mutex mu;  // guards t, as an owner's lock guards its timer
  Timer t;
  int runs = 0;
  Counter third;
  {
    // Held while t is assigned, so a callback that takes mu cannot touch t before the assignment
    // finishes.
    std::lock_guard lock(mu);
    t = Timer::Every(g, 1ms, [&](const Context&) {
      std::lock_guard l(mu);
      if (++runs == 3) {
        // Stop never waits for the running callback, so calling it from inside, under mu, does not
        // deadlock. The stopped flag, checked under the timer's lock before each run, keeps runs
        // at exactly 3.
        EXPECT_TRUE(t.Stop());
        third.Add();
      }
    });
  }
  ASSERT_TRUE(third.WaitFor(1));
  g.Wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(t.Active());
}

TEST(Timer, CancellingTheGroupEndsItsTimers) {
  Counter ticks;
  TaskGroup g;
  Timer every = Timer::Every(g, 1ms, [&](const Context&) { ticks.Add(); });
  Timer once = Timer::After(g, 1h, [&](const Context&) { ticks.Add(); });
  // Both ticks come from the 1 ms timer; the one-hour timer is still waiting when the group is
  // cancelled.
  ASSERT_TRUE(ticks.WaitFor(2));
  g.Cancel();
  g.Wait();
  EXPECT_FALSE(every.Active());
  EXPECT_FALSE(once.Active());
  const int seen = ticks.Get();
  Timer late = Timer::After(g, 0ms, [&](const Context&) { ticks.Add(); });
  // Go refuses the task, so start marks the state stopped and cancels its context.
  EXPECT_FALSE(late.Active()) << "a cancelled group starts no timer";
  g.Wait();
  EXPECT_EQ(ticks.Get(), seen);
}

TEST(Timer, DefaultTimerIsInactive) {
  Timer t;
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());
}

}  // namespace
}  // namespace ost
