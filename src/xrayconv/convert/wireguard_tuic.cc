// The WireGuard and TUIC converters.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {

ProxyList convertWireGuard(Converter&, const xray::Outbound&, std::string_view) {
  return Error("the wireguard converter is not available in this build");
}
ProxyList convertTUIC(Converter&, const xray::Outbound&, std::string_view) {
  return Error("the tuic converter is not available in this build");
}

}  // namespace ost::xrayconv::convert
