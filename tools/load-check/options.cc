// Field tables of mihomo's option structs (adapter/outbound/*.go, the
// `proxy:"…"` tags; adapter/outboundgroup/parser.go, the `group:"…"` tags).
// A key without omitempty in a top-level struct is required. Keys marked
// "later" belong to option fields newer than the 2025 sources these tables were
// first read from (TLS client certificates, name verification, ECH, VLESS
// encryption and XHTTP, QUIC tuning): the converter writes them for the core
// version it targets.
#include "options.h"

#include <map>
#include <string>
#include <vector>

namespace ost::loadcheck {
namespace {

using T = Type;

// Builds an optional field: `required` stays false, and `sub` names the nested schema, which only
// kStruct and kStructList fields use; for example F("ech-opts", T::kStruct, &ech()) points the
// field at the static ECH table.
Field F(std::string_view key, Type t, const Schema* sub = nullptr) { return {key, t, false, sub}; }
// Builds a required field with no nested schema, so a required nested struct cannot be written
// with it; per Decode's `top` flag, the missing-key error is raised only where the table is
// decoded as a top-level struct.
Field R(std::string_view key, Type t) { return {key, t, true, nullptr}; }

// A schema that owns its fields.
struct Table {
  // Declared before `schema` because members are initialised in declaration order, so the vector
  // already exists when the span in `schema` is taken from it.
  std::vector<Field> fields;
  // A span over `fields`; it stays valid only while `fields` is neither resized nor moved, and
  // nothing here changes a table after construction.
  Schema schema;
  // Takes the vector by value and moves it in, then points the schema at the member's buffer, not
  // at the argument.
  explicit Table(std::vector<Field> f) : fields(std::move(f)), schema{fields} {}
  // A copy would leave the new table's schema pointing into the other table's vector, so copying
  // is deleted; with a user-declared copy constructor no implicit move constructor exists either,
  // so each Table stays where it was built.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
};

// Concatenates the parts in the order given and keeps duplicates; a proxy table thus lists the
// basic keys, then the head, then its own keys, then tlsLater(). Each part is copied, so the
// shared static vectors are left unchanged.
std::vector<Field> join(std::initializer_list<std::vector<Field>> parts) {
  std::vector<Field> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// outbound.BasicOption, squashed into every proxy option struct.
const std::vector<Field>& basic() {
  // Built once on the first call (function-local static initialisation, thread-safe since C++11)
  // and then copied into each proxy table by join.
  static const std::vector<Field> f = {
      F("tfo", T::kBool),         F("mptcp", T::kBool),        F("interface-name", T::kString),
      F("routing-mark", T::kInt), F("ip-version", T::kString), F("dialer-proxy", T::kString),
      F("smux", T::kAnyMap),  // read by ParseProxy itself
  };
  // Returns the same vector on every call, so every proxy table receives identical basic keys.
  return f;
}

// Each schema getter keeps its Table in a function-local static, so the returned reference, and
// any `sub` pointer another table takes from it, stays valid until the program exits.
const Schema& reality() {  // RealityOptions
  static const Table t({F("public-key", T::kString), F("short-id", T::kString),
                        F("support-x25519mlkem768", T::kBool)});  // later
  return t.schema;
}
// Shared by the TLS keys of several proxy types, through tlsLater, and by the XHTTP download
// settings, so one table serves all of them.
const Schema& ech() {  // ECHOptions (later)
  static const Table t(
      {F("enable", T::kBool), F("config", T::kString), F("query-server-name", T::kString)});
  return t.schema;
}
// path is a list of strings here while h2-opts takes a single path; headers maps each name to a
// list, unlike the single-valued headers of ws-opts.
const Schema& httpOpts() {  // HTTPOptions
  static const Table t(
      {F("method", T::kString), F("path", T::kStrings), F("headers", T::kStringsMap)});
  return t.schema;
}
// The reverse of httpOpts: host is the list and path the single string.
const Schema& h2Opts() {  // HTTP2Options
  static const Table t({F("host", T::kStrings), F("path", T::kString)});
  return t.schema;
}
// Both keys are plain strings and neither is required.
const Schema& grpcOpts() {  // GrpcOptions
  static const Table t(
      {F("grpc-service-name", T::kString), F("grpc-user-agent", T::kString)});  // later
  return t.schema;
}
// max-early-data is the only integer key; headers take one string per name.
const Schema& wsOpts() {  // WSOptions
  static const Table t({F("path", T::kString), F("headers", T::kStringMap),
                        F("max-early-data", T::kInt), F("early-data-header-name", T::kString),
                        F("v2ray-http-upgrade", T::kBool),
                        F("v2ray-http-upgrade-fast-open", T::kBool)});
  return t.schema;
}
// Every count except h-keep-alive-period is declared kString, so a value under those keys is
// checked by the string rules of Decode, not the integer ones.
const Schema& xhttpReuse() {  // XHTTPReuseSettings (later)
  static const Table t({F("max-concurrency", T::kString), F("max-connections", T::kString),
                        F("c-max-reuse-times", T::kString), F("h-max-request-times", T::kString),
                        F("h-max-reusable-secs", T::kString), F("h-keep-alive-period", T::kInt)});
  return t.schema;
}
// Calling xhttpReuse(), ech() and reality() inside the initialiser constructs those tables first;
// none of them refers back to this one, so static initialisation has no cycle.
const Schema& xhttpDownload() {  // XHTTPDownloadSettings (later)
  static const Table t(
      {F("path", T::kString), F("host", T::kString), F("headers", T::kStringMap),
       F("reuse-settings", T::kStruct, &xhttpReuse()), F("server", T::kString), F("port", T::kInt),
       F("tls", T::kBool), F("alpn", T::kStrings), F("ech-opts", T::kStruct, &ech()),
       F("reality-opts", T::kStruct, &reality()), F("skip-cert-verify", T::kBool),
       F("fingerprint", T::kString), F("certificate", T::kString), F("private-key", T::kString),
       F("servername", T::kString), F("client-fingerprint", T::kString)});
  return t.schema;
}
// Nests reuse-settings directly and again inside download-settings, so the same reuse table is
// checked at two depths.
const Schema& xhttpOpts() {  // XHTTPOptions (later)
  static const Table t({F("path", T::kString),
                        F("host", T::kString),
                        F("mode", T::kString),
                        F("headers", T::kStringMap),
                        F("no-grpc-header", T::kBool),
                        F("x-padding-bytes", T::kString),
                        F("x-padding-obfs-mode", T::kBool),
                        F("x-padding-key", T::kString),
                        F("x-padding-header", T::kString),
                        F("x-padding-placement", T::kString),
                        F("x-padding-method", T::kString),
                        F("uplink-http-method", T::kString),
                        F("session-placement", T::kString),
                        F("session-key", T::kString),
                        F("session-table", T::kString),
                        F("session-length", T::kString),
                        F("seq-placement", T::kString),
                        F("seq-key", T::kString),
                        F("uplink-data-placement", T::kString),
                        F("uplink-data-key", T::kString),
                        F("uplink-chunk-size", T::kString),
                        F("sc-max-each-post-bytes", T::kString),
                        F("sc-min-posts-interval-ms", T::kString),
                        F("reuse-settings", T::kStruct, &xhttpReuse()),
                        F("download-settings", T::kStruct, &xhttpDownload())});
  return t.schema;
}
// Nested under a trojan proxy's ss-opts; all three keys are optional.
const Schema& trojanSS() {  // TrojanSSOption
  static const Table t(
      {F("enabled", T::kBool), F("method", T::kString), F("password", T::kString)});
  return t.schema;
}
// The element schema of wireguard's peers list; server and port are marked required here, while
// the same keys squashed into the wireguard table are not.
const Schema& wgPeer() {  // WireGuardPeerOption
  static const Table t({R("server", T::kString), R("port", T::kInt), F("public-key", T::kString),
                        F("pre-shared-key", T::kString), F("reserved", T::kBytes),
                        F("allowed-ips", T::kStrings)});
  return t.schema;
}
// h1 to h4 are unsigned (kUint) while the other five are kInt, so the two groups follow different
// decoding rules.
const Schema& amnezia() {  // AmneziaWGOption
  static const Table t({F("jc", T::kInt), F("jmin", T::kInt), F("jmax", T::kInt), F("s1", T::kInt),
                        F("s2", T::kInt), F("h1", T::kUint), F("h2", T::kUint), F("h3", T::kUint),
                        F("h4", T::kUint)});
  return t.schema;
}

// Keys of the TLS layer that the core reads for a client certificate and a
// name check (later).
std::vector<Field> tlsLater() {
  // Returns a fresh vector on each call; it is joined at the end of the vmess, vless, trojan,
  // tuic, hysteria and hysteria2 tables, while socks5 and http list certificate and private-key
  // themselves.
  return {F("certificate", T::kString), F("private-key", T::kString),
          F("name-cert-verify", T::kString), F("ech-opts", T::kStruct, &ech())};
}

// type, name and server are always required; port is required only when asked, and the hysteria
// and hysteria2 tables, which also take a ports key, pass false.
std::vector<Field> head(bool portRequired) {
  return {R("type", T::kString), R("name", T::kString), R("server", T::kString),
          portRequired ? R("port", T::kInt) : F("port", T::kInt)};
}

// Maps each proxy `type` value to its schema; std::less<> makes the comparator transparent, so
// ProxyOptions can look up a string_view without building a std::string.
const std::map<std::string, const Schema*, std::less<>>& proxyTables() {
  // For vmess, uuid, alterId and cipher are required on top of the head keys.
  static const Table vmess(join({basic(),
                                 head(true),
                                 {R("uuid", T::kString),
                                  R("alterId", T::kInt),
                                  R("cipher", T::kString),
                                  F("udp", T::kBool),
                                  F("network", T::kString),
                                  F("tls", T::kBool),
                                  F("alpn", T::kStrings),
                                  F("skip-cert-verify", T::kBool),
                                  F("fingerprint", T::kString),
                                  F("servername", T::kString),
                                  F("reality-opts", T::kStruct, &reality()),
                                  F("http-opts", T::kStruct, &httpOpts()),
                                  F("h2-opts", T::kStruct, &h2Opts()),
                                  F("grpc-opts", T::kStruct, &grpcOpts()),
                                  F("ws-opts", T::kStruct, &wsOpts()),
                                  F("packet-addr", T::kBool),
                                  F("xudp", T::kBool),
                                  F("packet-encoding", T::kString),
                                  F("global-padding", T::kBool),
                                  F("authenticated-length", T::kBool),
                                  F("client-fingerprint", T::kString)},
                                 tlsLater()}));
  // Only uuid is required beyond the head; ws-path and ws-headers sit at top level beside ws-opts.
  static const Table vless(join({basic(),
                                 head(true),
                                 {R("uuid", T::kString),
                                  F("flow", T::kString),
                                  F("tls", T::kBool),
                                  F("alpn", T::kStrings),
                                  F("udp", T::kBool),
                                  F("packet-addr", T::kBool),
                                  F("xudp", T::kBool),
                                  F("packet-encoding", T::kString),
                                  F("network", T::kString),
                                  F("reality-opts", T::kStruct, &reality()),
                                  F("http-opts", T::kStruct, &httpOpts()),
                                  F("h2-opts", T::kStruct, &h2Opts()),
                                  F("grpc-opts", T::kStruct, &grpcOpts()),
                                  F("ws-opts", T::kStruct, &wsOpts()),
                                  F("ws-path", T::kString),
                                  F("ws-headers", T::kStringMap),
                                  F("skip-cert-verify", T::kBool),
                                  F("fingerprint", T::kString),
                                  F("servername", T::kString),
                                  F("client-fingerprint", T::kString),
                                  F("encryption", T::kString),                 // later
                                  F("xhttp-opts", T::kStruct, &xhttpOpts())},  // later
                                 tlsLater()}));
  // password is the one required key beyond the head; the server name key here is sni, not
  // servername.
  static const Table trojan(
      join({basic(),
            head(true),
            {R("password", T::kString), F("alpn", T::kStrings), F("sni", T::kString),
             F("skip-cert-verify", T::kBool), F("fingerprint", T::kString), F("udp", T::kBool),
             F("network", T::kString), F("reality-opts", T::kStruct, &reality()),
             F("grpc-opts", T::kStruct, &grpcOpts()), F("ws-opts", T::kStruct, &wsOpts()),
             F("ss-opts", T::kStruct, &trojanSS()), F("client-fingerprint", T::kString)},
            tlsLater()}));
  // password and cipher are required; plugin-opts is taken as a free map here, and
  // V2rayPluginOptions describes its content for v2ray-plugin separately.
  static const Table ss(
      join({basic(),
            head(true),
            {R("password", T::kString), R("cipher", T::kString), F("udp", T::kBool),
             F("plugin", T::kString), F("plugin-opts", T::kAnyMap), F("udp-over-tcp", T::kBool),
             F("udp-over-tcp-version", T::kInt), F("client-fingerprint", T::kString)}}));
  // No tlsLater() join: socks5 and http carry only the client certificate keys, without
  // name-cert-verify or ech-opts.
  static const Table socks5(
      join({basic(),
            head(true),
            {F("username", T::kString), F("password", T::kString), F("tls", T::kBool),
             F("udp", T::kBool), F("skip-cert-verify", T::kBool), F("fingerprint", T::kString),
             F("certificate", T::kString), F("private-key", T::kString)}}));  // the last two later
  // Like socks5, plus sni and a single-valued headers map, but without udp.
  static const Table http(
      join({basic(),
            head(true),
            {F("username", T::kString), F("password", T::kString), F("tls", T::kBool),
             F("sni", T::kString), F("skip-cert-verify", T::kBool), F("fingerprint", T::kString),
             F("headers", T::kStringMap), F("certificate", T::kString),
             F("private-key", T::kString)}}));  // the last two later
  // None of token, uuid or password is required, so a tuic proxy needs only the head keys.
  static const Table tuic(join({basic(),
                                head(true),
                                {F("token", T::kString),
                                 F("uuid", T::kString),
                                 F("password", T::kString),
                                 F("ip", T::kString),
                                 F("heartbeat-interval", T::kInt),
                                 F("alpn", T::kStrings),
                                 F("reduce-rtt", T::kBool),
                                 F("request-timeout", T::kInt),
                                 F("udp-relay-mode", T::kString),
                                 F("congestion-controller", T::kString),
                                 F("disable-sni", T::kBool),
                                 F("max-udp-relay-packet-size", T::kInt),
                                 F("fast-open", T::kBool),
                                 F("max-open-streams", T::kInt),
                                 F("cwnd", T::kInt),
                                 F("skip-cert-verify", T::kBool),
                                 F("fingerprint", T::kString),
                                 F("ca", T::kString),
                                 F("ca-str", T::kString),
                                 F("recv-window-conn", T::kInt),
                                 F("recv-window", T::kInt),
                                 F("disable-mtu-discovery", T::kBool),
                                 F("max-datagram-frame-size", T::kInt),
                                 F("sni", T::kString),
                                 F("udp-over-stream", T::kBool),
                                 F("udp-over-stream-version", T::kInt),
                                 F("bbr-profile", T::kString)},  // later
                                tlsLater()}));
  // port is optional while up and down are required strings; up-speed and down-speed are separate
  // integer keys.
  static const Table hysteria(join({basic(),
                                    head(false),
                                    {F("ports", T::kString),
                                     F("protocol", T::kString),
                                     F("obfs-protocol", T::kString),
                                     R("up", T::kString),
                                     F("up-speed", T::kInt),
                                     R("down", T::kString),
                                     F("down-speed", T::kInt),
                                     F("auth", T::kString),
                                     F("auth-str", T::kString),
                                     F("obfs", T::kString),
                                     F("sni", T::kString),
                                     F("skip-cert-verify", T::kBool),
                                     F("fingerprint", T::kString),
                                     F("alpn", T::kStrings),
                                     F("ca", T::kString),
                                     F("ca-str", T::kString),
                                     F("recv-window-conn", T::kInt),
                                     F("recv-window", T::kInt),
                                     F("disable-mtu-discovery", T::kBool),
                                     F("fast-open", T::kBool),
                                     F("hop-interval", T::kInt)},
                                    tlsLater()}));
  // Unlike hysteria, up and down are optional here; the four receive-window sizes are unsigned.
  static const Table hysteria2(
      join({basic(),
            head(false),
            {F("ports", T::kString), F("hop-interval", T::kInt), F("up", T::kString),
             F("down", T::kString), F("password", T::kString), F("obfs", T::kString),
             F("obfs-password", T::kString), F("sni", T::kString), F("skip-cert-verify", T::kBool),
             F("fingerprint", T::kString), F("alpn", T::kStrings), F("ca", T::kString),
             F("ca-str", T::kString), F("cwnd", T::kInt), F("udp-mtu", T::kInt),
             F("initial-stream-receive-window", T::kUint), F("max-stream-receive-window", T::kUint),
             F("initial-connection-receive-window", T::kUint),
             F("max-connection-receive-window", T::kUint),
             // later: the gecko obfuscation's packet sizes, the BBR profile
             F("obfs-min-packet-size", T::kInt), F("obfs-max-packet-size", T::kInt),
             F("bbr-profile", T::kString)},
            tlsLater()}));
  // WireGuardOption squashes WireGuardPeerOption: its server and port are read
  // by decodeStructFromMap, which requires nothing.
  static const Table wireguard(join({basic(),
                                     {R("type", T::kString),
                                      R("name", T::kString),
                                      F("server", T::kString),
                                      F("port", T::kInt),
                                      F("public-key", T::kString),
                                      F("pre-shared-key", T::kString),
                                      F("reserved", T::kBytes),
                                      F("allowed-ips", T::kStrings),
                                      F("ip", T::kString),
                                      F("ipv6", T::kString),
                                      R("private-key", T::kString),
                                      F("workers", T::kInt),
                                      F("mtu", T::kInt),
                                      F("udp", T::kBool),
                                      F("persistent-keepalive", T::kInt),
                                      F("amnezia-wg-option", T::kStruct, &amnezia()),
                                      F("peers", T::kStructList, &wgPeer()),
                                      F("remote-dns-resolve", T::kBool),
                                      F("dns", T::kStrings),
                                      F("refresh-server-ip-interval", T::kInt)}}));
  // Ten entries; each value points at one of the function-local tables above, which live until
  // exit, so the pointers ProxyOptions returns stay valid for the rest of the program.
  static const std::map<std::string, const Schema*, std::less<>> tables = {
      {"vmess", &vmess.schema},         {"vless", &vless.schema},
      {"trojan", &trojan.schema},       {"ss", &ss.schema},
      {"socks5", &socks5.schema},       {"http", &http.schema},
      {"tuic", &tuic.schema},           {"hysteria", &hysteria.schema},
      {"hysteria2", &hysteria2.schema}, {"wireguard", &wireguard.schema},
  };
  return tables;
}

}  // namespace

// The match on type is exact and case-sensitive: "ss" finds the Shadowsocks table, while "SS" or
// "shadowsocks" gives null, unlike Lookup, which falls back to a case-insensitive key match.
const Schema* ProxyOptions(std::string_view type) {
  const auto& t = proxyTables();
  // find takes the string_view directly through the transparent comparator.
  auto it = t.find(type);
  // Gives null for any type outside the ten keys of the map.
  return it == t.end() ? nullptr : it->second;
}

// One table serves every group type, so tolerance and strategy pass for any group; only name and
// type are required.
const Schema& GroupOptions() {
  // GroupCommonOption; its squashed BasicOption carries group tags only for
  // interface-name and routing-mark. tolerance (url-test, parseURLTestOption)
  // and strategy (load-balance, parseStrategy) are read from the mapping itself.
  static const Table t({R("name", T::kString),
                        R("type", T::kString),
                        F("proxies", T::kStrings),
                        F("use", T::kStrings),
                        F("url", T::kString),
                        F("interval", T::kInt),
                        F("timeout", T::kInt),
                        F("max-failed-times", T::kInt),
                        F("lazy", T::kBool),
                        F("disable-udp", T::kBool),
                        F("filter", T::kString),
                        F("exclude-filter", T::kString),
                        F("exclude-type", T::kString),
                        F("expected-status", T::kString),
                        F("include-all", T::kBool),
                        F("include-all-proxies", T::kBool),
                        F("include-all-providers", T::kBool),
                        F("hidden", T::kBool),
                        F("icon", T::kString),
                        F("interface-name", T::kString),
                        F("routing-mark", T::kInt),
                        F("tolerance", T::kInt),
                        F("strategy", T::kString)});
  return t.schema;
}

// mode is the one required key; the remaining nine are optional.
const Schema& V2rayPluginOptions() {
  static const Table t({R("mode", T::kString), F("host", T::kString), F("path", T::kString),
                        F("tls", T::kBool), F("fingerprint", T::kString),
                        F("headers", T::kStringMap), F("skip-cert-verify", T::kBool),
                        F("mux", T::kBool), F("v2ray-http-upgrade", T::kBool),
                        F("v2ray-http-upgrade-fast-open", T::kBool)});
  return t.schema;
}

}  // namespace ost::loadcheck
