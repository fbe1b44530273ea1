// The controller's side of supervision: a reconcile and its plan, the start
// of the core with its readiness probe, the system proxy steps, the complete
// shutdown and the restore after a start at logon.
#include <algorithm>

#include "appcore/controller.h"
#include "base/format.h"

namespace ost::appcore {
namespace {

// runtimeSatisfiesCore requires this purpose, so a core recorded with any other purpose never
// satisfies a user plan.
constexpr std::string_view kUserPurpose = "user";

// The core is needed for any of the three switches, since the system proxy and TUN both run
// through it.
bool anySwitch(const DesiredState& d) { return d.coreRunning || d.systemProxy || d.tun; }

// Reasons of reconciles nobody asked for right now: they wait out the retry
// delay after a core that ended soon after its start.
bool automaticReason(std::string_view reason) {
  return reason == "watchdog" || reason == "core-exited" || reason == "startup-restore";
}

}  // namespace

// When the desired state names no profile, both profile and mode come from the saved behaviour. If
// that is empty too, the result still has no profile, and the start later refuses it with
// kErrNoActiveConfig.
DesiredState Controller::completedDesired() {
  DesiredState d = desired_->Get();
  if (d.activeConfig.empty()) {
    const AppBehavior b = behavior_->Get();
    d.activeConfig = b.activeConfig;
    d.mode = b.activeMode;
  }
  return d;
}

void Controller::emitNotifyError(const std::string& message) {
  if (events_ != nullptr) events_->Emit("notify-error", {json::Json(message)});
}

// ---- reconcile ----

Status Controller::SetDesiredSwitches(const Context& ctx, bool coreRunning, bool systemProxy,
                                      bool tun, std::string_view reason) {
  // In native lite mode any switch turned on is refused before anything is stored; all three off
  // is stored and reconciled as usual.
  if (NativeLite() && (coreRunning || systemProxy || tun)) {
    return Error(kErrNativeProxyOwnershipUnavailable);
  }
  if (auto st = desired_->SetSwitches(coreRunning, systemProxy, tun); !st) return st;
  return supervisor_->Reconcile(ctx, reason);
}

Status Controller::reconcileLocked(const Context& ctx, std::string_view reason) {
  DesiredState d = desired_->Get();
  // The stored switches are checked before the profile is filled in, so native lite refuses even
  // when no profile exists.
  if (NativeLite() && anySwitch(d)) return Error(kErrNativeProxyOwnershipUnavailable);
  d = completedDesired();
  // For TUN, the Wintun asset is checked before any plan is made. A failure notifies the user,
  // publishes the state and returns kErrWintunMissing, which the start-up restore treats as final.
  if (d.tun && parts_.Assets != nullptr) {
    if (auto st =
            parts_.Assets->EnsureReady(ctx, downloads::RequireTun, downloads::RepairMode::kInvalid);
        !st) {
      emitNotifyError("Wintun недоступен: " + st.error().Text());
      SyncState();
      return Error(kErrWintunMissing);
    }
  }
  const RuntimePlan plan = buildRuntimePlan(d, reason);
  // With every switch off, the complete shutdown takes the place of the plan.
  if (!plan.NeedCore) return DisableAll();
  // The core is handled before the system proxy. Each failure is notified and the state published,
  // and the recorded flags change only after both steps succeed.
  if (auto st = reconcileCoreProcess(ctx, plan); !st) {
    emitNotifyError(st.error().Text());
    SyncState();
    return st;
  }
  if (auto st = reconcileSystemProxy(plan); !st) {
    emitNotifyError(st.error().Text());
    SyncState();
    return st;
  }
  setRuntimeStateFromPlan(plan);
  SyncState();
  return {};
}

RuntimePlan Controller::buildRuntimePlan(const DesiredState& d, std::string_view reason) {
  RuntimePlan p;
  p.NeedCore = anySwitch(d);
  p.NeedTun = d.tun;
  p.NeedSysProxy = d.systemProxy;
  p.ActiveConfig = d.activeConfig;
  p.Mode = d.mode;
  p.Reason = std::string(reason);
  // A restart is needed when the core that runs for the user was started for
  // another profile or TUN switch than wanted now.
  const CoreRuntimeState rs = runtimeState_.Get();
  // Example: the user core runs profile A without TUN, and A with TUN is now wanted, so Tun
  // differs and a restart is planned. A change of mode alone leaves this false and is handled by
  // EnsureCoreRunning.
  p.RestartRequired =
      IsUserRunning() && rs.Running && (rs.Tun != d.tun || rs.ActiveConfig != d.activeConfig);
  return p;
}

// A live process alone is not enough; the recorded state must be a user start with the same TUN
// switch, profile and mode.
bool Controller::runtimeSatisfiesCore(const RuntimePlan& plan) {
  if (!core_->IsRunning()) return false;
  const CoreRuntimeState rs = runtimeState_.Get();
  return rs.Running && rs.Purpose == kUserPurpose && rs.Tun == plan.NeedTun &&
         rs.ActiveConfig == plan.ActiveConfig && rs.Mode == plan.Mode;
}

Status Controller::reconcileCoreProcess(const Context& ctx, const RuntimePlan& plan) {
  if (runtimeSatisfiesCore(plan)) return {};
  // Only the watchdog, core-exit and start-up restore reasons wait out the back-off, while any
  // other reason starts at once. Example: 1500 ms left is reported as 2 s after rounding up.
  if (automaticReason(plan.Reason)) {
    const auto wait = startRetryWait();
    if (wait.count() > 0) {
      return Errorf("ядро завершилось вскоре после запуска; следующая попытка через %d с",
                    std::chrono::ceil<std::chrono::seconds>(wait).count());
    }
  }
  if (plan.RestartRequired) {
    if (auto st = RestartCoreWithReason(ctx, plan.Reason); !st) {
      return Errorf("restart core failed: %w", st.error());
    }
    return {};
  }
  return EnsureCoreRunning(ctx);
}

Status Controller::reconcileSystemProxy(const RuntimePlan& plan) {
  return plan.NeedSysProxy ? ensureSystemProxyEnabled() : ensureSystemProxyDisabled();
}

// Stores the plan's TUN and core flags, and copies the system-proxy flag into the runtime state
// only when it differs from the recorded one.
void Controller::setRuntimeStateFromPlan(const RuntimePlan& plan) {
  bool sysProxy;
  {
    std::unique_lock lock(mu_);
    tunActive_ = plan.NeedTun;
    userCoreRunning_ = plan.NeedCore;
    sysProxy = sysProxyActive_;
  }
  CoreRuntimeState rs = runtimeState_.Get();
  if (rs.Running && rs.SystemProxy != sysProxy) {
    rs.SystemProxy = sysProxy;
    runtimeState_.Set(rs);
  }
}

// ---- starting the core ----

Status Controller::EnsureCoreRunning(const Context& ctx) {
  // The lifecycle mutex serialises this start with the stops and with DisableAll.
  std::lock_guard lifecycle(coreLifecycleMu_);
  return ensureCoreRunningWithDesiredStateLocked(ctx, completedDesired());
}

Status Controller::ensureCoreRunningWithDesiredStateLocked(const Context& ctx,
                                                           const DesiredState& d) {
  if (NativeLite()) return Error(kErrNativeProxyOwnershipUnavailable);
  RuntimePlan want;
  want.NeedCore = true;
  want.NeedTun = d.tun;
  want.ActiveConfig = d.activeConfig;
  want.Mode = d.mode;
  if (runtimeSatisfiesCore(want)) return {};
  // Tested after the satisfied case, so a controller without a runner fails only when a start is
  // really needed.
  if (parts_.Runner == nullptr || parts_.API == nullptr) return Error(kErrCoreRunnerMissing);

  if (parts_.Assets != nullptr) {
    downloads::RuntimeAssetStatus status;
    if (auto st = parts_.Assets->EnsureReady(
            ctx, d.tun ? downloads::RequireTun : downloads::RequireCoreOnly,
            downloads::RepairMode::kInvalid, &status);
        !st) {
      // Each asset that is not ready and has an error is logged with its path before the combined
      // error is returned.
      for (const auto& [key, h] : status.Assets) {
        if (!h.Ready && !h.Error.empty()) {
          logWarn("Рабочий компонент недоступен: %s path=%s error=%s", key, h.Path, h.Error);
        }
      }
      return Errorf("Рабочий компонент недоступен: %w", st.error());
    }
  }
  // Checked after the assets, so a missing asset is reported even when no profile is set.
  if (d.activeConfig.empty()) return Error(kErrNoActiveConfig);
  if (d.tun) {
    if (auto st = EnsureHelperReady("tun-start"); !st) return st;
  }

  if (core_->IsRunning()) {
    // A core runs that is not the one wanted (a delay-test core, another mode
    // or profile). The delay-test core of the same profile and mode without
    // TUN is the wanted one already; any other goes before the new start, so
    // that the recorded plan is always the running core's.
    const CoreRuntimeState rs = runtimeState_.Get();
    if (rs.Running && !rs.Tun && !d.tun && rs.ActiveConfig == d.activeConfig && rs.Mode == d.mode) {
      markUserCoreRunning(d, rs.StartedAt);
      SyncState();
      return {};
    }
    if (auto st = stopCoreProcessLocked(); !st) return st;
  }

  // A failure to prepare the geo databases is only logged, and the start goes on.
  if (parts_.Geo != nullptr) {
    const AppBehavior b = behavior_->Get();
    if (auto st = parts_.Geo->EnsureRuntimeAssets(
            ctx, downloads::GeoLinks{b.geoIpLink, b.geoSiteLink, b.mmdbLink, b.asnLink});
        !st) {
      logWarn("Не удалось подготовить рабочие ресурсы: %v", st.error());
    }
  }
  if (auto st = startCoreProcessLocked(ctx, d.activeConfig, d.mode, d.tun); !st) return st;
  // A core that never becomes ready is stopped, so no core is left running without a recorded
  // state.
  if (auto st = waitCoreReadyLocked(ctx); !st) {
    (void)stopCoreProcessLocked();
    return st;
  }
  markUserCoreRunning(d, std::chrono::system_clock::now());
  SyncState();

  const std::string profileID = d.activeConfig;
  // After the start, a background task bounded by replayTimeout replays the stored proxy
  // selections for this profile and syncs the proxy state once; the profile ID is copied for the
  // task.
  goEngineTask([this, profileID](const Context& taskCtx) {
    Context replayCtx = Context::WithTimeout(taskCtx, timings_.replayTimeout);
    applyStoredProxySelections(replayCtx, profileID);
    if (streams_ != nullptr) streams_->SyncOnce(replayCtx);
    replayCtx.Cancel();
  });
  return {};
}

void Controller::markUserCoreRunning(const DesiredState& d,
                                     std::chrono::system_clock::time_point startedAt) {
  bool sysProxy;
  {
    std::unique_lock lock(mu_);
    userCoreRunning_ = true;
    tunActive_ = d.tun;
    coreStartedAt_ = startedAt;
    sysProxy = sysProxyActive_;
  }
  CoreRuntimeState rs;
  rs.Running = true;
  rs.PID = parts_.Runner != nullptr ? parts_.Runner->Pid() : 0;
  rs.Owner = d.tun ? "helper" : "direct";
  rs.Purpose = std::string(kUserPurpose);
  rs.Tun = d.tun;
  rs.SystemProxy = sysProxy;
  rs.ActiveConfig = d.activeConfig;
  rs.Mode = d.mode;
  rs.StartedAt = startedAt;
  runtimeState_.Set(rs);
}

// Each round checks cancellation, then checks whether the process has exited, then pings the API.
// Between pings it waits on the exit signal, so a crash is noticed within one interval. After
// probeAttempts failed pings, the last ping error is classified into the message.
Status Controller::waitCoreReadyLocked(const Context& ctx) {
  const std::shared_future<void> exited = parts_.Runner->ExitSignal();
  auto crashed = [&] {
    // An empty start time is passed, so a crash during the readiness probe always counts as a
    // quick exit.
    noteCoreEnded({});
    return Errorf("Не удалось запустить ядро: %s", coreproc::kCoreCrashedMessage);
  };
  std::optional<Error> last;
  for (int i = 0; i < timings_.probeAttempts; ++i) {
    if (auto st = ctx.Err(); !st) return st;
    if (exited.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return crashed();
    Status probe = parts_.API->PingAPIWithContext(ctx);
    if (probe) return {};
    last = probe.error();
    if (exited.wait_for(timings_.probeInterval) == std::future_status::ready) return crashed();
  }
  if (auto st = ctx.Err(); !st) return st;
  return Errorf("Не удалось запустить ядро: %s", classifyProbeError(last ? &*last : nullptr));
}

void Controller::noteCoreEnded(std::chrono::system_clock::time_point startedAt) {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  // A core that stayed up for at least staysUp resets the back-off, while an empty start time
  // always counts as a quick exit.
  if (startedAt != std::chrono::system_clock::time_point{} && now - startedAt >= timings_.staysUp) {
    quickExits_ = 0;
    retryNotBefore_ = {};
    return;
  }
  ++quickExits_;
  auto wait = timings_.retryBase;
  // The wait doubles for each earlier quick exit and is then capped. With retryBase 2 s and
  // retryMax 30 s, exits one to five wait 2, 4, 8, 16 and 30 s.
  for (int i = 1; i < quickExits_ && wait < timings_.retryMax; ++i) wait *= 2;
  wait = std::min(wait, timings_.retryMax);
  retryNotBefore_ = std::chrono::steady_clock::now() + wait;
}

std::chrono::milliseconds Controller::startRetryWait() {
  std::shared_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Returns zero when no back-off is pending, which includes the default time point left after a
  // reset.
  if (retryNotBefore_ <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(retryNotBefore_ - now);
}

// ---- system proxy ----

Status Controller::ensureSystemProxyEnabled() {
  if (NativeLite()) return Error(kErrNativeProxyOwnershipUnavailable);
  if (parts_.Builder == nullptr) return Error(kErrSystemProxyMissing);
  const int port = parts_.Builder->GetProxyPort();
  const std::string expected = "127.0.0.1:" + std::to_string(port);
  auto state = systemProxy_->Get();
  // Nothing is written while Windows already reports an enabled proxy of ours. A failed read
  // counts as not ours and leads to a new write unless the trust window applies.
  if (!(state && state->Enabled && wininteg::ServerIsOurs(state->Server, expected))) {
    {
      std::unique_lock lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // A setting made moments ago is trusted while Windows catches up.
      if (sysProxyActive_ && now - lastSysProxyApply_ < kSysProxyTrust) return {};
      lastSysProxyApply_ = now;
    }
    if (auto st = systemProxy_->Enable("127.0.0.1", port, wininteg::kDefaultProxyBypass); !st) {
      emitNotifyError("Не удалось установить системный прокси Windows: " + st.error().Text());
      std::unique_lock lock(mu_);
      // A failed write clears the flag, so the trust window cannot cover a setting that was never
      // made.
      sysProxyActive_ = false;
      return st;
    }
  }
  std::unique_lock lock(mu_);
  sysProxyActive_ = true;
  return {};
}

Status Controller::ensureSystemProxyDisabled() {
  if (NativeLite() || parts_.SystemProxy == nullptr) return {};
  // Only a proxy of ours is switched off; without our marker nothing of ours
  // is set and the user's setting is not even read.
  auto ours = systemProxyIsOurs();
  if (!ours) {
    return Errorf("Не удалось прочитать состояние системного прокси Windows: %w", ours.error());
  }
  if (*ours) {
    if (auto st = systemProxy_->Disable(); !st) {
      return Errorf("Не удалось отключить системный прокси Windows: %w", st.error());
    }
  }
  std::unique_lock lock(mu_);
  sysProxyActive_ = false;
  return {};
}

// ---- the complete shutdown ----

Status Controller::DisableAll() {
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    // A failed core stop ends the shutdown before the proxy or the flags are touched, while a
    // failed proxy disable is only logged and notified.
    if (auto st = stopCoreProcessLocked(); !st) return st;
    if (auto st = disableOwnSystemProxy(); !st) {
      logError("Не удалось отключить системный прокси Windows: %v", st.error());
      emitNotifyError("Не удалось отключить системный прокси Windows: " + st.error().Text());
    }
    {
      std::unique_lock lock(mu_);
      sysProxyActive_ = tunActive_ = userCoreRunning_ = false;
      coreStartedAt_ = {};
    }
    // The delay-test core: a start in progress is cancelled (its starter and
    // waiters fail), its borrowers are forgotten, its pending stop is off.
    if (cancelDelayCoreLocked()) (void)core_->Stop();
  }
  // The state is published only after the lifecycle mutex has been released.
  SyncState();
  return {};
}

// ---- the restore after a start at logon ----

void Controller::runStartupRestoreJob(const Context& ctx) {
  int attempt = 0;
  // Each attempt first waits its own delay from restoreWaits, and a cancelled context ends the job
  // without any notice.
  for (const auto wait : timings_.restoreWaits) {
    ++attempt;
    if (ctx.WaitFor(wait)) return;
    const DesiredState d = desired_->Get();
    // If the user turned every switch off meanwhile, the job ends without notice.
    if (!anySwitch(d)) return;
    // A TUN restore gets its own timeout, separate from the ordinary reconcile timeout.
    Context attemptCtx =
        Context::WithTimeout(ctx, d.tun ? timings_.tunRestoreTimeout : timings_.reconcileTimeout);
    Status st = supervisor_->Reconcile(attemptCtx, "startup-restore");
    attemptCtx.Cancel();
    if (st) {
      logInfo("Восстановление запуска успешно (attempt %d)", attempt);
      return;
    }
    if (ctx.Done()) return;
    struct Abort {
      const ErrorKind* kind;
      const char* message;
      const char* reason;
    };
    static constexpr Abort kAborts[] = {
        {&kErrNoActiveConfig, "Восстановление запуска не удалось: конфигурация ещё не добавлена",
         "нет активной конфигурации"},
        {&kErrHelperInstallRequired,
         "Для восстановления запуска TUN требуется инициализация фоновой службы",
         "служба helper не установлена"},
        {&kErrHelperRepairRequired,
         "Не удалось запустить фоновую службу для TUN — включите VPN вручную (потребуются права "
         "администратора)",
         "служба helper недоступна"},
        {&kErrWintunMissing, "Восстановление запуска TUN не удалось: отсутствует драйвер Wintun",
         "нет драйвера Wintun"},
    };
    // Errors that a later attempt cannot cure stop the job at once with their own message; any
    // other error is logged and the next wait begins.
    for (const Abort& a : kAborts) {
      if (st.error().Is(*a.kind)) {
        emitNotifyError(a.message);
        abortStartupRestore(a.reason);
        return;
      }
    }
    logWarn("Восстановление запуска не удалось attempt=%d: %v", attempt, st.error());
  }
  // Reached only when every wait in restoreWaits has passed without a successful reconcile.
  emitNotifyError("Не удалось восстановить VPN после запуска системы — включите вручную");
  abortStartupRestore("исчерпаны попытки");
}

// Shuts the runtime down, stores all switches off and clears the running state, so the interface
// shows off instead of a stale on. A failure to store the switches is only logged.
void Controller::abortStartupRestore(std::string_view reason) {
  (void)supervisor_->ShutdownRuntime("startup-restore-abort");
  if (auto st = desired_->SetSwitches(false, false, false); !st) {
    logWarn("не удалось сохранить желаемое состояние: %v", st.error());
  }
  clearRunningState();
  SyncState();
  logWarn(
      "Восстановление запуска прервано (%s) — состояние сброшено, интерфейс покажет «выключено»",
      reason);
}

}  // namespace ost::appcore
