// Owned background work: a task group whose threads are cancelled and joined
// by their owner, and timers that run as tasks of such a group.
//
// The rule these types keep: no thread outlives the object it touches. A task
// touches its owner only while the owner's TaskGroup lives, and the group's
// destructor cancels and joins every task; so an owner declares its TaskGroup
// after the members its tasks use (members are destroyed in reverse order,
// so the group joins first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace ost {

class TaskGroup {
 public:
  // Tasks get a context derived from `parent`: it ends when the parent ends
  // or when the group is cancelled.
  explicit TaskGroup(const Context& parent = Context());
  // Cancel() and Wait(). Must not run on one of the group's own tasks.
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn(ctx)` on a thread of its own, `ctx` being the group's context.
  // Returns false, and does not run `fn`, once the group was cancelled or when
  // no thread can be started. Finished tasks are joined here, so a long-lived
  // group does not collect threads. Safe from any thread, tasks included.
  bool Go(std::function<void(const Context&)> fn);

  // Cancels the group's context and stops taking tasks. Does not wait.
  // Idempotent; safe from any thread, tasks included.
  void Cancel();

  // Blocks until every task, including tasks started meanwhile, has returned.
  // Must not be called from one of the group's own tasks (it would wait for
  // itself).
  void Wait();

  // The context the group's tasks receive.
  const Context& Ctx() const { return ctx_; }

  // Tasks started and not yet returned.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // set by the task, under mu_, as the last thing it does
  };

  Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::list<Task> tasks_;  // entries are erased only once done
  bool closed_ = false;
};

// A cancellable one-shot or repeating timer, after Go's time.AfterFunc and
// time.Ticker. The callback runs as a task of the given group and receives a
// context that ends when the timer is stopped or the group is cancelled.
//
// A Timer is a handle: destroying or overwriting it stops the timer. Stop()
// never waits for a running callback, so it may be called under a lock the
// callback takes, and from the callback itself; a callback that must not act
// after a Stop() re-checks its owner's state under the owner's lock, as the
// owner's fields say whether it is still wanted. A handle, like any object,
// is guarded by its owner when several threads use it.
class Timer {
 public:
  using Clock = Context::Clock;
  using Callback = std::function<void(const Context&)>;

  // An inactive timer.
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` once, `delay` from now, unless stopped first. On a cancelled
  // group the timer is inactive from the start.
  static Timer After(TaskGroup& group, Clock::duration delay, Callback fn);

  // Runs `fn` every `period` (the first run one period from now) until
  // stopped. Runs do not overlap; when a run takes longer than the period,
  // the missed ticks are dropped and the next run follows at once.
  static Timer Every(TaskGroup& group, Clock::duration period, Callback fn);

  // Prevents every run that has not started yet and ends the callback's
  // context. Returns true iff the timer was active: a one-shot timer whose
  // callback had not started, or a repeating timer not yet stopped.
  bool Stop();

  // True while a one-shot timer has neither fired nor been stopped, or a
  // repeating timer has not been stopped (and its group not cancelled).
  bool Active() const;

 private:
  struct State;
  static Timer start(TaskGroup& group, Clock::duration d, bool repeat, Callback fn);

  std::shared_ptr<State> state_;
};

}  // namespace ost
