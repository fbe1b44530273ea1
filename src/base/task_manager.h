// Named background jobs, at most one run per name at a time, whose life cycle
// is reported as events named after the job ("<name>-start", "-success",
// "-error", "-cancelled").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/tasks.h"

namespace ost::tasks {

class Manager {
 public:
  using Job = std::function<Status(const Context&)>;

  // `events` may be null (nothing is emitted); it must outlive the manager.
  explicit Manager(EventSink* events) : events_(events) {}
  // Cancels every running job and waits for it.
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts `job` on a thread of its own with a context derived from `parent`
  // and returns true; returns false and starts nothing while a job of the same
  // name still runs. The thread emits "<name>-start", runs the job, frees the
  // name and then emits one final event: "-success" (no argument; only with
  // `autoSuccess`) when the job returned no error, "-error" with the error's
  // text when it failed while its context was live, "-cancelled" (no
  // argument) when it failed after its context had ended. Safe from any
  // thread; takes the manager's lock only around its table, never while
  // emitting.
  bool RunIfIdle(const Context& parent, std::string_view name, bool autoSuccess, Job job);

  // True while a job of that name runs.
  bool IsRunning(std::string_view name) const;

 private:
  struct taskHandle {
    int64_t id = 0;  // start time in ns since 1970, unique per manager
    Context ctx;     // cancelling it cancels the job
  };

  void emit(const std::string& name, std::vector<json::Json> args) const;

  EventSink* const events_;
  mutable std::mutex mu_;
  std::map<std::string, taskHandle, std::less<>> tasks_;
  int64_t lastID_ = 0;
  // Declared last: joins every job before the fields above go away.
  TaskGroup group_;
};

}  // namespace ost::tasks
