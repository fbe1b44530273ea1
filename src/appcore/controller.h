// The application core behind the front end: the stores, the core supervisor,
// the state of core and system proxy, and the events that report changes.
//
// In native lite mode it never starts the core for the user and never touches
// the system proxy; profile operations, node choices and the state summary
// work in full. In the desktop mode it drives the parts of EngineParts.
//
// Lock order: the supervisor's lock, coreLifecycleMu_, delayCoreMu_, mu_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "appcore/delay_core.h"
#include "appcore/engine_parts.h"
#include "appcore/errors.h"
#include "appcore/live_streams.h"
#include "appcore/stores.h"
#include "appcore/supervisor.h"
#include "appcore/system_proxy_runtime.h"
#include "base/applog.h"
#include "base/context.h"
#include "base/event_sink.h"
#include "base/format.h"
#include "base/singleflight.h"
#include "base/task_manager.h"
#include "base/tasks.h"
#include "coreproc/core_process.h"
#include "foundation/paths.h"
#include "monitor/connections.h"
#include "monitor/delay_manager.h"
#include "platform/env.h"
#include "profiles/dns_profile.h"
#include "profiles/profile_store.h"
#include "profiles/subscription.h"

namespace ost::appcore {

class Controller;

struct Options {
  EventSink* Events = nullptr;  // required; lives as long as the controller
  std::string Version;
  std::function<void()> OnStateChange = nullptr;  // may be empty
  // The core process; null gives the native one, which never runs. Ignored
  // when Engine has a runner.
  std::unique_ptr<coreproc::CoreProcess> Core = nullptr;
  // What the desktop mode drives (all null in native lite mode).
  EngineParts Engine = {};
  // The supervisor's and the core start's times.
  SupervisorTimings Supervision = {};
  // The traffic stream and proxy-state monitor (must outlive the
  // controller); null: the monitor's, when Engine has an API client and a
  // runner, else none.
  LiveStreams* Streams = nullptr;
  // Makes the supervisor of the controller it is given (called once, by
  // NewController); empty gives the native lite supervisor.
  std::function<std::unique_ptr<coreproc::CoreSupervisor>(Controller&)> NewSupervisor = nullptr;

  // ---- delay-test core, helper readiness, schedules ----
  DelayCoreTimings DelayCore = {};
  // Empty members are filled in by NewController: the ping and the service
  // from the engine's helper parts, elevation and the user's SID from this
  // process.
  HelperReadiness Helper = {};
  // Empty: no automatic update check is started.
  AppUpdateCheckFunc CheckAppUpdate = nullptr;
  // Runs one automatic delay test with the source given; empty: the
  // controller's delay test manager.
  std::function<void(const Context&, const std::string& source)> AutoDelayTest = nullptr;
};

struct BootstrapOptions {
  bool IsStartupLaunch = false;
  bool Silent = false;  // accepted, no effect
  bool NativeLite = false;
};

// The state summary sent with "app-state-sync".
struct AppState {
  bool isRunning = false;
  bool isAdmin = false;
  std::string platform = "windows";
  std::string mode;
  std::string theme;
  bool hideLogs = false;
  std::string appLogLevel;
  bool desiredSystemProxy = false;
  bool desiredTun = false;
  bool actualSystemProxy = false;
  bool actualTun = false;
  bool systemProxy = false;
  bool tun = false;
  std::string version;
  std::string appVersion;
  std::string activeConfig;
  std::string activeConfigName;
  std::string activeConfigType;
  bool delayRetention = false;
  std::string delayRetentionTime;
  bool updateReady = false;
  std::string newAppVersion;
  bool updateDownloaded = false;
  std::string downloadedPath;
};

void to_json(json::OrderedJson& j, const AppState& s);

// An exit of the core as the runner reports it.
struct CoreExitEvent {
  bool Intentional = false;
  std::string Message;
};

// Subscription operations of a controller that was given no fetcher.
inline constexpr ErrorKind kErrSubscriptionsUnavailable{
    "подписки пока не поддерживаются этой сборкой"};

// How the controller reaches subscription servers and DNS-over-HTTPS resolvers.
struct SubscriptionServices {
  profiles::SubscriptionFetcher* fetcher = nullptr;
  // Resolver settings for DNS-published profiles (read at every use).
  std::function<profiles::DoHOptions()> dohOptions;
};

// Long connections through a proxy, as the restart guard sees them.
struct LongConnectionSnapshot {
  bool HasActiveLongConnection = false;
  int64_t Count = 0;
  std::vector<std::string> Hosts;  // distinct, non-empty, in the order first seen
  int64_t MaxDurationSeconds = 0;
};

// A restart deferred by the guard.
struct PendingDisruptiveAction {
  std::string reason;
  std::chrono::system_clock::time_point createdAt;
  std::chrono::system_clock::time_point deadline;  // createdAt plus the deadline
};

// The refusal of a restart while long connections are open.
inline constexpr ErrorKind kErrLongConnectionActive{"Отложено из-за длительных соединений"};

// The snapshot of `conns` at `now`: TCP connections at least `minSeconds` old
// (60 when below 1) whose leaf outbound is a proxy, and which moved more than
// 1 KiB either way or reach a sensitive interactive service.
LongConnectionSnapshot summarizeLongConnections(const std::vector<monitor::ConnectionDTO>& conns,
                                                int64_t minSeconds,
                                                std::chrono::system_clock::time_point now);

class Controller {
 public:
  // The stores are created and loaded here; nothing is started. `profiles`
  // must outlive the controller.
  static std::unique_ptr<Controller> NewController(platform::Env& env, foundation::Layout layout,
                                                   profiles::ProfileStore& profiles, Options opts);
  ~Controller();

