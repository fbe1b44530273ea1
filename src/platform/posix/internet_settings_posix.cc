// POSIX has no system-wide Internet settings of this kind: the JSON stand-in
// in the temporary directory keeps the contract for code that runs here.
#include "platform/env.h"
#include "platform/internet_settings.h"

namespace ost::platform {

std::unique_ptr<InternetSettings> SystemInternetSettings() {
  return NewFileInternetSettings(JoinPath(Default().TempDir(), "ostrelune-internet-settings.json"));
}

}  // namespace ost::platform
