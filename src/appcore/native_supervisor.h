// The supervisor of native lite mode. The desired state never asks for the
// core there, so a reconcile and ShutdownRuntime only run the controller's
// complete shutdown (no core or delay-test core was started; the running state
// is cleared and the state published). The loop has nothing to watch.
#pragma once

#include <memory>

#include "coreproc/core_process.h"

namespace ost::appcore {

class Controller;

// `c` must outlive the supervisor.
std::unique_ptr<coreproc::CoreSupervisor> NewNativeSupervisor(Controller& c);

}  // namespace ost::appcore
