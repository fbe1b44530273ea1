// The steps every protocol converter shares: the common head, the UDP flag, the
// mux.cool note, the dialer options and the endpoint rule.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {

ost::Status base(yamlx::Map&, std::string_view, std::string_view, std::string_view, int64_t) {
  return Error("the common head is not available in this build");
}
void udpFlag(const Converter&, yamlx::Map&) {}
void applyMux(Converter&, yamlx::Map&, const xray::Outbound&, bool) {}
void applyDialer(Converter&, yamlx::Map&, const xray::Outbound&) {}
ost::Result<HostPort> splitEndpoint(std::string_view) {
  return Error("the endpoint rule is not available in this build");
}

}  // namespace ost::xrayconv::convert
