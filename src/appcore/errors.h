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

}  // namespace ost::appcore
