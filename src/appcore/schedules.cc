// The controller's schedules: automatic delay tests (a first test soon after a
// trigger, then one every interval) and the automatic application update check.
#include <algorithm>

#include "appcore/controller.h"

namespace ost::appcore {

// Gives the number of schedule seconds before the first test for a trigger; unknown reasons get 5.
// RefreshAutoDelayTest multiplies it by scheduleSecond, so "startup" with a 5 ms second waits 35
// ms.
int autoDelayFirstWaitSeconds(std::string_view reason) {
  if (reason == "enabled") return 3;
  if (reason == "restore") return 15;
  if (reason == "startup") return 7;
  return 5;
}

// Returns false whenever automatic updates are off. Any method other than "scheduled", or a
// lastUpdateCheck of 0 (never checked), makes the check due at once. Otherwise the interval counts
// in days, clamped to at least 1 and at most INT64_MAX / 86400 so that days * kDay cannot
// overflow. A negative elapsed time (a last check in the future) also counts as due. Example:
// interval 3, last check 72 h ago gives 259200 >= 259200, so it is due.
bool appUpdateCheckDue(bool autoUpdate, std::string_view updateMethod, int64_t updateInterval,
                       int64_t lastUpdateCheck, int64_t nowUnixSeconds) {
  if (!autoUpdate) return false;
  if (updateMethod != "scheduled" || lastUpdateCheck == 0) return true;
  constexpr int64_t kDay = 86400;
  const int64_t days = std::clamp<int64_t>(updateInterval, 1, INT64_MAX / kDay);
  const int64_t elapsed = nowUnixSeconds - lastUpdateCheck;
  return elapsed < 0 || elapsed >= days * kDay;
}

// Uses the injected clock when one is set, so RefreshAppAutoUpdate can be driven at a fixed time.
std::chrono::system_clock::time_point Controller::now() const {
  return delayTimings_.now ? delayTimings_.now() : std::chrono::system_clock::now();
}

// Yields nullopt until the controller holds a context. The child context ends with either the
// controller's context or the delayTasks_ group. Its own OnCancel hook removes the group
// registration, so finished children do not stay registered on the group.
std::optional<Context> Controller::backgroundContext() {
  std::optional<Context> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return std::nullopt;
  // Ends with the controller's context or when the controller is destroyed.
  Context c = Context::WithCancel(*ctx);
  const Context& group = delayTasks_.Ctx();
  const uint64_t id = group.OnCancel([c] { c.Cancel(); });
  (void)c.OnCancel([group, id] { group.RemoveOnCancel(id); });
  return c;
}

// Holding autoTestMu_, this cancels the previous schedule's quit context first, so a refresh
// replaces the old schedule rather than adding to it. With automatic tests off, only that cancel
// happens. Both tasks below wait on quit, so the next refresh ends them.
void Controller::RefreshAutoDelayTest(const AutoDelayRefreshOptions& opts) {
  std::lock_guard lock(autoTestMu_);
  if (autoTestQuit_) autoTestQuit_->Cancel();
  autoTestQuit_.reset();
  const AppBehavior b = behavior_->Get();
  if (!b.autoDelayTest) return;
  const Context quit = Context::WithCancel(delayTasks_.Ctx());
  autoTestQuit_ = quit;

  if (opts.Immediate) {
    const auto wait = delayTimings_.scheduleSecond * autoDelayFirstWaitSeconds(opts.Reason);
    delayTasks_.Go([this, quit, wait, reason = opts.Reason](const Context&) {
      // The test runs only if the wait ran out without quit being cancelled.
      if (!quit.WaitFor(wait)) runAutoDelayTestOnce(reason);
    });
  }
  // An interval below 1 falls back to 60 minutes. For example, an interval of 1 with a
  // scheduleMinute of 60 ms fires every 60 ms.
  const int64_t minutes = b.autoDelayTestInterval < 1 ? 60 : b.autoDelayTestInterval;
  const auto interval = delayTimings_.scheduleMinute * minutes;
  delayTasks_.Go([this, quit, interval](const Context&) {
    while (!quit.WaitFor(interval)) runAutoDelayTestOnce("scheduled");
  });
}

// Checks the setting again when the test fires. With no background context (before Bootstrap),
// nothing runs. The test runs on its own task with a fresh context, which is cancelled once the
// test returns.
void Controller::runAutoDelayTestOnce(const std::string& reason) {
  if (!behavior_->Get().autoDelayTest) return;
  std::optional<Context> ctx = backgroundContext();
  if (!ctx) return;
  logInfo("Triggering auto delay test, reason: %s", reason);
  delayTasks_.Go([this, c = *ctx, reason](const Context&) {
    runAutoDelayTest(c, reason);
    c.Cancel();
  });
}

// An injected test hook takes precedence over the delay service; with neither present, only a
// warning is logged.
void Controller::runAutoDelayTest(const Context& ctx, const std::string& reason) {
  if (autoDelayTest_) {
    autoDelayTest_(ctx, reason);
    return;
  }
  if (delay_) {
    delay_->TestAllProxiesAuto(ctx, reason);
    return;
  }
  logWarn("Автоматический тест задержки недоступен в этой сборке (reason: %s)", reason);
}

// The check time is saved before the checker runs, and a failed save is ignored. The checker is
// called with manual set to false.
void Controller::RefreshAppAutoUpdate() {
  std::optional<Context> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  // Without a checker no check could run, so none is recorded either.
  if (!ctx || !checkAppUpdate_) return;
  const AppBehavior b = behavior_->Get();
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  if (!appUpdateCheckDue(b.autoUpdate, b.updateMethod, b.updateInterval, b.lastUpdateCheck,
                         nowSeconds)) {
    return;
  }
  (void)behavior_->SetLastUpdateCheck(nowSeconds);
  checkAppUpdate_(*ctx, version_, false);
}

// Prefers the proxy while the system proxy or TUN is active. A proxy URL on the loopback address
// at the builder's port is set only while the core runs.
downloads::DownloadStrategy Controller::getDynamicStrategy() {
  downloads::DownloadStrategy s;
  {
    std::shared_lock lock(mu_);
    s.PreferProxy = sysProxyActive_ || tunActive_;
  }
  if (core_->IsRunning() && parts_.Builder != nullptr) {
    s.ProxyURL = "http://127.0.0.1:" + std::to_string(parts_.Builder->GetProxyPort());
  }
  return s;
}

// These flags are read under a shared lock on networkMu_ and written under an exclusive one.
bool Controller::isAppUpdateDownloading() {
  std::shared_lock lock(networkMu_);
  return appUpdateDownloading_;
}

void Controller::setAppUpdateDownloading(bool downloading) {
  std::unique_lock lock(networkMu_);
  appUpdateDownloading_ = downloading;
}

void Controller::setAutoDelayRunning(bool running) {
  std::unique_lock lock(networkMu_);
  autoDelayRunning_ = running;
}

bool Controller::autoDelayRunning() {
  std::shared_lock lock(networkMu_);
  return autoDelayRunning_;
}

}  // namespace ost::appcore
