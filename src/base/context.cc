/*
 * Implements Context as a handle to shared State, and derived contexts form a tree. Each child
 * keeps a strong pointer to its parent, while the parent keeps only weak pointers to its children.
 * End records the first error, wakes waiters, runs the registered callbacks outside the lock, then
 * ends each child that still exists. Deadlines have no timer: EndedLocked turns a passed deadline
 * into the stored error whenever a state is checked or waited on.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace ost {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once the context has ended
  std::optional<Clock::time_point> deadline;
  // The strong pointer keeps the parent's state alive as long as the child lives. Because children
  // are held only weakly, the two never form a reference cycle.
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Ids start at 1, so the 0 that OnCancel returns after running a callback at once never names a
  // stored callback.
  uint64_t nextId = 1;
  // Set only for the root made by the default constructor, and Cancel ignores such a state.
  bool background = false;

  // Ends this state and its descendants with `e`; runs callbacks outside the lock.
  void End(const Error& e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> fns;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // Only the first error is kept, so ending a state twice does nothing the second time.
      if (err) return;
      err = e;
      // Callbacks and children are swapped out under the lock and run afterwards. That way each
      // callback runs at most once, and none runs while mu is held.
      fns.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    for (auto& w : kids) {
      // A child whose handles are all gone has expired and is skipped.
      if (auto k = w.lock()) k->End(e);
    }
  }

  // Err under the caller-held lock; marks the deadline as reached.
  bool EndedLocked() {
    if (err) return true;
    if (deadline && Clock::now() >= *deadline) {
      // A passed deadline only sets err here: callbacks do not run and children are not walked.
      // That is why each child copies its parent's deadline when it is made.
      err = Error(kErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

Context::Context() : state_(std::make_shared<State>()) { state_->background = true; }

Context Context::WithCancel(const Context& parent) {
  // The maximum time point means the child adds no deadline of its own.
  return WithDeadline(parent, Clock::time_point::max());
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  std::optional<Error> inherited;
  {
    std::lock_guard lock(parent.state_->mu);
    // If the parent has already ended, the child starts with the same error and is never added to
    // the parent's list of children.
    if (parent.state_->EndedLocked()) {
      inherited = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      // Once the list reaches 32, weak pointers to destroyed children are pruned, so short-lived
      // children do not make it grow without limit.
      if (kids.size() >= 32) std::erase_if(kids, [](const auto& w) { return w.expired(); });
      kids.push_back(s);
    }
    s->deadline = parent.state_->deadline;
  }
  // The child's own deadline wins only if it is earlier. For example, a parent due in 10s and a
  // request for 1h leave the child at 10s.
  if (deadline != Clock::time_point::max() && (!s->deadline || deadline < *s->deadline)) {
    s->deadline = deadline;
  }
  // This is set without a lock because s is not yet visible to any other thread.
  if (inherited) s->err = inherited;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->background) return;
  state_->End(Error(kErrCanceled));
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->EndedLocked()) return *state_->err;
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  // The sleep never goes past the deadline. For example, with d = 30s and a deadline 20ms away, it
  // wakes at 20ms and EndedLocked records the deadline error.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate checks only err, so a deadline wake-up is recognised by the EndedLocked call
  // after it.
  state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  return state_->EndedLocked();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  // The loop re-checks after every wake-up, whether spurious or timed out.
  while (!state_->EndedLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      // With no deadline, only End's notify can wake this wait.
      state_->cv.wait(lock);
    }
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      const uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended, so fn runs at once on the calling thread, outside the lock, and
  // 0 is returned.
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  // An unknown id, or the 0 returned for a callback that already ran, removes nothing.
  std::erase_if(state_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace ost
