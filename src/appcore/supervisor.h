// The core supervisor: a loop that serves reconcile requests from a bounded
// queue and, while the core is wanted, a watchdog; every reconcile and every
// complete shutdown runs under the supervisor's one lock. What a reconcile
// does is the controller's (its hooks); the loop only decides when.
//
// Lock order: reconcileMu_ (the supervisor's lock) before every controller
// lock; loopMu_ guards only the loop's own state and is never held while a
// hook runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreproc/core_process.h"

namespace ost::appcore {

// Reconcile requests waiting beyond this many are dropped.
inline constexpr size_t kReconcileQueueCapacity = 10;

// The supervisor's and the core start's times; tests shorten them.
struct SupervisorTimings {
  std::chrono::milliseconds watchdog{5000};
  // The limit of a queued or watchdog reconcile, counted from when it starts.
  std::chrono::milliseconds reconcileTimeout{8000};
  // The readiness probe of a started core.
  std::chrono::milliseconds probeInterval{100};
  int probeAttempts = 100;
  // An automatic start after a core that ended soon after its start waits
  // retryBase, then twice as long each time, at most retryMax; a core that
  // ran at least staysUp resets the wait.
  std::chrono::milliseconds retryBase{5000};
  std::chrono::milliseconds retryMax{60000};
  std::chrono::milliseconds staysUp{30000};
  // The waits before the start-up restore's attempts.
  std::vector<std::chrono::milliseconds> restoreWaits{
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
      std::chrono::seconds(20), std::chrono::seconds(40)};
  // The limit of a restore attempt with TUN (without: reconcileTimeout).
  std::chrono::milliseconds tunRestoreTimeout{15000};
  // The limit of the replay of stored node choices after a start.
  std::chrono::milliseconds replayTimeout{8000};
  // The long-connection guard: the deferred restart's check period and its
  // deadline.
  std::chrono::milliseconds deferredCheck{10000};
  std::chrono::milliseconds deferredDeadline{30 * 60 * 1000};
};

// What a reconcile should bring about.
struct RuntimePlan {
  bool NeedCore = false;
  bool NeedTun = false;
  bool NeedSysProxy = false;
  std::string ActiveConfig;
  std::string Mode;
  bool RestartRequired = false;
  std::string Reason;
};

// The message for the user after a readiness probe that never succeeded,
// from the last probe's error (null: none was recorded). The texts are
// compared in lower case, so the transport's own spelling ("Connection
// refused", "Couldn't connect to server") is recognised.
std::string classifyProbeError(const Error* err);

class Supervisor final : public coreproc::CoreSupervisor {
 public:
  struct Hooks {
    // The reconcile itself; called with the supervisor's lock held.
    std::function<Status(const Context&, std::string_view reason)> reconcile;
    // The complete shutdown; called with the supervisor's lock held.
    std::function<Status()> disableAll;
    // Whether the desired state wants the core (the watchdog acts only then).
    std::function<bool()> coreWanted;
    // A line for the application log at level "warn".
    std::function<void(const std::string&)> logWarn;
  };

  Supervisor(Hooks hooks, SupervisorTimings timings);
  // Stops the loop and joins it.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Ends a previous loop, then runs a new one under a cancellable child of
  // `ctx` (the loop also ends when `ctx` ends).
  void Start(const Context& ctx) override;
  // Cancels the loop's context (a reconcile running under it sees that at
  // once; the supervisor's lock is not waited for), drops queued requests and
  // joins the loop's thread unless called on it.
  void Stop() override;
  // Runs the reconcile hook under the supervisor's lock.
  Status Reconcile(const Context& ctx, std::string_view reason) override;
  // Runs the complete shutdown under the supervisor's lock.
  Status ShutdownRuntime(std::string_view reason) override;
  // Queues a reconcile; never blocks. Dropped when kReconcileQueueCapacity
  // requests wait or no loop runs. Its time limit starts when it is taken.
  void RequestReconcile(std::string_view reason) override;

  // Requests waiting now.
  size_t Queued() const;

 private:
  void loop(Context ctx, uint64_t gen);
  void runOne(const Context& loopCtx, const std::string& reason);

  Hooks hooks_;
  SupervisorTimings timings_;
  std::mutex reconcileMu_;  // held for the whole of every reconcile and shutdown

  mutable std::mutex loopMu_;
  std::condition_variable cv_;
  std::optional<Context> ctx_;  // the running loop's; guarded by loopMu_
  uint64_t gen_ = 0;            // of the running loop; guarded by loopMu_
  std::deque<std::string> queue_;
  std::thread thread_;
};

}  // namespace ost::appcore
