// The transport of an outbound (raw TCP, WebSocket, HTTPUpgrade, HTTP/2, gRPC,
// mKCP; XHTTP in xhttp.cc) written as mihomo's network key and its options map.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/convert/transport_internal.h"

namespace ost::xrayconv::convert {
namespace {

// One row per network name, telling whether each of the three protocols may use it.
struct TransportSupport {
  std::string_view network;
  bool vless, vmess, trojan;
};

// A network missing from this table is refused for vless, vmess and trojan alike, because
// supports() returns false after the loop.
constexpr std::array<TransportSupport, 7> kSupport = {{
    {"tcp", true, true, true},
    {"ws", true, true, true},
    {"httpupgrade", true, true, true},
    {"h2", true, true, false},
    {"grpc", true, true, true},
    // mihomo's VMess has no mKCP: a kcp network would silently dial raw TCP.
    {"kcp", false, false, false},
    {"xhttp", true, false, false},
}};

// Whether `protocol` may use `network`; nullopt for a protocol without a
// support list.
std::optional<bool> supports(std::string_view protocol, std::string_view network) {
  // Only these three protocols have a list. Any other gets nullopt, and applyTransport then leaves
  // the decision to its dispatch.
  if (protocol != "vless" && protocol != "vmess" && protocol != "trojan") return std::nullopt;
  for (const auto& s : kSupport) {
    if (s.network != network) continue;
    if (protocol == "vless") return s.vless;
    if (protocol == "vmess") return s.vmess;
    return s.trojan;
  }
  // A known protocol with an unknown network is refused.
  return false;
}

// Trims each entry and drops blank ones, so [" /a ", " "] becomes [/a]. An all-blank list yields
// an empty sequence, which callers do not write.
yamlx::FlowSeq flowOfNonEmpty(const xray::StringList& items) {
  yamlx::FlowSeq out;
  for (const auto& item : items) {
    std::string_view t = TrimSpace(item);
    if (!t.empty()) out.items.emplace_back(t);
  }
  return out;
}

// Raw TCP needs no keys unless its header asks for the HTTP masquerade; only then is network set,
// to http.
ost::Status applyTCP(yamlx::Map& m, const xray::StreamSettings* s, std::string_view protocol) {
  const xray::TCPConfig* tcp = s != nullptr ? s->TCP() : nullptr;
  if (tcp == nullptr || !tcp->Header) return {};
  const std::string type = ToLowerASCII(TrimSpace(tcp->Header->Type));
  // The type is trimmed and lower-cased first, so " None " and "" both mean no header.
  if (type.empty() || type == "none") return {};
  // Any type other than http or none is an error, not a dropped option.
  if (type != "http") return Errorf("unsupported raw header type %q", type);
  if (protocol == "trojan") {
    return Error("mihomo does not support the HTTP masquerade over raw TCP for trojan");
  }
  m.Set("network", "http");
  yamlx::Map opts;
  // Path and header value lists lose blank entries. A header whose values are all blank is left
  // out, and empty maps are not written.
  if (const auto& req = tcp->Header->Request) {
    opts.SetStr("method", TrimSpace(req->Method));
    yamlx::FlowSeq path = flowOfNonEmpty(req->Path);
    if (!path.items.empty()) opts.Set("path", std::move(path));
    yamlx::Map headers;
    for (const auto& [name, values] : req->Headers) {
      yamlx::FlowSeq v = flowOfNonEmpty(values);
      if (!v.items.empty()) headers.Set(name, std::move(v));
    }
    if (headers.Len() > 0) opts.Set("headers", std::move(headers));
  }
  if (opts.Len() > 0) m.Set("http-opts", std::move(opts));
  return {};
}

// What a WebSocket or HTTPUpgrade stream sends: path, Host, other headers and
// early data, as Xray sends them.
struct wsRequest {
  std::string path;    // without the early-data parameter
  std::string host;    // the Host header; empty leaves it to the dialer
  yamlx::Map headers;  // the other headers, in ascending byte order
  // Bytes of early data, 0 for none: the path's ed parameter when positive, else maxEarlyData.
  int64_t earlyData = 0;
  // Trimmed header name from wsSettings; empty lets the writer pick a default.
  std::string earlyDataHeader;
};

// Reads HTTPUpgradeSettings when `upgrade` is set and wsSettings otherwise. Only wsSettings
// supplies maxEarlyData, the early-data header name and the browser-forwarder warning, so
// HTTPUpgrade early data can come only from the path.
wsRequest wsRequestOf(Converter& c, const xray::StreamSettings* s, bool upgrade) {
  wsRequest r;
  std::string path;
  const xray::StringMap* headers = nullptr;
  int64_t maxEarlyData = 0;
  if (upgrade) {
    if (s != nullptr && s->HTTPUpgradeSettings) {
      path = s->HTTPUpgradeSettings->Path;
      r.host = s->HTTPUpgradeSettings->Host;
      headers = &s->HTTPUpgradeSettings->Headers;
    }
  } else if (const xray::WSConfig* ws = s != nullptr ? s->WS() : nullptr) {
    path = ws->Path;
    r.host = ws->Host;
    headers = &ws->Headers;
    maxEarlyData = ws->MaxEarlyData;
    r.earlyDataHeader = TrimSpace(ws->EarlyDataHeaderName);
    if (ws->UseBrowserForwarder) {
      c.warn("wsSettings.useBrowserForwarding has no mihomo equivalent and was dropped");
    }
  }
  // E.g. "/ws?ed=2048" gives path "/ws" and 2048, which then wins over maxEarlyData.
  auto [cleanPath, pathEarlyData] = splitEarlyData(path);
  r.path = std::move(cleanPath);
  r.earlyData = pathEarlyData >= 1 ? pathEarlyData : maxEarlyData;

  // A Host header stands in for an empty host setting.
  r.host = std::string(TrimSpace(r.host));
  // Taken before the loop, so a Host header is used only when the host setting was blank after
  // trimming.
  const bool hostSet = !r.host.empty();
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      const std::string_view v = TrimSpace(value);
      // Header names are matched ignoring case. A Host header never reaches r.headers, even when
      // the host setting wins over it.
      if (ToLowerASCII(name) == "host") {
        if (!hostSet) r.host = v;
        continue;
      }
      r.headers.SetStr(name, v);
    }
  }
  // Over TLS, Xray sends the server name as the Host when none is given.
  if (r.host.empty() && xray::SecurityName(s) == "tls") {
    if (const xray::TLSConfig* tls = s->TLS()) r.host = TrimSpace(tls->ServerName);
  }
  return r;
}

