// The controller's primitives around the core process in the desktop mode:
// starting the core for a profile, stopping it, the desktop bootstrap steps,
// and switching off a system proxy only when it is ours.
#include "appcore/controller.h"

namespace ost::appcore {

// The marker of our system proxy is a few hundred bytes; anything larger is
// not ours.
constexpr int64_t kMaxMarkerBytes = 1 << 20;

Context Controller::rootContext() const {
  std::shared_lock lock(mu_);
  return ctx_.value_or(Context());
}

Status Controller::stopCoreProcessLocked() {
  Status st = core_->Stop();
  {
    std::unique_lock lock(mu_);
    userCoreRunning_ = false;
    coreStartedAt_ = {};
  }
  runtimeState_.Clear();
  return st;
}

Status Controller::startCoreProcessLocked(const Context& ctx, const std::string& profileID,
                                          const std::string& mode, bool tun) {
  if (NativeLite()) return Error(kErrNativeProxyOwnershipUnavailable);
  if (parts_.Runner == nullptr || parts_.Builder == nullptr) return Error(kErrCoreRunnerMissing);
  if (auto st = ctx.Err(); !st) return st;
  const AppBehavior b = behavior_->Get();
  if (auto st = parts_.Builder->BuildRuntimeConfig(profileID, mode, b.logLevel, tun); !st) {
    return st;
  }
  return parts_.Runner->Start(ctx, tun);
}

void Controller::syncStartupTaskFlag() {
  if (!parts_.ReadStartupTask) return;
  wininteg::StartupTaskInfo info;
  if (auto st = wininteg::CheckStartupTask(env_, parts_.ReadStartupTask, layout_.DataDir(), &info);
      !st) {
    if (events_ != nullptr) {
      events_->Emit("startup-task-check-warning", {json::Json(st.error().Text())});
    }
    return;
  }
  const bool enabled = info.Exists && info.Enabled;
  if (behavior_->Get().startupWithOS == enabled) return;
  if (auto st = behavior_->SetStartupWithOS(enabled); !st) {
    logWarn("не удалось сохранить флаг автозапуска: %v", st.error());
  }
}

Result<bool> Controller::systemProxyIsOurs() {
  if (parts_.SystemProxy == nullptr) return false;
  const std::string& markerPath = parts_.SystemProxy->MarkerPath();
  auto exists = env_.PathExists(markerPath);
  if (!exists) return exists.error();
  if (!*exists) return false;
  auto text = env_.ReadFile(markerPath, kMaxMarkerBytes);
  if (!text) return text.error();
  auto marker = wininteg::DecodeOwnedProxyState(*text);
  // A marker that does not read names no proxy: nothing proves it is ours.
  if (!marker) return false;
  auto state = systemProxy_->Get();
  if (!state) return state.error();
  if (!state->Enabled) return false;
  return wininteg::ServerIsOurs(state->Server, marker->host + ":" + std::to_string(marker->port));
}

Status Controller::disableOwnSystemProxy() {
  if (NativeLite()) return {};
  auto ours = systemProxyIsOurs();
  if (!ours) return ours.error();
  if (!*ours) return {};
  return systemProxy_->Disable();
}

void Controller::bootstrapDesktop(const Context& ctx, const BootstrapOptions& opts) {
  // A core the helper still runs from an earlier run is not ours to keep.
  parts_.Runner->StopLeftoverHelperCore();
  if (parts_.SystemProxy != nullptr) {
    auto changed = parts_.SystemProxy->RecoverAfterUncleanExit();
    if (!changed) {
      logWarn("не удалось восстановить системный прокси после прошлого запуска: %v",
              changed.error());
    } else if (*changed) {
      logInfo("системный прокси, оставшийся от прошлого запуска, отключён");
    }
  }
  syncStartupTaskFlag();
  supervisor_->Start(ctx);
  (void)opts;
  (void)saveDesiredAllOff();
  SyncState();
  RefreshAutoDelayTest({.Immediate = true, .Reason = "startup"});
  RefreshAppAutoUpdate();
}

}  // namespace ost::appcore
