#include "base/tasks.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace ost {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::vector<std::thread> finished;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    }
    auto task = tasks_.emplace(tasks_.end());
    try {
      // The task marks its entry under mu_, which this thread holds until the
      // entry has its thread, so the entry is complete before anyone reads it.
      task->thread = std::thread([this, task, fn = std::move(fn)] {
        fn(ctx_);
        std::lock_guard done(mu_);
        task->done = true;
        doneCv_.notify_all();
      });
    } catch (const std::system_error&) {
      tasks_.erase(task);
      started = false;
    }
  }
  // Finished tasks have set their flag and are about to exit: joining is quick.
  for (auto& t : finished) t.join();
  return started;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ctx_.Cancel();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> joinable;
    {
      std::unique_lock lock(mu_);
      tasks_.remove_if([](const Task& t) { return t.done && !t.thread.joinable(); });
      if (tasks_.empty()) return;
      for (Task& t : tasks_) {
        if (t.thread.joinable()) joinable.push_back(std::move(t.thread));
      }
      if (joinable.empty()) {
        // Another thread joins the rest (a concurrent Wait or Go); wait for
        // their flags instead.
        doneCv_.wait(lock, [this] {
          return std::all_of(tasks_.begin(), tasks_.end(),
                             [](const Task& t) { return t.done || t.thread.joinable(); });
        });
        continue;
      }
    }
    for (auto& t : joinable) t.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done; }));
}

struct Timer::State {
  std::mutex mu;
  Context ctx;           // ends on Stop() or when the group is cancelled
  bool stopped = false;  // Stop() was called
  bool fired = false;    // a one-shot timer's callback has started
  bool repeat = false;
};

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer Timer::After(TaskGroup& group, Clock::duration delay, Callback fn) {
  return start(group, delay, false, std::move(fn));
}

Timer Timer::Every(TaskGroup& group, Clock::duration period, Callback fn) {
  return start(group, period, true, std::move(fn));
}

Timer Timer::start(TaskGroup& group, Clock::duration d, bool repeat, Callback fn) {
  Timer t;
  t.state_ = std::make_shared<State>();
  t.state_->ctx = Context::WithCancel(group.Ctx());
  t.state_->repeat = repeat;
  const bool started = group.Go([s = t.state_, d, fn = std::move(fn)](const Context&) {
    auto next = Clock::now() + d;
    for (;;) {
      if (s->ctx.WaitFor(next - Clock::now())) return;  // stopped or cancelled
      {
        std::lock_guard lock(s->mu);
        if (s->stopped) return;
        if (!s->repeat) s->fired = true;
      }
      fn(s->ctx);
      if (!s->repeat) return;
      next += d;
      if (const auto now = Clock::now(); next < now) next = now;
    }
  });
  if (!started) {
    t.state_->stopped = true;
    t.state_->ctx.Cancel();
  }
  return t;
}

bool Timer::Stop() {
  if (!state_) return false;
  bool wasActive;
  {
    std::lock_guard lock(state_->mu);
    wasActive = !state_->stopped && !state_->fired && !state_->ctx.Done();
    state_->stopped = true;
  }
  state_->ctx.Cancel();
  return wasActive;
}

bool Timer::Active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->stopped && !state_->fired && !state_->ctx.Done();
}

}  // namespace ost
