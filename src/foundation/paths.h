// Where the application and its data live, decided once at start-up, and the
// accessors through which every other component builds its paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace ost::foundation {

// Lexical cleaning as Go's filepath.Clean: duplicate separators, `.` and `..`
// elements removed; an empty path becomes ".". Both `/` and `\` count as
// separators when `bothSeparators` is set (names that must stay portable).
std::string CleanPath(std::string_view path, bool bothSeparators = false);

// The core executable's file name, in the core directory and in the seed: the
// Windows name, and the same without ".exe" on POSIX, where the test core runs.
#ifdef _WIN32
inline constexpr std::string_view kCoreExeName = "clash.exe";
#else
inline constexpr std::string_view kCoreExeName = "clash";
#endif

// The data directory layout. A value type: components receive one (tests build
// their own over a temporary directory).
class Layout {
 public:
  Layout() = default;
  Layout(std::string appDir, std::string dataDir)
      : appDir_(std::move(appDir)), dataDir_(std::move(dataDir)) {}

  const std::string& AppDir() const { return appDir_; }
  const std::string& DataDir() const { return dataDir_; }

  std::string GetProfilesDir() const;
  std::string GetSubscriptionsDir() const;
  std::string GetSettingsDir() const;
  std::string GetRuntimeDir() const;
  std::string GetRuntimeConfigPath() const;
  std::string GetPidFilePath() const;
  std::string GetCoreBinDir() const;
  std::string GetSeedCoreBinDir() const;
  std::string GetSeedAssetManifestPath() const;
  // <dataDir>/<rel>, with `rel` given with `/` separators.
  std::string DataPath(std::string_view rel) const;

 private:
  std::string appDir_;
  std::string dataDir_;
};

// True iff one argument after the program path equals "--native-lite" exactly.
bool NativeLiteMode(const std::vector<std::string>& args);

// The value of the first `--data-dir X` / `--data-dir=X` argument (program path
// included in the scan), trimmed; empty when not given.
std::string ParseDataDirArg(const std::vector<std::string>& args);

std::string ResolveAppDir(platform::Env& env);
// Errors only in native lite mode when the user cache directory is unknown.
Result<std::string> ResolveStableDataDir(platform::Env& env, const std::vector<std::string>& args,
                                         const std::string& appDir);

inline constexpr ErrorKind kErrNativeDataDir{"native data directory unavailable"};
inline constexpr ErrorKind kErrDataDirInUse{"data directory is already in use or inaccessible"};

// The process's start-up decision.
struct Dirs {
  Layout layout;
  std::unique_ptr<platform::FileLock> dataOwnership;  // held in native lite mode
};

// Resolves both directories, takes the single-instance lock in native lite mode
// and creates the fixed subdirectories. Fails with kErrNativeDataDir or
// kErrDataDirInUse, whose texts are the fatal lines for standard error (exit 1).
Result<Dirs> InitDirs(platform::Env& env, const std::vector<std::string>& args);

// Takes the single-instance lock `<dir>/.owner.lock`.
Result<std::unique_ptr<platform::FileLock>> Acquire(platform::Env& env, const std::string& dir);

}  // namespace ost::foundation