// Writes network ws for both WebSocket and HTTPUpgrade, and marks the latter with
// v2ray-http-upgrade.
void applyWebsocket(Converter& c, yamlx::Map& m, const xray::StreamSettings* s, bool upgrade,
                    std::string_view protocol) {
  m.Set("network", "ws");
  wsRequest r = wsRequestOf(c, s, upgrade);
  // mihomo takes the Host header as the TLS server name when none is set,
  // where Xray sends the server's address.
  const std::string_view sniKey = protocol == "trojan" ? "sni" : "servername";
  // Pins the name to the server address only when a Host is sent over TLS and no name key is in m
  // yet. A name already in m is kept, a name written after this call is not seen, and nothing is
  // set if m has no server.
  if (!r.host.empty() && xray::SecurityName(s) == "tls" && !m.Has(sniKey)) {
    if (const yamlx::Value* server = m.Get("server")) m.Set(sniKey, *server);
  }

  yamlx::Map opts;
  opts.SetStr("path", r.path);
  r.headers.SetStr("Host", r.host);
  if (r.headers.Len() > 0) opts.Set("headers", std::move(r.headers));
  // Early data needs a header name; when the source gives none, Sec-WebSocket-Protocol is written.
  if (r.earlyData > 0) {
    opts.Set("max-early-data", r.earlyData);
    opts.Set("early-data-header-name",
             r.earlyDataHeader.empty() ? std::string("Sec-WebSocket-Protocol") : r.earlyDataHeader);
  }
  opts.SetBoolTrue("v2ray-http-upgrade", upgrade);
  if (opts.Len() > 0) m.Set("ws-opts", std::move(opts));
}

// h2-opts carries only host and path; method and headers can only be warned about.
void applyH2(Converter& c, yamlx::Map& m, const xray::StreamSettings* s) {
  m.Set("network", "h2");
  if (s != nullptr && s->HTTPSettings) {
    const xray::HTTPConfig& h = *s->HTTPSettings;
    yamlx::Map opts;
    yamlx::FlowSeq host = flowOfNonEmpty(h.Host);
    if (!host.items.empty()) opts.Set("host", std::move(host));
    opts.SetStr("path", TrimSpace(h.Path));
    const std::string_view method = TrimSpace(h.Method);
    // PUT, in any case, is the only method accepted without a warning.
    if (!method.empty() && ToLowerASCII(method) != "put") {
      c.warn("httpSettings.method %q is not configurable in mihomo's h2-opts and was dropped",
             method);
    }
    if (!h.Headers.empty()) {
      c.warn("httpSettings.headers has no mihomo equivalent for the h2 transport and was dropped");
    }
    if (opts.Len() > 0) m.Set("h2-opts", std::move(opts));
  }
  // Warns, but still writes h2, when the stream has no TLS.
  if (xray::SecurityName(s) == "none") {
    c.warn("the h2 transport without TLS is unusual; mihomo requires TLS for h2");
  }
}

