// The controller's door to the Windows system proxy. In native lite mode the
// proxy belongs to the native front end: marked once at bootstrap, reading and
// enabling are refused with kErrNativeProxyOwnershipUnavailable and disabling
// does nothing, so the backend neither reads nor changes the user's settings.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "wininteg/system_proxy.h"

namespace ost::appcore {

class SystemProxyRuntime {
 public:
  using ReadFn = std::function<Result<wininteg::SystemProxyState>()>;
  using EnableFn = std::function<Status(std::string_view host, int port, std::string_view bypass)>;
  using DisableFn = std::function<Status()>;

  // The three operations are fixed here for the runtime's life.
  SystemProxyRuntime(ReadFn read, EnableFn enable, DisableFn disable)
      : read_(std::move(read)), enable_(std::move(enable)), disable_(std::move(disable)) {}
  // Over a SystemProxy that outlives the runtime.
  explicit SystemProxyRuntime(wininteg::SystemProxy& proxy);

  // Called once at bootstrap in native lite mode; safe from any thread.
  void MarkNative() { native_.store(true); }
  bool Native() const { return native_.load(); }

  Result<wininteg::SystemProxyState> Get();
  Status Enable(std::string_view host, int port, std::string_view bypass);
  Status Disable();

 private:
  std::atomic<bool> native_{false};
  ReadFn read_;
  EnableFn enable_;
  DisableFn disable_;
};

}  // namespace ost::appcore
