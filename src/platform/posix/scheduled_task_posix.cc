// POSIX has no Task Scheduler: every read fails at the connect step.
#include "base/format.h"
#include "platform/scheduled_task.h"

namespace ost::platform {

Result<ScheduledTaskFacts> ReadScheduledTask(const std::string&) {
  return ErrorfKind(kErrSchedulerConnect, "TaskScheduler connect failed: %w",
                    Error("the Task Scheduler exists only on Windows"));
}

}  // namespace ost::platform
