// The application log: a bounded in-memory list of recent entries that every
// component writes to, and the dispatcher that also reports entries as
// "log-message" events when they pass the user's level. Nothing is persisted.
#pragma once

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/format.h"
#include "base/json/json.h"

namespace ost::logger {

using LogSource = std::string;

struct LogEntry {
  std::string Type;  // "debug", "info", "warn" or "error"
  LogSource Source;  // "app" for entries of this engine
  std::string Payload;
  std::string Time;  // local time of day, "15:04:05"
};

void to_json(json::Json& j, const LogEntry& e);
void to_json(json::OrderedJson& j, const LogEntry& e);

// Oldest first; adding to a full buffer drops the oldest entry. Safe from any thread.
class RingBuffer {
 public:
  explicit RingBuffer(size_t max) : max_(max) {}
  void Add(LogEntry e);
  // A copy of the entries, oldest first.
  std::vector<LogEntry> Entries() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<LogEntry> data_;  // a ring once full: start_ is the oldest
  size_t start_ = 0;
  size_t max_;
};

inline constexpr size_t kAppLogCapacity = 500;

// The process's log, capacity 500.
RingBuffer& AppLogs();

// The local time of day as hours, minutes and seconds ("14:03:09").
std::string TimeOfDay();

// Trimmed and lower-cased; debug/trace → "debug", info → "info",
// warn/warning → "warn", error/fatal/panic → "error", anything else → "info".
std::string NormalizeLevel(std::string_view level);
// debug 0, info 1, warn 2, error 3 (of the normalised name).
int LevelRank(std::string_view level);
// True iff the entry's level ranks at least as high as the configured one.
bool ShouldShow(std::string_view configured, std::string_view entryLevel);

// Adds an entry of source "app" with the formatted text and the current time;
// no event is emitted.
void Add(std::string_view level, std::string payload);
template <class... A>
void Infof(std::string_view format, const A&... args) {
  Add("info", Sprintf(format, args...));
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  Add("warn", Sprintf(format, args...));
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  Add("error", Sprintf(format, args...));
}

// Adds entries for the controller and emits "log-message" with the entry when
// its level passes the configured one. The buffer always receives the entry.
class LogDispatcher {
 public:
  // `sink` may be null (no events); `level` may be empty (configured level "info").
  LogDispatcher(EventSink* sink, std::function<std::string()> level)
      : emit_(sink), getAppLogLevel_(std::move(level)) {}
  void AddApp(LogEntry e);

 private:
  EventSink* emit_;
  std::function<std::string()> getAppLogLevel_;
};

// AddApp through `d`, or straight into AppLogs without a dispatcher.
void AddApp(LogDispatcher* d, LogEntry e);

}  // namespace ost::logger
