// What the controller needs from the subsystems that start and watch the core:
// the core process as the runner sees it, and the supervisor that reconciles
// the running core with the desired state. The controller receives both
// through its options, so a core runner at this level can implement them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ost::coreproc {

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
  // (Re)starts the loop under a context derived from `ctx`.
  virtual void Start(const Context& ctx) = 0;
  // After Stop the loop starts no reconcile; ShutdownRuntime still works.
  virtual void Stop() = 0;
  // Brings the running core in line with the desired state under the
  // supervisor's lock, now.
  virtual Status Reconcile(const Context& ctx, std::string_view reason) = 0;
  // Stops everything (core, delay-test core) under the supervisor's lock and
  // publishes the state.
  virtual Status ShutdownRuntime(std::string_view reason) = 0;
  // Queues a reconcile; never blocks.
  virtual void RequestReconcile(std::string_view reason) = 0;
};

}  // namespace ost::coreproc