// A missing grpcSettings and a blank serviceName both end in the error below, so g is non-null
// past that check.
ost::Status applyGRPC(Converter& c, yamlx::Map& m, const xray::StreamSettings* s) {
  m.Set("network", "grpc");
  const xray::GRPCConfig* g = s != nullptr ? s->GRPC() : nullptr;
  const std::string_view service = g != nullptr ? TrimSpace(g->ServiceName) : "";
  // Xray calls "/<service>/Tun", escaping a slash in the name; mihomo puts
  // GunService in place of an empty name and cannot escape one.
  if (service.empty()) {
    return Error("the gRPC transport has no serviceName, which mihomo cannot send");
  }
  if (service.find('/') != std::string_view::npos) {
    return Errorf("the gRPC serviceName %q holds a slash, which mihomo cannot send", service);
  }
  yamlx::Map opts;
  opts.SetStr("grpc-service-name", service);
  opts.SetStr("grpc-user-agent", TrimSpace(g->UserAgent));
  // multiMode and authority only cause warnings; they do not stop the conversion.
  if (g->MultiMode) {
    c.warn("grpcSettings.multiMode has no mihomo equivalent; the node will use single mode");
  }
  if (!TrimSpace(g->Authority).empty()) {
    c.warn("grpcSettings.authority has no mihomo equivalent and was dropped");
  }
  m.Set("grpc-opts", std::move(opts));
  return {};
}

// ---- URL query handling for splitEarlyData ----

// Percent-decoding of a query component ('+' is a space); nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  // "a+b%2Fc" gives "a b/c". A '%' without two hex digits after it, as in a trailing "%4", makes
  // the whole component fail.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Encodes rebuilt pairs: unreserved bytes stay, a space becomes '+', and anything else becomes
// upper-case %XX, so "a b/c" becomes "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Any byte below 0x20, or DEL, makes splitEarlyData leave the path alone.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

// True when every '%' in `s` starts a valid two-digit escape, as the path and
// fragment of a URL reference must.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      if (HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) return false;
    }
  }
  return true;
}

// A positive decimal integer with an optional plus sign; nullopt otherwise.
std::optional<int64_t> positiveInt(std::string_view s) {
  // from_chars does not take a leading '+', so it is stripped here. "+512" and "512" both give
  // 512, while "0", "-5", "5k" and values past int64 all give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

// Splits a WebSocket path into the path without its ed query parameter and the early-data size
// taken from it. Any path it cannot parse comes back unchanged with 0. E.g. "/p?ed=2560&x=1#f"
// gives ("/p?x=1#f", 2560).
std::pair<std::string, int64_t> splitEarlyData(std::string_view path) {
  std::pair<std::string, int64_t> unchanged{std::string(path), 0};
  // Early exits: no "ed=" text at all, or control bytes anywhere.
  if (path.empty() || path.find("ed=") == std::string_view::npos || hasControl(path)) {
    return unchanged;
  }

  std::string_view rest = path;
  std::string_view fragment;
  bool hasFragment = false;
  // The fragment is split off first, so a '?' inside it is not taken as the start of the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  // Without a '?' before the fragment there is no query, even if "ed=" appears in the path.
  if (question == std::string_view::npos) return unchanged;
  const std::string_view prefix = rest.substr(0, question);
  const std::string_view query = rest.substr(question + 1);
  // A bad escape in the path or fragment, or a path beginning with ':', leaves the path as given.
  if (!validEscapes(prefix) || !validEscapes(fragment) || prefix.starts_with(':')) {
    return unchanged;
  }

  // The query as name -> values, in the order the values appear; pairs that do
  // not decode are left out.
  std::map<std::string, std::vector<std::string>> params;
  size_t pos = 0;
  // `<=` runs the body once for an empty query. pos moving past the end stops the loop, including
  // after a trailing '&'.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    // Empty pairs and pairs holding ';' are skipped, so they are also missing from the rebuilt
    // query.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A name without '=' gets an empty value, so "a" is rebuilt as "a=".
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(std::move(*value));
  }
  const auto ed = params.find("ed");
  // A query without an ed entry keeps the path as given, so its other pairs are not re-encoded.
  if (ed == params.end() || ed->second.empty()) return unchanged;
  // Only the first ed value is read; "ed=abc" or "ed=0" leave the path unchanged.
  const std::optional<int64_t> size = positiveInt(ed->second.front());
  if (!size) return unchanged;
  // Removes every ed value, not just the first.
  params.erase(ed);

  std::string out(prefix);
  std::string rebuilt;
  // The remaining pairs are re-encoded in ascending name order, since std::map sorts its keys, and
  // each name keeps its values in their original order. "?b=1&a=2&ed=9" comes out as "?a=2&b=1".
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!rebuilt.empty()) rebuilt.push_back('&');
      rebuilt += queryEscape(name);
      rebuilt.push_back('=');
      rebuilt += queryEscape(v);
    }
  }
  if (!rebuilt.empty()) out += "?" + rebuilt;
  // A bare trailing '#' is dropped along with its empty fragment.
  if (hasFragment && !fragment.empty()) out += "#" + std::string(fragment);
  return {std::move(out), *size};
}

