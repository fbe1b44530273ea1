// The start-up task "Ostrelune Startup" of the Task Scheduler: read only, and
// judged healthy when it exists, is enabled, starts this executable with
// "--startup", "--silent" and this data directory, and does not run with
// highest privileges. Creating and deleting the task are not done here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "platform/scheduled_task.h"

namespace ost::wininteg {

inline constexpr std::string_view kStartupTaskName = "Ostrelune Startup";

using StartupMode = std::string;
inline constexpr std::string_view kStartupModeDisabled = "disabled";
inline constexpr std::string_view kStartupModeNormal = "normal";

struct StartupTaskInfo {
  bool Exists = false;
  bool Enabled = false;
  StartupMode Mode{kStartupModeDisabled};
  std::string Path;       // the first action's program as stored
  std::string Arguments;  // the first action's arguments
  int RunLevel = 0;       // 1: highest privileges
  std::string LastError;  // why the task is not healthy
  std::string ExpectedPath;
  std::string ActualPath;  // Path without surrounding quotes and blanks
  std::string ActualArgs;
  std::string ExpectedDataDir;
  std::string ActualDataDir;  // the cleaned "--data-dir" value, or empty
  bool IsHealthy = false;
};

// Splits an argument string by the rules CommandLineToArgvW applies to what
// follows the program name: blanks and tabs separate outside quotes; 2n
// backslashes before a quote give n and the quote opens or closes quoting,
// 2n+1 give n and a literal quote; a quote right after a closing one, inside
// quotes, is literal; other backslashes are literal.
std::vector<std::string> splitCommandLineArgs(std::string_view args);

// The token after a token equal to `key`, or the rest of the first token that
// starts with `key` and "="; empty when neither is present.
std::string extractArgValue(std::string_view args, std::string_view key);

// The judgement of steps after the task was read: fills every field from
// `facts`, the running executable `expectedPath` and the data directory.
StartupTaskInfo DecideStartupTask(platform::Env& env, const platform::ScheduledTaskFacts& facts,
                                  const std::string& expectedPath, const std::string& dataDir);

// Reads the task through `read` (platform::ReadScheduledTask in production) and
// judges it. A failed read fills LastError ("COM init failed", "TaskScheduler
// connect failed", "GetFolder failed", "GetTask failed") and returns the error;
// a missing task is "startup task not found" without an error.
using ScheduledTaskReader =
    std::function<Result<platform::ScheduledTaskFacts>(const std::string& name)>;
Status CheckStartupTask(platform::Env& env, const ScheduledTaskReader& read,
                        const std::string& dataDir, StartupTaskInfo* info);

}  // namespace ost::wininteg
