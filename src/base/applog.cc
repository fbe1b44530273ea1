/*
 * Holds one process-wide, in-memory application log and the rules for filtering it by level.
 * Entries go into a fixed-capacity ring buffer guarded by a shared mutex: readers share the lock
 * and writers take it exclusively. Level names are first normalised to four names, then ranked,
 * and the ranks decide what is shown. The free Add stores an entry without emitting anything.
 * LogDispatcher::AddApp normalises the type, sets the source to "app", fills in a missing time,
 * stores the entry, and only then checks whether to emit a "log-message" event through the sink.
 */
#include "base/applog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/strings.h"

namespace ost::logger {

void to_json(json::Json& j, const LogEntry& e) {
  j = json::Json{{"type", e.Type}, {"source", e.Source}, {"payload", e.Payload}, {"time", e.Time}};
}

// Writes the same keys as the overload above, but the ordered JSON type keeps them on output in
// the order written.
void to_json(json::OrderedJson& j, const LogEntry& e) {
  j = json::OrderedJson{
      {"type", e.Type}, {"source", e.Source}, {"payload", e.Payload}, {"time", e.Time}};
}

void RingBuffer::Add(LogEntry e) {
  std::unique_lock lock(mu_);
  // A capacity of zero drops every entry, which also keeps the modulo below from dividing by zero.
  if (max_ == 0) return;
  if (data_.size() < max_) {
    data_.push_back(std::move(e));
    return;
  }
  // Once the buffer is full, the oldest slot is overwritten and start_ moves forward. For example,
  // with capacity 3, adding 1..4 leaves data_ as [4,2,3] with start_ at 1.
  data_[start_] = std::move(e);
  start_ = (start_ + 1) % max_;
}

std::vector<LogEntry> RingBuffer::Entries() const {
  std::shared_lock lock(mu_);
  std::vector<LogEntry> out;
  out.reserve(data_.size());
  // Reads from start_ and wraps around, so [4,2,3] with start_ 1 comes out as 2,3,4. Before the
  // buffer fills, start_ stays 0 and the order is plain insertion order.
  for (size_t i = 0; i < data_.size(); ++i) out.push_back(data_[(start_ + i) % data_.size()]);
  return out;
}

size_t RingBuffer::Size() const {
  std::shared_lock lock(mu_);
  return data_.size();
}

RingBuffer& AppLogs() {
  // This function-local static is built on the first call and shared by every caller.
  static RingBuffer logs(kAppLogCapacity);
  return logs;
}

std::string TimeOfDay() {
  // std::localtime shares one buffer per process; the lock keeps callers apart.
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mu);
  const std::tm* tm = std::localtime(&now);
  // If localtime fails, a fixed all-zero time is returned instead.
  if (tm == nullptr) return "00:00:00";
  char buf[16];
  // A 16-byte buffer fits "HH:MM:SS" plus the terminator, since each field has two digits.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
  return buf;
}

std::string NormalizeLevel(std::string_view level) {
  const std::string l = ToLowerASCII(TrimSpace(level));
  if (l == "debug" || l == "trace") return "debug";
  if (l == "warn" || l == "warning") return "warn";
  if (l == "error" || l == "fatal" || l == "panic") return "error";
  return "info";
}

int LevelRank(std::string_view level) {
  const std::string l = NormalizeLevel(level);
  if (l == "debug") return 0;
  if (l == "warn") return 2;
  if (l == "error") return 3;
  return 1;
}

bool ShouldShow(std::string_view configured, std::string_view entryLevel) {
  // For example, configured "warning" has rank 2. An "error" entry (rank 3) is shown and an "info"
  // entry (rank 1) is not.
  return LevelRank(entryLevel) >= LevelRank(configured);
}

void Add(std::string_view level, std::string payload) {
  // The level is stored exactly as passed, without normalising; Infof, Warnf and Errorf pass names
  // that are already normal.
  AppLogs().Add(LogEntry{std::string(level), "app", std::move(payload), TimeOfDay()});
}

void LogDispatcher::AddApp(LogEntry e) {
  e.Type = NormalizeLevel(e.Type);
  e.Source = "app";
  if (e.Time.empty()) e.Time = TimeOfDay();
  // The entry is stored before any sink or level check, so it is kept even when no event follows.
  // It is copied rather than moved because the event below still needs it.
  AppLogs().Add(e);
  if (emit_ == nullptr) return;
  // With no level provider, the configured level counts as "info".
  const std::string configured = NormalizeLevel(getAppLogLevel_ ? getAppLogLevel_() : "info");
  if (ShouldShow(configured, e.Type)) {
    json::Json arg = e;
    emit_->Emit("log-message", {std::move(arg)});
  }
}

void AddApp(LogDispatcher* d, LogEntry e) {
  if (d == nullptr) {
    // Without a dispatcher, the entry is stored unchanged: type and source are not normalised and
    // an empty time stays empty.
    AppLogs().Add(std::move(e));
    return;
  }
  d->AddApp(std::move(e));
}

}  // namespace ost::logger
