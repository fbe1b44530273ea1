// The protocol converters and the steps they share. A converter decodes the
// outbound's settings, names every server endpoint, writes the common head and
// its own keys, then the UDP flag, multiplexing, TLS, transport and dialer
// options, in that order. Internal to the convert module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "xrayconv/convert/convert.h"
#include "xrayconv/xray/lenient.h"
#include "xrayconv/xray/model.h"
#include "xrayconv/xray/settings.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::convert {

using ProxyList = ost::Result<std::vector<yamlx::Map>>;

// ---- Shared steps (common.cc) ----

// Decodes the outbound's `settings` into the protocol's record: "the outbound
// has no settings" when absent, empty or null; "parsing settings: %w" when the
// record does not decode.
template <class S>
ost::Result<S> unmarshalSettings(const xray::Outbound& ob) {
  const auto& j = ob.Settings.Value;
  if (j.is_null() || (j.is_object() && j.empty())) return Error("the outbound has no settings");
  S out;
  if (auto st = xray::Decode(j, out); !st) return Errorf("parsing settings: %w", st.error());
  return out;
}

// The common head: checks the address and port and sets name, type, server and
// port, in this order.
ost::Status base(yamlx::Map& m, std::string_view name, std::string_view type, std::string_view host,
                 int64_t port);

// `udp: true` when the UDP option is on.
void udpFlag(const Converter& c, yamlx::Map& m);

// The mux.cool note; `v2rayFamily` (VLESS, VMess) carries the XUDP packet encoding.
void applyMux(Converter& c, yamlx::Map& m, const xray::Outbound& ob, bool v2rayFamily);

// Dialer options from sockopt and proxySettings; always the last step.
void applyDialer(Converter& c, yamlx::Map& m, const xray::Outbound& ob);

// Fails when the stream's finalmask holds a mask mihomo cannot apply: any TCP
// mask, and any UDP mask but Salamander, which only `salamanderOK` (Hysteria2)
// takes.
ost::Status checkFinalMask(const xray::StreamSettings* s, bool salamanderOK);

// Host and port from one "host:port" / "[v6]:port" text.
struct HostPort {
  std::string host;
  int64_t port = 0;
};
ost::Result<HostPort> splitEndpoint(std::string_view text);

// A base-10 integer with an optional plus sign, as Go's strconv.Atoi reads it;
// nullopt for anything else, including values that do not fit in 64 bits.
std::optional<int64_t> parseInteger(std::string_view s);

// ---- TLS, REALITY, ECH (tls.cc) ----

// How a protocol's TLS settings are written.
struct TLSTarget {
  std::string_view sniKey;   // "servername" or "sni"
  bool explicitTLS = false;  // write tls: true
  bool supportsReality = false;
  bool supportsECH = false;
};
inline constexpr TLSTarget kV2RayTarget{"servername", true, true, true};
inline constexpr TLSTarget kTrojanTarget{"sni", false, true, true};

// Fails for a security layer mihomo cannot reproduce (plaintext Trojan, an
// unknown security, REALITY without usable keys, a hello mihomo cannot send, a
// pin or ECH config that does not decode); the outbound is then skipped.
ost::Status applyTLS(Converter& c, yamlx::Map& m, const xray::StreamSettings* s,
                     const TLSTarget& t);
ost::Status applyClientFingerprint(Converter& c, yamlx::Map& m, std::string_view fingerprint);
// A comma-separated list of SHA-256 pins; mihomo takes the first.
ost::Status applyCertPin(Converter& c, yamlx::Map& m, std::string_view pins);
void applyCertificates(Converter& c, yamlx::Map& m, const xray::TLSConfig& tls);

// ---- Transports (transport.cc, xhttp.cc) ----

// Writes `network` and its options; an unsupported transport is an error and
// the outbound is skipped. `protocol` is vless, vmess or trojan.
ost::Status applyTransport(Converter& c, yamlx::Map& m, const xray::StreamSettings* s,
                           std::string_view protocol);

// The plugin-opts of mihomo's v2ray-plugin for a Shadowsocks outbound over
// WebSocket or HTTPUpgrade, with or without TLS; fails for any other transport
// or security and when Host and server name differ. `server` is the proxy's
// address.
ost::Result<yamlx::Map> v2rayPluginOpts(Converter& c, const xray::StreamSettings* s,
                                        std::string_view server);

// ---- Converters ----

// outbounds.cc
ProxyList convertVLESS(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertVMess(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertTrojan(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertShadowsocks(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertSOCKS(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertHTTP(Converter& c, const xray::Outbound& ob, std::string_view preferred);
// wireguard_tuic.cc
ProxyList convertWireGuard(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertTUIC(Converter& c, const xray::Outbound& ob, std::string_view preferred);
// hysteria.cc
ProxyList convertHysteria(Converter& c, const xray::Outbound& ob, std::string_view preferred);
ProxyList convertHysteria2(Converter& c, const xray::Outbound& ob, std::string_view preferred);

}  // namespace ost::xrayconv::convert
