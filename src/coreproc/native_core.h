// The core process of native lite mode, where the controller never starts the
// core: nothing is ever running, the version is unknown, stopping does nothing.
#pragma once

#include <memory>

#include "coreproc/core_process.h"

namespace ost::coreproc {

// IsRunning is false, LocalVersion empty, Stop a no-op that succeeds.
std::unique_ptr<CoreProcess> NewNativeCoreProcess();

}  // namespace ost::coreproc