  // Starts the controller; once. Native lite mode saves the desired state with
  // its switches off (its failure is returned: the process cannot go on),
  // starts the supervisor and publishes the state. The desktop mode needs a
  // runner in Options::Engine (else it fails); it registers the on-exit
  // handler, synchronises the start-up flag and starts the supervisor.
  Status Bootstrap(const Context& ctx, const BootstrapOptions& opts);

  AppState GetAppState();
  // Emits "app-state-sync" and calls OnStateChange. Never call with mu_ held.
  void SyncState();
  // The runner's report of an exit of the core.
  void OnCoreExit(const CoreExitEvent& ev);

  // True once Bootstrap ran in native lite mode (never cleared): every step
  // that would start the core for the user or touch the system proxy refuses
  // with kErrNativeProxyOwnershipUnavailable.
  bool NativeLite() const { return nativeLite_.load(std::memory_order_acquire); }

  // The core runs and was started for the user.
  bool IsUserRunning();
  struct RunFlags {
    bool sysProxyActive = false;
    bool userCoreRunning = false;
  };
  // The flags, read together under the read lock of mu_.
  RunFlags ReadRunFlags() const;
  // True iff the core process runs (whoever started it).
  bool CoreProcessRunning() const;

  // Copies of the stored state; no controller lock.
  AppBehavior ReadBehavior() const;
  DesiredState ReadDesired() const;
  // The node last chosen in each group of the profile.
  OfflineNodeStore::Choices ReadOfflineChoices(const std::string& profileID) const;

  // ---- runtime ----
  // The complete shutdown: stops the core (none was started in native lite
  // mode), clears the running state and publishes the state. A failure to
  // stop the core is returned before anything is cleared. The supervisor calls
  // it under its own lock.
  Status DisableAll();
  // Saves the desired state with its three switches off (keeping activeConfig
  // and mode), then shuts the runtime down through the supervisor with
  // `reason`, whatever the save gave. Answers the save's error, else the
  // shutdown's.
  Status StopRuntime(std::string_view reason);
  // Ends the supervisor's loop; StopRuntime still works afterwards.
  void StopSupervisor();

  // Installs the subscription services; without them the subscription
  // operations fail with kErrSubscriptionsUnavailable. Call before use.
  void SetSubscriptionServices(SubscriptionServices s) { subs_ = std::move(s); }

  // ---- profiles ----
  // A copy of the profile index, in its order.
  std::vector<profiles::SubIndexItem> ListSubIndex() const;
  // The text of the profile's document: kErrNoActiveConfig for an empty ID or
  // one not in the index, else the read error of the profile file.
  Result<std::string> ReadProfileDocument(const std::string& profileID) const;
  // Imports a local file as a new profile (the profile store's import and
  // nothing else); answers the new ID.
  Result<std::string> ImportLocalConfig(const std::string& path, const std::string& name);