// Builds v2ray-plugin options for shadowsocks from a ws or httpupgrade stream. It reuses
// wsRequestOf, so Host, path and headers are read the same way as for the WebSocket transport.
ost::Result<yamlx::Map> v2rayPluginOpts(Converter& c, const xray::StreamSettings* s,
                                        std::string_view server) {
  const std::string network = xray::NetworkName(s);
  const std::string security = xray::SecurityName(s);
  // Other networks, and securities other than none and tls, are refused outright.
  if ((network != "ws" && network != "httpupgrade") || (security != "none" && security != "tls")) {
    return Errorf("mihomo's shadowsocks cannot carry the %s transport with %s security", network,
                  security);
  }
  const bool upgrade = network == "httpupgrade";
  wsRequest r = wsRequestOf(c, s, upgrade);
  // The plugin sends its host as the Host header and as the TLS server name;
  // without one it would send bing.com, where Xray sends the address.
  std::string host = r.host.empty() ? std::string(server) : r.host;
  yamlx::Map opts;
  opts.Set("mode", "websocket");
  if (security == "tls") {
    const xray::TLSConfig* tls = s->TLS();
    std::string sni = tls != nullptr ? std::string(TrimSpace(tls->ServerName)) : std::string();
    // As with Host, a blank server name falls back to the address.
    if (sni.empty()) sni = server;
    // The plugin has one name for both, so differing values are an error. E.g. host "cdn.example"
    // with a blank server name and server "a.example" gives sni "a.example", which does not match.
    if (sni != host) {
      return Errorf(
          "mihomo's v2ray-plugin sends one name as Host and TLS server name, but the source uses "
          "%q and %q",
          host, sni);
    }
    opts.Set("tls", true);
    if (tls != nullptr) {
      opts.SetBoolTrue("skip-cert-verify", tls->AllowInsecure || c.opts().SkipCertVerify);
      // A bad pin fails the whole conversion rather than being dropped.
      if (auto st = applyCertPin(c, opts, tls->PinnedPeerCertSha256); !st) return st.error();
    } else {
      opts.SetBoolTrue("skip-cert-verify", c.opts().SkipCertVerify);
    }
  }
  opts.Set("host", host);
  opts.SetStr("path", r.path);
  if (r.headers.Len() > 0) opts.Set("headers", std::move(r.headers));
  // Always written as false.
  opts.Set("mux", false);
  opts.SetBoolTrue("v2ray-http-upgrade", upgrade);
  if (r.earlyData > 0) {
    c.warn("WebSocket early data has no equivalent in mihomo's v2ray-plugin and was dropped");
  }
  return opts;
}

// Writes network and its options into m for the outbound's protocol, or returns an error status
// when the stream cannot be expressed. quic and hysteria are refused before the support table is
// consulted.
ost::Status applyTransport(Converter& c, yamlx::Map& m, const xray::StreamSettings* s,
                           std::string_view protocol) {
  const std::string network = xray::NetworkName(s);
  if (network == "quic")
    return Error("mihomo has no QUIC transport for the V2Ray-family protocols");
  if (network == "hysteria") {
    return Errorf(
        "the Xray Hysteria transport carries %s inside a Hysteria tunnel, which mihomo cannot "
        "express; use a standalone hysteria2 outbound instead",
        protocol);
  }
  // Compares the optional with false, so only a known protocol with a refused network stops here.
  // nullopt falls through to dispatch, where an unknown network is reported as unsupported.
  if (supports(protocol, network) == false) {
    return Errorf("mihomo does not support the %s transport for %s", network, protocol);
  }
  // tcp writes no network key unless its header asks for HTTP.
  if (network == "tcp") return applyTCP(m, s, protocol);
  if (network == "ws") {
    applyWebsocket(c, m, s, false, protocol);
  } else if (network == "httpupgrade") {
    applyWebsocket(c, m, s, true, protocol);
  } else if (network == "h2") {
    applyH2(c, m, s);
  } else if (network == "grpc") {
    return applyGRPC(c, m, s);
  } else if (network == "xhttp") {
    return applyXHTTP(c, m, s);
  } else {
    return Errorf("unsupported transport %q", network);
  }
  // Reached only by ws, httpupgrade and h2, whose writers return no status.
  return {};
}

}  // namespace ost::xrayconv::convert
