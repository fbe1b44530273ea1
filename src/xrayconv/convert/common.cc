// The steps every protocol converter shares: the common head, the UDP flag, the
// mux.cool note, the dialer options and the endpoint rule.
#include <charconv>

#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {

// The mihomo ip-version of an Xray sockopt domainStrategy; empty for the
// strategies that have no per-proxy equivalent (AsIs, UseIP, ...).
std::string_view ipVersion(std::string_view domainStrategy) {
  // Trimmed and lower-cased, so " UseIPv4" matches; the ip4 and ipv4 spellings are both accepted.
  const std::string s = ToLowerASCII(TrimSpace(domainStrategy));
  if (s == "useip4" || s == "useipv4" || s == "forceip4" || s == "forceipv4") return "ipv4";
  if (s == "useip6" || s == "useipv6" || s == "forceip6" || s == "forceipv6") return "ipv6";
  return {};
}

}  // namespace

// Accepts one leading '+', which from_chars alone would reject; a second '+' as in "++5", an empty
// string, trailing characters such as "12a", and values outside int64_t all give nullopt.
std::optional<int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Validates the host and the port before writing anything, so on an error m is left unchanged. A
// bracketed host such as "[::1]" is stored without its brackets.
ost::Status base(yamlx::Map& m, std::string_view name, std::string_view type, std::string_view host,
                 int64_t port) {
  std::string_view server = TrimSpace(host);
  if (server.empty()) return Error("the outbound has no server address");
  if (port < 1 || port > 65535) return Errorf("invalid server port %d", port);
  server = Unbracket(server);
  m.Reserve(16);  // a proxy carries about a dozen keys
  m.Set("name", name);
  m.Set("type", type);
  m.Set("server", server);
  m.Set("port", port);
  return {};
}

void udpFlag(const Converter& c, yamlx::Map& m) { m.SetBoolTrue("udp", c.opts().UDP); }

// Does nothing unless mux is enabled. Outside the v2ray family it only warns; inside it carries
// over the XUDP packet encoding when XudpConcurrency is non-zero, and warns either way.
void applyMux(Converter& c, yamlx::Map& m, const xray::Outbound& ob, bool v2rayFamily) {
  if (!ob.Mux || !ob.Mux->Enabled) return;
  if (!v2rayFamily) {
    c.warn("mux.cool is enabled but mihomo does not implement it; it was dropped");
    return;
  }
  if (ob.Mux->XudpConcurrency != 0) m.Set("packet-encoding", "xudp");
  c.warn(
      "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
      "carried over");
}

// Copies the sockopt dialer fields; proxySettings.tag becomes the dialer-proxy only when sockopt
// has not already set one, so sockopt.dialerProxy takes precedence.
void applyDialer(Converter& c, yamlx::Map& m, const xray::Outbound& ob) {
  const xray::Sockopt* so = nullptr;
  if (ob.StreamSettings && ob.StreamSettings->Sockopt) so = &*ob.StreamSettings->Sockopt;
  if (so != nullptr) {
    m.SetBoolTrue("tfo", so->TCPFastOpen.On);
    m.SetBoolTrue("mptcp", so->TCPMptcp);
    m.SetStr("interface-name", TrimSpace(so->Interface));
    m.SetInt("routing-mark", so->Mark);
    m.SetStr("ip-version", ipVersion(so->DomainStrategy));
    const std::string_view dialer = TrimSpace(so->DialerProxy);
    // The driver points it at the proxy of that tag, or skips the outbound.
    m.SetStr("dialer-proxy", dialer);
    const std::string_view tproxy = TrimSpace(so->Tproxy);
    if (!tproxy.empty() && tproxy != "off") {
      c.warn("sockopt.tproxy is an inbound-side option and was dropped");
    }
  }
  if (ob.ProxySettings && !m.Has("dialer-proxy")) {
    const std::string_view tag = TrimSpace(ob.ProxySettings->Tag);
    m.SetStr("dialer-proxy", tag);
  }
}

// Any non-null TCP mask fails; a UDP mask fails unless it is salamander, in any case, and the
// caller allows salamander. Null entries in either list are skipped.
ost::Status checkFinalMask(const xray::StreamSettings* s, bool salamanderOK) {
  if (s == nullptr || !s->FinalMask) return {};
  // A mask rewrites every packet or byte on the wire; without it the server
  // cannot read the connection at all.
  for (const auto& mask : s->FinalMask->TCP) {
    if (mask) return Errorf("the finalmask TCP mask %q has no mihomo equivalent", mask->Type);
  }
  for (const auto& mask : s->FinalMask->UDP) {
    if (!mask) continue;
    const std::string type = ToLowerASCII(TrimSpace(mask->Type));
    if (type == "salamander" && salamanderOK) continue;
    return Errorf("the finalmask UDP mask %q has no mihomo equivalent for this protocol",
                  mask->Type);
  }
  return {};
}

// "[::1]:443" gives host "::1" and port 443; unbracketed text splits at the last colon, so
// "::1:443" is rejected because the host still holds a colon.
ost::Result<HostPort> splitEndpoint(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return Error("the endpoint is empty");
  std::string_view host, port;
  if (t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return Errorf("malformed IPv6 address %q", t);
    // Catches "[::1]" with nothing after the bracket and "[::1]x"; "[::1]:" passes here and fails
    // below as an invalid port.
    if (close + 1 >= t.size() || t[close + 1] != ':') return Errorf("no port in %q", t);
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    const size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return Errorf("no port in %q", t);
    host = t.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Errorf("IPv6 address %q must be bracketed", t);
    }
    port = t.substr(colon + 1);
  }
  port = TrimSpace(port);
  // The port is trimmed before parsing, so "host: 443" is accepted.
  const auto n = parseInteger(port);
  if (!n) return Errorf("invalid port %q", port);
  if (*n < 1 || *n > 65535) return Errorf("port %d is out of range", *n);
  return HostPort{std::string(host), *n};
}

}  // namespace ost::xrayconv::convert
