// Merges concurrent calls that do the same work, after Go's
// golang.org/x/sync/singleflight: while a call for a key runs, later callers
// with that key wait for it and share its result instead of starting their
// own. A call that starts after the previous one has finished runs anew.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ost {

template <class T>
class SingleFlight {
 public:
  // Runs `fn` and returns its result, unless a call with `key` is in flight:
  // then waits for that call and returns a copy of its result (an exception
  // thrown by `fn` reaches every caller). `*shared`, when given, becomes true
  // iff the result went to more than one caller. No lock is held while `fn`
  // runs, so `fn` may take any lock (but must not call Do with its own key).
  T Do(const std::string& key, const std::function<T()>& fn, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->callers;
      cv_.wait(lock, [&] { return call->done; });
      if (shared != nullptr) *shared = true;
      if (call->error) std::rethrow_exception(call->error);
      return *call->value;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    call->value = value;
    call->error = error;
    call->done = true;
    if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
    if (shared != nullptr) *shared = call->callers > 1;
    lock.unlock();
    cv_.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Makes the next Do with `key` start a new call even while the current one
  // runs; callers already waiting still get the current call's result.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  // The callers attached to the call in flight for `key` (the one running it
  // included); 0 when none runs.
  int Callers(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  struct Call {
    int callers = 1;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
};

}  // namespace ost
