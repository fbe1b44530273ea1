// POSIX has no service manager of this kind: no service is ever installed, and
// every change fails.
#include "base/format.h"
#include "platform/service_control.h"

namespace ost::platform {
namespace {

// The single error behind every operation but QueryState; Create and QueryConfig wrap it in their
// documented prefixes, and the other calls return it bare.
Error Unsupported() { return Error("the service manager exists only on Windows"); }

// Keeps no state, and no call touches the system.
class NoServiceManager final : public ServiceManager {
 public:
  // Every name reads as not installed: a kErrServiceCannotOpen error wrapping
  // kErrServiceDoesNotExist, the identities callers branch on for a missing service, rather than a
  // generic failure.
  Result<ServiceState> QueryState(const std::string&) override {
    return ErrorfKind(kErrServiceCannotOpen, "open service failed: %w",
                      Error(kErrServiceDoesNotExist));
  }
  Status Create(const std::string&, const ServiceConfig&) override {
    return Errorf("create service failed: %w", Unsupported());
  }
  Result<ServiceConfig> QueryConfig(const std::string&) override {
    return Errorf("open existing service failed: %w", Unsupported());
  }
  Status ChangeConfig(const std::string&, const ServiceConfig&) override { return Unsupported(); }
  Status SetDescription(const std::string&, const std::string&) override { return Unsupported(); }
  Status Start(const std::string&) override { return Unsupported(); }
  Status Stop(const std::string&) override { return Unsupported(); }
  Status Delete(const std::string&) override { return Unsupported(); }
  Status SetRegistryValue(const std::string&, const std::string&, const std::string&) override {
    return Unsupported();
  }
  Status SetSecurity(const std::string&, const std::string&) override { return Unsupported(); }
};

}  // namespace

// A fresh, stateless manager on each call.
std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<NoServiceManager>();
}

}  // namespace ost::platform
