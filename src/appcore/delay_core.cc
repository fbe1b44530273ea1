// The core lent to delay tests: the user's core when it runs, otherwise a bare
// core for the active profile (no TUN, no system proxy) that is shared by
// every test that borrows it and stopped a while after the last one gave it
// back. Also the small lifecycle operations other parts call.
//
// Locks: coreLifecycleMu_, then delayCoreMu_, then mu_. delayCoreMu_ is never
// held while a core starts, while readiness is polled or while a borrower
// waits for another start.
#include <mutex>

#include "appcore/controller.h"
#include "base/strings.h"
#include "runtime/runtime_settings.h"

namespace ost::appcore {
namespace {

constexpr std::string_view kDelayCoreStartFailed = "Не удалось запустить ядро для теста задержки";
constexpr std::string_view kNoActiveProfile =
    "Сначала выберите и примените конфигурацию в управлении подписками";

// Waits until `done` ends or `ctx` ends; the latter's error when it came first.
Status waitForStart(const Context& ctx, const Context& done) {
  const Context either = Context::WithCancel(ctx);
  const uint64_t id = done.OnCancel([either] { either.Cancel(); });
  either.Wait();
  done.RemoveOnCancel(id);
  either.Cancel();
  if (done.Done()) return {};
  return ctx.Err();
}

}  // namespace

Result<std::function<void()>> Controller::DelayHostAdapter::EnsureDelayCore(const Context& ctx) {
  auto lease = c_.EnsureDelayCore(ctx);
  if (!lease) return lease.error();
  return std::move(lease->release);
}

bool Controller::DelayHostAdapter::IsAppUpdateDownloading() { return c_.isAppUpdateDownloading(); }

void Controller::DelayHostAdapter::SetAutoDelayRunning(bool running) {
  c_.setAutoDelayRunning(running);
}

std::string Controller::DelayHostAdapter::TestURL() {
  return std::string(TrimSpace(runtime::GetNetworkConfig(c_.env_, c_.layout_).TestURL));
}

void Controller::newDelayManager() {
  if (parts_.API == nullptr) return;
  delay_ = std::make_unique<monitor::DelayTestManager>(*parts_.API, delayHost_, events_);
}

DelayCoreLease Controller::delayCoreLease(bool warmup) {
  auto once = std::make_shared<std::once_flag>();
  return DelayCoreLease{[this, once] { std::call_once(*once, [this] { releaseDelayCore(); }); },
                        warmup};
}

Result<DelayCoreLease> Controller::EnsureDelayCore(const Context& ctx) {
  std::unique_lock lock(delayCoreMu_);
  // A new borrower keeps the core: the pending stop is off.
  delayCoreStopTimer_.Stop();
  ++delayCoreStopGen_;

  // A start in progress is waited for before the core it launched is used: a
  // core that runs but does not answer yet serves no test.
  if (delayCoreStarting_ && delayCoreReady_) {
    const std::shared_ptr<DelayCoreStart> start = delayCoreReady_;
    lock.unlock();
    if (auto st = waitForStart(ctx, start->done); !st) return st.error();
    lock.lock();
    if (!start->result) return start->result.error();
    if (core_->IsRunning()) {
      ++delayCoreRefs_;
      return delayCoreLease(true);
    }
    return Error(std::string(kDelayCoreStartFailed));
  }
  if (core_->IsRunning()) {
    ++delayCoreRefs_;
    lock.unlock();
    return delayCoreLease(NeedsDelayWarmup());
  }
  const std::string profileID = behavior_->Get().activeConfig;
  if (profileID.empty()) return Error(std::string(kNoActiveProfile));

  const Context startCtx = Context::WithCancel(ctx);
  auto start = std::make_shared<DelayCoreStart>();
  delayCoreStarting_ = true;
  delayCoreReady_ = start;
  delayCoreStartCancel_ = startCtx;
  lock.unlock();

  const Status result = startDelayCoreAndWaitReady(startCtx, profileID);
  const bool current = finishDelayCoreStart(start, result);
  startCtx.Cancel();
  if (!current) {
    // Cancelled meanwhile (the complete shutdown): leave no core of ours behind.
    if (result && !IsUserRunning()) {
      StopCoreProcess();
      SyncState();
    }
    return Error(kErrDelayTestCancelled);
  }
  if (!result) return result.error();
  return delayCoreLease(true);
}

bool Controller::finishDelayCoreStart(const std::shared_ptr<DelayCoreStart>& start,
                                      const Status& result) {
  std::lock_guard lock(delayCoreMu_);
  if (delayCoreReady_ != start) return false;
  delayCoreStarting_ = false;
  delayCoreStartCancel_.reset();
  start->result = result;
  if (result) {
    // The starter's own reference, counted before any waiter wakes and adds
    // its own.
    delayCoreStarted_ = true;
    ++delayCoreRefs_;
    std::unique_lock state(mu_);
    coreStartedAt_ = now();
  }
  delayCoreReady_.reset();
  start->done.Cancel();
  return true;
}

Status Controller::startDelayCoreAndWaitReady(const Context& ctx, const std::string& profileID) {
  if (auto st = StartCoreOnly(ctx, profileID); !st) {
    return Errorf("Не удалось запустить ядро для теста задержки: %w", st.error());
  }
  const auto deadline = Context::Clock::now() + delayTimings_.readyTimeout;
  Status outcome;
  for (;;) {
    if (parts_.API != nullptr) {
      const Context probe = Context::WithTimeout(ctx, delayTimings_.readyRequest);
      auto data = parts_.API->GetInitialDataWithContext(probe);
      probe.Cancel();
      if (data) return {};
    }
    if (auto st = ctx.Err(); !st) {
      outcome = st;
      break;
    }
    const auto left = deadline - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) {
      outcome = Error("Таймаут запуска ядра для теста задержки");
      break;
    }
    if (ctx.WaitFor(std::min<Context::Clock::duration>(delayTimings_.readyPoll, left))) {
      outcome = ctx.Err();
      break;
    }
  }
  if (!IsUserRunning()) {
    StopCoreProcess();
    SyncState();
  }
  return outcome;
}