  // ---- profile actions ----
  Status UpdateSub(const Context& ctx, const std::string& name, const std::string& url,
                   bool convert);
  Status UpdateSingleSub(const Context& ctx, const std::string& id);
  Result<std::string> AddSubscriptionViaDNS(const Context& ctx, const std::string& domain,
                                            const std::string& name);
  // Clears the active choice first when it is this profile (put back when the
  // delete fails), then deletes the profile (index first, then files), then
  // drops its node choices: a kill at any point leaves no choice pointing at a
  // profile that is gone.
  Status DeleteConfig(const std::string& id);
  Status SelectLocalConfig(const Context& ctx, const std::string& id);
  // At start-up, after the index loaded: forgets the active profile and the
  // node choices of profiles the index does not list (left by a delete that
  // was cut short).
  void DropUnlistedChoices();

  // ---- node choices ----
  // The live path through the core's API: in the mode "global" the node must
  // be a member of GLOBAL too, and both are switched; the choice is recorded,
  // the core's connections closed when the setting asks for it, and the
  // group state published.
  Status SelectProxyWithModeSync(const Context& ctx, const std::string& profileID,
                                 const std::string& mode, const std::string& group,
                                 const std::string& node);
  // Records the choice (and, in the mode "global", the same node for GLOBAL).
  // Fails when the choices file cannot be saved, since the choice would be lost
  // at the next start.
  Status SelectOfflineProxyWithModeSync(const std::string& profileID, const std::string& mode,
                                        const std::string& group, const std::string& node);

  // ---- delay-test core, helper readiness, schedules ----
  // Lends a core to a delay test: the running one (the user's or the delay
  // core), else waits for a start in progress, else starts a bare core for the
  // active profile and waits until its API answers. Every borrower counts; the
  // lease's release gives the core back (call it before the controller goes),
  // and the delay core stops DelayCoreTimings::stopAfter after the last
  // release unless borrowed again or the user's core runs. Errors: "Сначала
  // выберите и примените конфигурацию в управлении подписками" without an
  // active profile; kErrDelayTestCancelled when the complete shutdown cancelled
  // the start; the start's error ("Не удалось запустить ядро для теста
  // задержки: %w", "Таймаут запуска ядра для теста задержки", the context's).
  Result<DelayCoreLease> EnsureDelayCore(const Context& ctx);
  // True iff the current core started at most DelayCoreTimings::warmup ago.
  bool NeedsDelayWarmup();
  // Under coreLifecycleMu_: starts the core for `profileID` in the behaviour's
  // mode without TUN. A running core of the user is kept as it is; another
  // core that was not started this way is stopped first. Native lite mode:
  // kErrNativeProxyOwnershipUnavailable.
  Status StartCoreOnly(const Context& ctx, const std::string& profileID);
  // Under coreLifecycleMu_: stops the core and clears its running state.
  void StopCoreProcess();

  // The delay test manager; null without a core API client.
  monitor::DelayTestManager* Delay() { return delay_.get(); }

  // Makes sure the helper service answers (merged with every concurrent call):
  // a ping; unprivileged, a start of the installed service; elevated, a
  // repair for the current user. kErrHelperInstallRequired only when the
  // service is certainly not installed, kErrHelperRepairRequired for every
  // other refusal, a wrapped error when the repair itself failed.
  Status EnsureHelperReady(std::string_view reason);
  // Stops the previous automatic delay-test schedule and, when autoDelayTest
  // is on, starts a new one: with Immediate a test after the reason's wait,
  // and a "scheduled" test every autoDelayTestInterval minutes.
  void RefreshAutoDelayTest(const AutoDelayRefreshOptions& opts);
  // After Bootstrap, when a check is due (appUpdateCheckDue): records the time
  // of this check alone in the behaviour and starts a silent update check.
  void RefreshAppAutoUpdate();
  // How downloads reach the network now: through the core's local proxy
  // first while the system proxy or TUN is ours, the address empty while no
  // core runs.
  downloads::DownloadStrategy getDynamicStrategy();
  // Whether an application update is being downloaded; whether an automatic
  // delay test runs. Under networkMu_.
  bool isAppUpdateDownloading();
  void setAppUpdateDownloading(bool downloading);
  void setAutoDelayRunning(bool running);
  bool autoDelayRunning();

