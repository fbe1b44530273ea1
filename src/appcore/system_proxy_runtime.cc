/*
 * Gates each system-proxy operation on the atomic native flag, so any call made after MarkNative
 * never reaches the stored functions.
 */
#include "appcore/system_proxy_runtime.h"

#include "appcore/errors.h"

namespace ost::appcore {

// Each lambda keeps a reference to `proxy`, which therefore must outlive the runtime.
SystemProxyRuntime::SystemProxyRuntime(wininteg::SystemProxy& proxy)
    : SystemProxyRuntime([&proxy] { return proxy.GetSystemProxyState(); },
                         [&proxy](std::string_view host, int port, std::string_view bypass) {
                           return proxy.EnableSystemProxy(host, port, bypass);
                         },
                         [&proxy] { return proxy.DisableSystemProxy(); }) {}

Result<wininteg::SystemProxyState> SystemProxyRuntime::Get() {
  if (Native()) return Error(kErrNativeProxyOwnershipUnavailable);
  return read_();
}

Status SystemProxyRuntime::Enable(std::string_view host, int port, std::string_view bypass) {
  if (Native()) return Error(kErrNativeProxyOwnershipUnavailable);
  return enable_(host, port, bypass);
}

Status SystemProxyRuntime::Disable() {
  if (Native()) return {};
  return disable_();
}

}  // namespace ost::appcore
