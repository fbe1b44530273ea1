// The transport of an outbound (raw TCP, WebSocket, HTTPUpgrade, HTTP/2, gRPC,
// mKCP, XHTTP) written as mihomo's network key and its options map.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {

ost::Status applyTransport(Converter&, yamlx::Map&, const xray::StreamSettings*,
                           std::string_view) {
  return Error("the transport mapping is not available in this build");
}

}  // namespace ost::xrayconv::convert