  // ---- supervision, restarts (desktop mode) ----
  // Reconciles now, under the supervisor's lock.
  Status Reconcile(const Context& ctx, std::string_view reason) {
    return supervisor_->Reconcile(ctx, reason);
  }
  // Saves the three switches of the desired state (profile and mode stay as
  // stored) and reconciles now with `reason`. In native lite mode any switch
  // on is refused with kErrNativeProxyOwnershipUnavailable.
  Status SetDesiredSwitches(const Context& ctx, bool coreRunning, bool systemProxy, bool tun,
                            std::string_view reason);
  // Queues a reconcile; never blocks.
  void ReconcileAsync(std::string_view reason) { supervisor_->RequestReconcile(reason); }
  // Under coreLifecycleMu_: starts the core for the desired state (profile and
  // mode taken from the behaviour when it names none) unless it already runs
  // that way, waits until its API answers, records and publishes the running
  // state, and replays the stored node choices in the background. Errors:
  // kErrNativeProxyOwnershipUnavailable, "Рабочий компонент недоступен: %w",
  // kErrNoActiveConfig, the helper's, the build's, the runner's, "Не удалось
  // запустить ядро: %s", the context's.
  Status EnsureCoreRunning(const Context& ctx);
  // Stops and starts the core for the desired state. Unless `reason` is one
  // the user asked for right now, open long connections through a proxy
  // refuse it with kErrLongConnectionActive, and it is carried out once they
  // end (one deferred restart at a time, for the newest reason).
  Status RestartCoreWithReason(const Context& ctx, std::string_view reason);
  LongConnectionSnapshot GetLongConnectionSnapshot();
  // The deferred restart, if one waits.
  std::optional<PendingDisruptiveAction> PendingRestart();

  // Format with Go-style verbs and add to the application log at that level.
  template <class... A>
  void logInfo(std::string_view format, const A&... args) {
    addLog("info", Sprintf(format, args...));
  }
  template <class... A>
  void logWarn(std::string_view format, const A&... args) {
    addLog("warn", Sprintf(format, args...));
  }
  template <class... A>
  void logError(std::string_view format, const A&... args) {
    addLog("error", Sprintf(format, args...));
  }

 private:
  Controller(platform::Env& env, foundation::Layout layout, profiles::ProfileStore& profiles,
             Options opts);
  // Saves the desired state with its three switches off, keeping activeConfig and mode.
  Status saveDesiredAllOff();
  // Clears the running state (flags, runtime state) after the core stopped.
  void clearRunningState();
  // Reads the start-up task and records whether it is enabled in the
  // behaviour; a failed read is emitted as "startup-task-check-warning".
  void syncStartupTaskFlag();
  void addLog(std::string_view level, std::string msg);

  platform::Env& env_;
  foundation::Layout layout_;
  profiles::ProfileStore& profiles_;
  EventSink* events_;
  std::function<void()> onStateChange_;
  std::string version_;
  std::unique_ptr<BehaviorStore> behavior_;
  std::unique_ptr<OfflineNodeStore> offline_;
  std::unique_ptr<DesiredStateStore> desired_;
  RuntimeStateStore runtimeState_;
  std::unique_ptr<coreproc::CoreProcess> ownedCore_;
  coreproc::CoreProcess* core_ = nullptr;  // the runner, or ownedCore_
  std::unique_ptr<logger::LogDispatcher> appLogger_;
  std::unique_ptr<coreproc::CoreSupervisor> supervisor_;
  std::atomic<bool> nativeLite_{false};  // set by Bootstrap before anything starts

  // Guards the running state below; held only to read or write it, never
  // across a call into another subsystem. The supervisor sets the flags when it
  // starts the core for the user; the delay-test warm-up reads coreStartedAt_.
  mutable std::shared_mutex mu_;
  bool sysProxyActive_ = false;
  bool tunActive_ = false;
  bool userCoreRunning_ = false;
  std::chrono::system_clock::time_point coreStartedAt_{};
  std::optional<Context> ctx_;  // set by Bootstrap
  SubscriptionServices subs_;

  // After a fetch of `id`: applies it to a running core when it is the active
  // profile. The core never runs in native lite mode.
  Status afterFetch(const Context& ctx, const std::string& id);

  // ---- the core's lifecycle (desktop mode) ----
  // coreLifecycleMu_ serialises starting, stopping and restarting the core;
  // delayCoreMu_ guards the delay-test core. Order: coreLifecycleMu_, then
  // delayCoreMu_, then mu_.
  std::mutex coreLifecycleMu_;
  std::mutex delayCoreMu_;
  EngineParts parts_;
  // Over parts_.SystemProxy; without one, reading and enabling fail and
  // disabling has nothing of ours to switch off.
  std::unique_ptr<SystemProxyRuntime> systemProxy_;

