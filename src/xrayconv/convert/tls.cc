// The security layer of an outbound: TLS, REALITY, ECH, fingerprints, pins and
// certificates written as a mihomo proxy's TLS keys.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {

void applyTLS(Converter&, yamlx::Map&, const xray::StreamSettings*, const TLSTarget&) {}
void applyClientFingerprint(Converter&, yamlx::Map&, std::string_view) {}
void applyCertPin(Converter&, yamlx::Map&, std::string_view) {}
void applyCertificates(Converter&, yamlx::Map&, const xray::TLSConfig&) {}

}  // namespace ost::xrayconv::convert
