// Test helper: an event sink that records every event and lets a test wait
// for the events it expects (bounded by a generous safety limit only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/json/json.h"

namespace ost::testing {

struct RecordedEvent {
  std::string name;
  std::vector<json::Json> args;
};

class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& args) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), args});
    cv_.notify_all();
  }
  std::vector<RecordedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<RecordedEvent> Named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // Waits until `pred` holds over the events (at most `limit`).
  bool WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool WaitCount(std::string_view name, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return WaitUntil(
        [&](const std::vector<RecordedEvent>& ev) {
          size_t c = 0;
          for (const auto& e : ev) c += e.name == name ? 1 : 0;
          return c >= n;
        },
        limit);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace ost::testing
