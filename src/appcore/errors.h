// The controller's named errors; callers test them by identity.
#pragma once

#include "base/error.h"

namespace ost::appcore {

inline constexpr ErrorKind kErrNoActiveConfig{"no active config selected"};
inline constexpr ErrorKind kErrHelperInstallRequired{"helper_install_required"};
inline constexpr ErrorKind kErrHelperRepairRequired{"helper_repair_required"};
inline constexpr ErrorKind kErrWintunMissing{"wintun_missing"};
// The fixed refusal of every step that would start the core for the user or
// touch the system proxy in native lite mode.
inline constexpr ErrorKind kErrNativeProxyOwnershipUnavailable{"system_proxy_ownership_not_ready"};
inline constexpr ErrorKind kErrDelayTestBusy{"DELAY_TEST_BUSY"};
// Reading or setting the system proxy in a controller that was given none.
inline constexpr ErrorKind kErrSystemProxyMissing{"системный прокси недоступен"};
// A step that starts the core in a controller that was given no core runner.
inline constexpr ErrorKind kErrCoreRunnerMissing{"ядро недоступно: нет средства его запуска"};

}  // namespace ost::appcore
