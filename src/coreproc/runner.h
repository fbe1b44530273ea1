// The core process runner: starts the mihomo core (directly as a hidden child,
// or through the privileged helper service for TUN), keeps its running state,
// reports an exit nobody asked for through one callback, cleans up a core left
// behind by an earlier run, and answers the installed core's version. (The geo
// databases the core loads are named and checked in downloads/geo_assets.h.)
//
// Lock order: mu_ is taken alone; the callback, the helper and every wait on a
// process run with mu_ released (the waiter takes mu_ to record an exit).
// coreBinaryMu_ serialises version queries and is never held with mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreproc/core_process.h"
#include "downloads/runtime_assets.h"
#include "foundation/paths.h"
#include "platform/env.h"
#include "wininteg/helper_client.h"

namespace ost::coreproc {

using foundation::kCoreExeName;

inline constexpr std::string_view kCoreCrashedMessage = "ядро аварийно завершилось";
inline constexpr std::string_view kHelperCoreCrashedMessage =
    "ядро аварийно завершилось (режим TUN)";
inline constexpr std::string_view kVersionNotInstalled = "не установлено";
inline constexpr std::string_view kVersionUnknown = "установлено, версия неизвестна";
// Bounds on what a version query takes from the core.
inline constexpr size_t kMaxVersionOutput = 64 * 1024;
inline constexpr size_t kMaxVersionText = 256;

// The helper service as the runner uses it (wininteg::HelperClient in the
// product; tests pass a scripted one).
class CoreHelper {
 public:
  virtual ~CoreHelper() = default;
  virtual Status StartCore(const wininteg::StartCoreParams& params) = 0;
  virtual Status StopCore() = 0;
  // Whether the helper reports the core running; an error when it cannot say.
  virtual Result<bool> CoreRunning() = 0;
};

// The helper client behind the runner's interface. `client` must outlive it.
std::unique_ptr<CoreHelper> NewHelperCoreHelper(wininteg::HelperClient& client);

// Called when the core ends without a requested stop: intentional is false,
// message the text for the user. Called with no lock of the runner held.
using OnExitFunc = std::function<void(bool intentional, const std::string& message)>;

// The outcome of making the core executable ready (the runtime assets'
// EnsureReady with core only): an empty error means ready.
struct CoreReadiness {
  std::string error;  // the core entry's error text
  std::string path;   // the core entry's path
};

// True iff `err` is the system refusing access: the text holds "permission
// denied" or "access is denied" in any letter case (the POSIX and Windows
// texts of that refusal).
bool IsAccessDenied(const Error& err);

// The version in the output of `clash -v`: the first `v?1.2.3[-+suffix]` with a
// "v" put in front, or the whole trimmed output when none matches; empty output
// gives kVersionUnknown. At most kMaxVersionText bytes of valid UTF-8.
std::string ParseCoreVersion(std::string_view output);

// EnsureReady of the runtime assets with the core only, repairing an invalid
// core from the seed, as CoreRunner::Options::ensureCore. `assets` must
// outlive the runner.
std::function<CoreReadiness(const Context&)> EnsureCoreWith(downloads::RuntimeAssets& assets);

class CoreRunner final : public CoreProcess {
 public:
  struct Options {
    // Makes the core executable usable; empty: the file must exist already.
    std::function<CoreReadiness(const Context&)> ensureCore;
    // The helper service; null: TUN starts fail.
    CoreHelper* helper = nullptr;
    // Drops idle API connections (APIClient::ResetAPIConnections).
    std::function<void()> resetAPIConnections;
    // Timings, shortened by tests.
    std::chrono::milliseconds leftoverWait{300};
    std::chrono::milliseconds stopWait{3000};
    std::chrono::milliseconds deniedStep{250};
    int maxLaunches = 8;
    std::chrono::milliseconds helperPoll{3000};
    std::chrono::milliseconds helperStopRetry{500};
    std::chrono::milliseconds versionTimeout{5000};
  };

  CoreRunner(platform::Env& env, foundation::Layout layout, Options opts);
  // Stops a running core and joins the waiter and watcher.
  ~CoreRunner() override;
  CoreRunner(const CoreRunner&) = delete;
  CoreRunner& operator=(const CoreRunner&) = delete;

  // Starts the core (through the helper when `tun`); succeeds at once when it
  // runs. Holds mu_ throughout. Errors carry the texts the user reads.
  Status Start(const Context& ctx, bool tun);
  // Stops the core; never fails (problems are logged).
  Status Stop() override;
  bool IsRunning() const override { return isRunning_; }
  void SetOnExitCallback(OnExitFunc cb);
  // The core ready, the subscriptions directory and a runtime file in place.
  Status PrepareEnv(const Context& ctx);
  // The installed core's version (cached by path, size and modification time).
  std::string GetLocalCoreVersion(const Context& ctx);
  std::string LocalVersion(const Context& ctx) override { return GetLocalCoreVersion(ctx); }
  // Stops a core the helper runs that this runner did not start through it
  // (left over from an earlier run). Call at bootstrap; Start does it too.
  void StopLeftoverHelperCore();
  // Becomes ready when the directly started core that runs now ends (at once
  // when none runs), so that a readiness probe can give up as soon as the core
  // is gone instead of polling a dead port.
  std::shared_future<void> ExitSignal() const;
  // The process id of the directly started core; 0 when none.
  int64_t Pid() const;

  std::string CorePath() const;

 private:
  struct Child {
    std::unique_ptr<platform::Process> proc;
    int64_t pid = 0;
    bool intentionalStop = false;  // guarded by mu_
    std::promise<void> exited;
    std::shared_future<void> exitedFuture;
  };

  Status startDirect();
  Status startViaHelper();
  void cleanupLeftover();
  void stopLeftoverHelperCoreLocked();
  void waitChild(std::shared_ptr<Child> child);
  void watchHelper(uint64_t gen);
  // Ends `pid` only when it runs our core executable.
  void killProcessIfCore(int64_t pid);
  // Sleeps up to `d`; false once the runner is being destroyed.
  bool nap(std::chrono::milliseconds d);

  platform::Env& env_;
  const foundation::Layout layout_;
  const Options opts_;

  mutable std::mutex mu_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> isIntentionalStop_{false};
  std::atomic<bool> startedViaHelper_{false};
  std::atomic<uint64_t> helperCoreGen_{0};
  std::shared_ptr<Child> current_;  // guarded by mu_
  OnExitFunc onExit_;               // guarded by mu_

  std::mutex coreBinaryMu_;
  struct VersionCache {
    std::string path;
    int64_t size = 0;
    int64_t modTimeMs = 0;
    std::string version;
  };
  std::mutex cacheMu_;
  VersionCache cache_;

  // Waiters and watchers; joined by the destructor.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Runs `fn` on a new worker, first joining the workers that have finished
  // (a thread that ended keeps its stack until it is joined).
  void spawn(std::function<void()> fn);
  std::mutex threadsMu_;
  std::vector<Worker> threads_;
  std::mutex napMu_;
  std::condition_variable napCv_;
  bool closing_ = false;  // guarded by napMu_
};

}  // namespace ost::coreproc