  // Stops the core process (the runner's Stop), clears userCoreRunning_ and
  // coreStartedAt_ and the runtime state. Caller holds coreLifecycleMu_.
  Status stopCoreProcessLocked();
  // Builds the runtime configuration for `profileID`, `mode` (empty: the
  // profile's), the behaviour's log level and `tun`, then starts the core
  // (through the helper when `tun`). Sets no running flag and waits for no
  // readiness. Fails with kErrNativeProxyOwnershipUnavailable in native lite
  // mode, kErrCoreRunnerMissing without a runner, else with the build's or
  // the runner's error. Caller holds coreLifecycleMu_.
  Status startCoreProcessLocked(const Context& ctx, const std::string& profileID,
                                const std::string& mode, bool tun);
  // The controller's context (set by Bootstrap), or a fresh one before it.
  Context rootContext() const;
  // Whether the system proxy in force is the one we set: our marker reads
  // and the proxy is on with exactly the marker's host:port.
  Result<bool> systemProxyIsOurs();
  // Switches the system proxy off when it is ours (systemProxyIsOurs); a
  // user's or another program's proxy is left alone. Nothing in native lite
  // mode.
  Status disableOwnSystemProxy();
  // The desktop branch of Bootstrap after the on-exit handler is registered.
  void bootstrapDesktop(const Context& ctx, const BootstrapOptions& opts);

  // ---- supervision (reconcile.cc) ----
  // The desired state with the behaviour's profile and mode when it names none.
  DesiredState completedDesired();
  void emitNotifyError(const std::string& message);
  // The reconcile; the supervisor's lock is held.
  Status reconcileLocked(const Context& ctx, std::string_view reason);
  RuntimePlan buildRuntimePlan(const DesiredState& d, std::string_view reason);
  bool runtimeSatisfiesCore(const RuntimePlan& plan);
  Status reconcileCoreProcess(const Context& ctx, const RuntimePlan& plan);
  Status reconcileSystemProxy(const RuntimePlan& plan);
  void setRuntimeStateFromPlan(const RuntimePlan& plan);
  // EnsureCoreRunning with coreLifecycleMu_ held and the state given.
  Status ensureCoreRunningWithDesiredStateLocked(const Context& ctx, const DesiredState& d);
  // Records the user's core for `d` as running since `startedAt`.
  void markUserCoreRunning(const DesiredState& d, std::chrono::system_clock::time_point startedAt);
  // The readiness probe of a core just started; ends at once when it exits.
  Status waitCoreReadyLocked(const Context& ctx);
  // A core started at `startedAt` (zero: during its start) ended by itself:
  // soon after its start, the next automatic start waits longer.
  void noteCoreEnded(std::chrono::system_clock::time_point startedAt);
  // How long automatic starts must still wait; zero when they may start.
  std::chrono::milliseconds startRetryWait();
  Status ensureSystemProxyEnabled();
  Status ensureSystemProxyDisabled();
  void runStartupRestoreJob(const Context& ctx);
  void abortStartupRestore(std::string_view reason);
  // Runs `fn` as a background task whose context ends with the controller's
  // context or when the controller goes; false when none can start.
  bool goEngineTask(std::function<void(const Context&)> fn);

  // ---- node choices (selection.cc) ----
  Status validateProxySelection(const Context& ctx, const std::string& group,
                                const std::string& node, bool checkGlobal);
  Status selectGlobalProxyIfValid(const Context& ctx, const std::string& node);
  void applyStoredProxySelections(const Context& ctx, const std::string& profileID);
  // Marks the choice; a failed save is logged.
  void recordChoice(const std::string& profileID, const std::string& group,
                    const std::string& node);
  // The running profile, rebuilt and reloaded by the core without a restart
  // when it can be; else a restart for "subscription-update".
  Status reloadActiveConfigLive(const Context& ctx);

  // ---- restarts (restart.cc) ----
  Status guardDisruptiveAction(std::string_view reason);
  void queuePendingDisruptiveAction(std::string_view reason);
  void runPendingDisruptiveAction(const Context& ctx);

