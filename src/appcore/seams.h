// What the controller needs from the subsystems that start and watch the core.
// In native lite mode the controller never starts the core, so the versions
// given here (NewNativeCoreProcess, NewNativeSupervisor) do exactly what that
// mode needs: nothing is ever running, and a shutdown only publishes the state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ost::appcore {

class Controller;

// The core process as the runner sees it.
class CoreProcess {
 public:
  virtual ~CoreProcess() = default;
  // True iff a core process is running.
  virtual bool IsRunning() const = 0;
  // The installed core's version; empty when unknown.
  virtual std::string LocalVersion(const Context& ctx) = 0;
  // Stops the core process; succeeds when none runs.
  virtual Status Stop() = 0;
};

// Reconciles the running core with the desired state.
class CoreSupervisor {
 public:
  virtual ~CoreSupervisor() = default;
  virtual void Start(const Context& ctx) = 0;
  // After Stop the loop starts no reconcile; ShutdownRuntime still works.
  virtual void Stop() = 0;
  // Stops everything (core, delay-test core) and publishes the state.
  virtual Status ShutdownRuntime(std::string_view reason) = 0;
  // Queues a reconcile; never blocks.
  virtual void RequestReconcile(std::string_view reason) = 0;
};

// No core is ever started: IsRunning is false, the version unknown, Stop a no-op.
std::unique_ptr<CoreProcess> NewNativeCoreProcess();

// The native lite supervisor: the desired state never asks for the core, so a
// reconcile and ShutdownRuntime only clear the controller's running state (there
// is no core or delay-test core to stop) and publish the state.
std::unique_ptr<CoreSupervisor> NewNativeSupervisor(Controller& c);

}  // namespace ost::appcore
