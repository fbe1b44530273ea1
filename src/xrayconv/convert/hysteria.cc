// The Hysteria and Hysteria2 converters.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {

ProxyList convertHysteria(Converter&, const xray::Outbound&, std::string_view) {
  return Error("the hysteria converter is not available in this build");
}
ProxyList convertHysteria2(Converter&, const xray::Outbound&, std::string_view) {
  return Error("the hysteria2 converter is not available in this build");
}

}  // namespace ost::xrayconv::convert
