// Cancellation and deadlines for long work, after Go's context package.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels
// every context derived from it; a derived context's deadline is never later
// than its parent's. Deadlines are observed by Err(), Done() and the waits (no
// timer thread); Cancel() also runs the registered OnCancel callbacks, which is
// how blocking I/O (an accept, a transfer) is interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ost {

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline (Go's Background).
  Context();

  // Derived contexts. The child ends when the parent ends.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  // The canceled or deadline-exceeded error once the context has ended; OK before.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until the context ends, whichever comes first.
  // Returns true iff the context has ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends. Only for contexts that will be cancelled.
  void Wait() const;

  // Runs `fn` once, on the cancelling thread, when Cancel() reaches this context
  // (at once if it already was cancelled). Returns an id for RemoveOnCancel.
  // `fn` must not call back into this context.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ost
