/*
 * Adapts the controller into a CoreSupervisor whose Start and Stop do nothing. ShutdownRuntime
 * runs Controller::DisableAll under its own mutex, so shutdowns never overlap, and
 * RequestReconcile runs that same shutdown and drops its result.
 */
#include "appcore/native_supervisor.h"

#include <mutex>

#include "appcore/controller.h"

namespace ost::appcore {
namespace {

class NativeSupervisor final : public coreproc::CoreSupervisor {
 public:
  explicit NativeSupervisor(Controller& c) : c_(c) {}
  void Start(const Context&) override {}
  void Stop() override {}
  Status ShutdownRuntime(std::string_view) override {
    std::lock_guard lock(mu_);
    return c_.DisableAll();
  }
  void RequestReconcile(std::string_view reason) override { (void)ShutdownRuntime(reason); }

 private:
  Controller& c_;
  std::mutex mu_;  // held for the whole of every shutdown
};

}  // namespace

std::unique_ptr<coreproc::CoreSupervisor> NewNativeSupervisor(Controller& c) {
  return std::make_unique<NativeSupervisor>(c);
}

}  // namespace ost::appcore