  static constexpr std::chrono::seconds kSysProxyTrust{30};
  SupervisorTimings timings_;
  LiveStreams* streams_ = nullptr;  // Options::Streams, or ownedStreams_
  std::unique_ptr<LiveStreams> ownedStreams_;
  std::unique_ptr<monitor::ConnectionMonitorManager> connections_;
  // Guarded by mu_.
  std::chrono::steady_clock::time_point lastSysProxyApply_{};
  int quickExits_ = 0;
  std::chrono::steady_clock::time_point retryNotBefore_{};
  // The deferred restart; pendingMu_ is taken alone.
  std::mutex pendingMu_;
  std::optional<PendingDisruptiveAction> pending_;
  // Lets the runner's exit report reach the controller only while it lives.
  struct ExitRelay {
    std::mutex mu;
    Controller* target = nullptr;
  };
  std::shared_ptr<ExitRelay> exitRelay_ = std::make_shared<ExitRelay>();
  // Background work of supervision; declared after what it uses.
  TaskGroup engineTasks_;
  // ---- delay-test core, helper readiness, schedules ----
  DelayCoreLease delayCoreLease(bool warmup);
  // Under delayCoreMu_: one user fewer; at none, with a delay core of ours and
  // no user's core, the delayed stop is (re)armed.
  void releaseDelayCore();
  Status startDelayCoreAndWaitReady(const Context& ctx, const std::string& profileID);
  // Records the outcome of `start` and wakes its waiters; false when the start
  // is no longer the current one (cancelled meanwhile).
  bool finishDelayCoreStart(const std::shared_ptr<DelayCoreStart>& start, const Status& result);
  // The delayed stop armed by releaseDelayCore as generation `gen`.
  void delayedDelayCoreStop(uint64_t gen);
  // For the complete shutdown, with coreLifecycleMu_ held: forgets every
  // borrower, cancels a start in progress (its starter and waiters fail with
  // kErrDelayTestCancelled) and the pending stop. True iff a delay core was
  // started or starting, so the caller stops the core process once more.
  bool cancelDelayCoreLocked();
  // Fills the empty members of helper_ from the engine parts and this process.
  void fillHelperDefaults();
  Status ensureHelperReadySlow(const std::string& reason);
  // One automatic delay test in the background (nothing before Bootstrap or
  // with autoDelayTest off).
  void runAutoDelayTestOnce(const std::string& reason);
  // The test itself, on a background task.
  void runAutoDelayTest(const Context& ctx, const std::string& reason);
  // A context for background work: ends with the controller's context or
  // when the controller goes; none before Bootstrap.
  std::optional<Context> backgroundContext();
  std::chrono::system_clock::time_point now() const;

  // The delay-test core, guarded by delayCoreMu_.
  int delayCoreRefs_ = 0;
  bool delayCoreStarted_ = false;
  bool delayCoreStarting_ = false;
  std::shared_ptr<DelayCoreStart> delayCoreReady_;  // the start in progress
  std::optional<Context> delayCoreStartCancel_;     // cancels it
  Timer delayCoreStopTimer_;                        // the pending delayed stop
  uint64_t delayCoreStopGen_ = 0;                   // of the stop that may act

  // The delay test manager and the controller's side of it.
  class DelayHostAdapter final : public monitor::DelayHost {
   public:
    explicit DelayHostAdapter(Controller& c) : c_(c) {}
    Result<std::function<void()>> EnsureDelayCore(const Context& ctx) override;
    bool IsAppUpdateDownloading() override;
    void SetAutoDelayRunning(bool running) override;
    // The network settings' test URL, trimmed.
    std::string TestURL() override;

   private:
    Controller& c_;
  };
  DelayHostAdapter delayHost_{*this};
  std::unique_ptr<monitor::DelayTestManager> delay_;
  // Creates the two above when the engine has a core API client.
  void newDelayManager();

  DelayCoreTimings delayTimings_;
  HelperReadiness helper_;
  AppUpdateCheckFunc checkAppUpdate_;
  // The application-update flow over the engine's checker (when Options gave
  // no CheckAppUpdate) and the named background jobs it runs in; the jobs use
  // the flow, so the task manager is declared after it and goes first.
  std::unique_ptr<downloads::AppUpdateFlow> appUpdates_;
  std::unique_ptr<tasks::Manager> tasks_;
  std::function<void(const Context&, const std::string&)> autoDelayTest_;
  SingleFlight<Status> helperFlight_;
  std::mutex autoTestMu_;                // guards autoTestQuit_ only
  std::optional<Context> autoTestQuit_;  // cancelled to end the current schedule
  std::shared_mutex networkMu_;          // guards the two flags below
  bool appUpdateDownloading_ = false;
  bool autoDelayRunning_ = false;
  // Schedules, background tests and the delayed stop of the delay-test core;
  // declared last so that it joins them before anything they use goes.
  TaskGroup delayTasks_;
};

}  // namespace ost::appcore
