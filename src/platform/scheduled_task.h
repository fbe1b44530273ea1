// Reading one task of the Task Scheduler's root folder: whether it exists, is
// enabled, its run level and its first action's program and arguments. On
// Windows through the typed Task Scheduler interfaces (ITaskService,
// ITaskFolder, IRegisteredTask); POSIX has no Task Scheduler, and the read
// fails there at the connect step.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ost::platform {

// The step a read failed at, for the caller's message.
inline constexpr ErrorKind kErrComInit{"COM init failed"};
inline constexpr ErrorKind kErrSchedulerConnect{"TaskScheduler connect failed"};
inline constexpr ErrorKind kErrTaskFolder{"GetFolder failed"};
inline constexpr ErrorKind kErrTaskRead{"GetTask failed"};

// Windows' TASK_RUNLEVEL_HIGHEST.
inline constexpr int kTaskRunLevelHighest = 1;

struct ScheduledTaskFacts {
  bool exists = false;
  bool enabled = false;
  bool definitionRead = false;  // the definition (principal and actions) could be read
  int runLevel = 0;
  std::string path;       // the first action's program, as stored
  std::string arguments;  // the first action's arguments
};

// How a CoInitializeEx result is taken.
struct ComInitOutcome {
  bool ok = false;           // COM is usable on this thread
  bool uninitAfter = false;  // this call must be balanced by CoUninitialize
};
// S_OK and S_FALSE (already initialised in the same mode) succeed and are
// balanced; RPC_E_CHANGED_MODE (initialised in the other mode) and
// HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION) succeed without a balance; any
// other result fails. Compared by value, never by the message's text.
ComInitOutcome ClassifyComInit(int32_t hr);

// Reads the task `name` of the root folder, initialising COM for the calling
// thread (single-threaded apartment) for the duration. A missing task is no
// error (exists false). Errors carry kErrComInit, kErrSchedulerConnect,
// kErrTaskFolder or kErrTaskRead as their identity.
Result<ScheduledTaskFacts> ReadScheduledTask(const std::string& name);

}  // namespace ost::platform