void Controller::releaseDelayCore() {
  std::lock_guard lock(delayCoreMu_);
  if (delayCoreRefs_ > 0) --delayCoreRefs_;
  if (delayCoreRefs_ > 0 || !delayCoreStarted_ || IsUserRunning()) return;
  const uint64_t gen = ++delayCoreStopGen_;
  delayCoreStopTimer_ = Timer::After(delayTasks_, delayTimings_.stopAfter,
                                     [this, gen](const Context&) { delayedDelayCoreStop(gen); });
}

void Controller::delayedDelayCoreStop(uint64_t gen) {
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    std::lock_guard lock(delayCoreMu_);
    // Borrowed again, replaced by a later stop, cancelled, or the user's core
    // took over: nothing to do.
    if (gen != delayCoreStopGen_ || delayCoreRefs_ >= 1 || !delayCoreStarted_ || IsUserRunning()) {
      return;
    }
    delayCoreStarted_ = false;
    // Held across the stop: a borrower arriving now finds no core and starts
    // a new one instead of taking a reference to this one as it goes.
    if (auto st = stopCoreProcessLocked(); !st) {
      logWarn("Не удалось остановить ядро теста задержки: %v", st.error());
    }
  }
  SyncState();
}

bool Controller::cancelDelayCoreLocked() {
  std::shared_ptr<DelayCoreStart> start;
  std::optional<Context> cancel;
  bool active = false;
  {
    std::lock_guard lock(delayCoreMu_);
    active = delayCoreStarted_ || delayCoreStarting_;
    start = std::move(delayCoreReady_);
    delayCoreReady_.reset();
    cancel = std::move(delayCoreStartCancel_);
    delayCoreStartCancel_.reset();
    delayCoreRefs_ = 0;
    delayCoreStarted_ = false;
    delayCoreStarting_ = false;
    if (start) start->result = Error(kErrDelayTestCancelled);
    delayCoreStopTimer_.Stop();
    ++delayCoreStopGen_;
  }
  if (cancel) cancel->Cancel();
  if (start) start->done.Cancel();
  return active;
}

bool Controller::NeedsDelayWarmup() {
  std::chrono::system_clock::time_point started;
  {
    std::shared_lock lock(mu_);
    started = coreStartedAt_;
  }
  if (started == std::chrono::system_clock::time_point{}) return false;
  return now() - started <= delayTimings_.warmup;
}

Status Controller::StartCoreOnly(const Context& ctx, const std::string& profileID) {
  if (NativeLite()) return Error(kErrNativeProxyOwnershipUnavailable);
  std::lock_guard lifecycle(coreLifecycleMu_);
  if (auto st = ctx.Err(); !st) return st;
  const std::string mode = behavior_->Get().activeMode;
  if (core_->IsRunning()) {
    // The user's core serves the tests as it runs.
    if (IsUserRunning()) return {};
    const CoreRuntimeState rs = runtimeState_.Get();
    if (rs.Running && rs.Purpose == kDelayTestPurpose && !rs.Tun && rs.ActiveConfig == profileID &&
        rs.Mode == mode) {
      return {};
    }
    // Some other core (another profile or mode): it goes before ours starts,
    // so that what runs is what the runtime state says.
    if (auto st = stopCoreProcessLocked(); !st) return st;
  }
  if (auto st = startCoreProcessLocked(ctx, profileID, mode, false); !st) return st;
  CoreRuntimeState rs;
  rs.Running = true;
  rs.PID = parts_.Runner != nullptr ? parts_.Runner->Pid() : 0;
  rs.Owner = "direct";
  rs.Purpose = std::string(kDelayTestPurpose);
  rs.ActiveConfig = profileID;
  rs.Mode = mode;
  rs.StartedAt = now();
  runtimeState_.Set(rs);
  return {};
}

void Controller::StopCoreProcess() {
  std::lock_guard lifecycle(coreLifecycleMu_);
  if (auto st = stopCoreProcessLocked(); !st) {
    logWarn("Не удалось остановить ядро: %v", st.error());
  }
}

}  // namespace ost::appcore
