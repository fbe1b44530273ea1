// Declarations shared by tls.cc, transport.cc and xhttp.cc. Internal to the
// convert module.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "xrayconv/convert/convert.h"
#include "xrayconv/xray/model.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::convert {

// ---- tls.cc ----

// True when `fingerprint` (already trimmed and lower-cased) is a client
// fingerprint that mihomo accepts as it is.
bool isAcceptedFingerprint(std::string_view fingerprint);

// The fingerprint Xray sends when the source names none.
inline constexpr std::string_view kDefaultFingerprint = "chrome";

// The mihomo client-fingerprint for an Xray fingerprint: the ClientFingerprint
// option or Xray's default for an empty one; empty when mihomo's own Go hello
// is the one Xray sends. Fails for a hello mihomo cannot send (and, for
// REALITY, for the non-uTLS hellos Xray refuses there).
ost::Result<std::string> clientFingerprint(Converter& c, std::string_view fingerprint,
                                           bool reality);

// The reality-opts of a REALITY node: the public key in mihomo's URL-safe
// unpadded Base64, the short id and the ML-KEM flag. Fails on a key that is
// missing or not 32 bytes and on a short id that is not up to 8 bytes of hex,
// which mihomo would refuse with the whole document.
ost::Result<yamlx::Map> realityOpts(const xray::RealityConfig& r);

// ---- transport.cc ----

// A WebSocket path without its early-data parameter, and the early-data size
// (0 when the path carries none): "/ws?ed=2048" gives "/ws" and 2048.
std::pair<std::string, int64_t> splitEarlyData(std::string_view path);

// ---- xhttp.cc ----

// Sets network xhttp and xhttp-opts. Fails on a value mihomo would reject.
ost::Status applyXHTTP(Converter& c, yamlx::Map& m, const xray::StreamSettings* s);

// The xhttp-opts map of resolved XHTTP settings; fails on a value mihomo would
// reject ("downloadSettings: %w" for an error on the download side).
ost::Result<yamlx::Map> buildXHTTPOpts(Converter& c, const xray::XHTTPConfig& x);

// The download-settings map of a separate download connection.
ost::Result<yamlx::Map> buildXHTTPDownload(Converter& c, const xray::StreamConfig& d);

}  // namespace ost::xrayconv::convert
