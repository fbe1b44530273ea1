// Readiness of the privileged helper service that TUN mode needs: a ping on
// its pipe, else (unprivileged) a start of the installed service, else
// (elevated) a repair for the current user. Concurrent checks are merged.
#include "appcore/controller.h"
#include "platform/device_facts.h"
#include "platform/env.h"

namespace ost::appcore {

void Controller::fillHelperDefaults() {
  if (!helper_.elevated) helper_.elevated = platform::ProcessElevated;
  if (!helper_.currentUserSID) {
    helper_.currentUserSID = [this] { return wininteg::CurrentUserSID(env_); };
  }
}

Status Controller::EnsureHelperReady(std::string_view reason) {
  const std::string why(reason);
  return helperFlight_.Do(std::string(kHelperReadyKey),
                          [this, &why] { return ensureHelperReadySlow(why); });
}

Status Controller::ensureHelperReadySlow(const std::string& reason) {
  const HelperReadiness& h = helper_;
  if (!h.ping || !h.elevated || h.service == nullptr || !h.currentUserSID) {
    return Error("служба helper недоступна в этой сборке", kErrHelperRepairRequired);
  }
  if (h.ping()) return {};

  if (!h.elevated()) {
    const wininteg::HelperStatusData st = h.service->CheckHelperService();
    if (st.Reachable) return {};  // it came up between the two pings
    if (!st.Installed) {
      if (!st.Error.empty()) {
        logWarn("Не удалось достоверно проверить службу helper: %s", st.Error);
        return Error(kErrHelperRepairRequired);
      }
      return Error(kErrHelperInstallRequired);
    }
    if (!st.Running) {
      if (auto started = h.service->StartHelperService(std::string(wininteg::kHelperServiceName));
          !started) {
        logWarn("Не удалось запустить службу helper без прав администратора: %v", started.error());
        return Error(kErrHelperRepairRequired);
      }
      if (auto ready = h.service->WaitForHelperReady(10, std::chrono::milliseconds(300)); !ready) {
        logWarn("Служба helper запущена, но не отвечает: %v", ready.error());
        return Error(kErrHelperRepairRequired);
      }
      logInfo("Служба helper запущена без прав администратора (reason: %s)", reason);
      return {};
    }
    // Installed and running, yet the pipe does not answer.
    return Error(kErrHelperRepairRequired);
  }

  auto sid = h.currentUserSID();
  if (!sid) return Errorf("Не удалось получить SID текущего пользователя: %w", sid.error());
  const std::string exe = platform::JoinPath(layout_.AppDir(), kHelperExeName);
  if (auto st = h.service->RecoverHelperServiceForUser(exe, *sid); !st) {
    return Errorf("Не удалось восстановить фоновую службу: %w", st.error());
  }
  logInfo("Служба helper восстановлена и готова (reason: %s)", reason);
  return {};
}

}  // namespace ost::appcore
