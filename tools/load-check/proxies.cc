// The checks of the proxy constructors (adapter/outbound New*) and of the
// helpers they call, on options the decoder accepted.
#include "proxies.h"

#include <algorithm>
#include <array>
#include <regex>

#include "base/format.h"

namespace ost::loadcheck {
namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

const yaml::Node* key(const yaml::Node& p, std::string_view k) { return Lookup(p, k, true); }
std::string str(const yaml::Node& p, std::string_view k) { return Str(key(p, k)); }
bool has(const yaml::Node& p, std::string_view k) {
  const auto* v = key(p, k);
  return v != nullptr && !v->IsNull();
}

// StringToBps (adapter/outbound/util.go): a bare integer is Mbps, else
// ^(\d+)\s*([KMGT]?)([Bb])ps$; anything else is 0.
uint64_t stringToBps(const std::string& s) {
  // An empty string is 0, which every caller treats as unset or invalid.
  if (s.empty()) return 0;
  // A bare integer, digits with an optional sign, is taken as Mbps and turned into bytes per
  // second: "100" gives 100 * 1000000 / 8 = 12500000, and zero or a negative number gives 0.
  if (auto v = ParseGoInt(s); v && s.find_first_not_of("+-0123456789") == std::string::npos) {
    return *v > 0 ? static_cast<uint64_t>(*v) * 1000000 / 8 : 0;
  }
  static const std::regex re(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return 0;
  // Only the first 18 digits are kept, so std::stoull stays within uint64 range.
  uint64_t v = std::stoull(m[1].str().substr(0, 18));
  const std::string unit = m[2].str();
  // Each letter up to and including the unit multiplies by 1000, so K is 10^3 and M is 10^6; no
  // unit skips the loop. For example, "10 Mbps" gives 10 * 1000 * 1000 = 10000000.
  for (const char* u = "KMGT"; *u && !unit.empty(); ++u) {
    v *= 1000;
    if (unit[0] == *u) break;
  }
  // A lower-case b means bits, so the value is divided by 8: "10 Mbps" ends as 1250000 bytes per
  // second, while "10 MBps" stays 10000000.
  if (m[3].str() == "b") v /= 8;
  return v;
}

// utils.NewUnsignedRanges[uint16]: "a-b,c/d"; every bound must be a decimal
// that fits uint16 (larger ones are cut silently, which is reported too).
bool portRanges(std::string s, std::string* why) {
  // Commas and slashes both separate ranges, so after this a single split on '/' is enough.
  std::replace(s.begin(), s.end(), ',', '/');
  size_t count = 0;
  size_t start = 0;
  // The bound is <= rather than < so that the last part is still read; the loop ends once start
  // passes the end.
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    start = end + 1;
    // Empty parts, as in "1000//2000" or a trailing comma, are skipped and not counted.
    if (part.empty()) continue;
    ++count;
    const size_t dash = part.find('-');
    // When there is no dash, the search starts at npos and finds nothing, so a single port passes
    // this test.
    if (part.find('-', dash == std::string::npos ? dash : dash + 1) != std::string::npos) {
      *why = "more than one dash in " + part;
      return false;
    }
    // The two bounds are the text before and after the dash. Without a dash, the second bound is
    // empty and skipped below; with a dash, an empty side such as "1000-" is reported as not a
    // number.
    for (const std::string& b :
         {part.substr(0, dash),
          dash == std::string::npos ? std::string() : part.substr(dash + 1)}) {
      if (b.empty() && dash == std::string::npos) continue;
      std::string t = b;
      // Brackets and spaces around a bound are trimmed before the digit test, so "[1000 - 2000]"
      // reads as 1000 and 2000.
      t.erase(0, t.find_first_not_of("[ ]"));
      t.erase(t.find_last_not_of("[ ]") + 1);
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) {
        *why = "not a number: " + b;
        return false;
      }
      // The length test runs first, so std::stoul never sees a digit string long enough to
      // overflow it.
      if (t.size() > 5 || std::stoul(t) > 65535) {
        *why = "port " + t + " does not fit 16 bits and is cut silently";
        return false;
      }
    }
  }
  // Ranges are counted across all parts: "1000-2000,3000" counts 2, and more than 28 is rejected.
  if (count > 28) {
    *why = "too many ranges to use, maximum support 28 ranges";
    return false;
  }
  return true;
}

void checkPort(const yaml::Node& p, const Sink& sink, bool optional) {
  // Only an optional, absent port is skipped; an absent port that is required still goes through
  // the range test.
  if (!has(p, "port") && optional) return;
  const int64_t port = Int(key(p, "port"));
  if (port < 1 || port > 65535) {
    sink.Add(Sprintf("port %d is outside 1-65535: the address cannot be dialled", port),
             "net.JoinHostPort in NewBase");
  }
}

// tlsC.GetFingerprint: an unknown name leaves the hello to Go's own TLS stack
// without a word.
void checkClientFingerprint(const yaml::Node& p, const Sink& sink) {
  const std::string fp = str(p, "client-fingerprint");
  // An absent or empty fingerprint is left alone.
  if (fp.empty()) return;
  if (!oneOf(fp, {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                  "chrome_pq", "chrome_pq_psk", "firefox", "safari", "ios", "android", "edge",
                  "360", "qq", "random", "randomized", "none"})) {
    sink.Add(Sprintf("client-fingerprint %q is unknown: the uTLS hello is silently not used", fp),
             "tlsC.GetFingerprint");
  }
}

// ca.convertFingerprint: a SHA-256 certificate pin, hex with optional colons.
void checkCertPin(const yaml::Node& p, const Sink& sink) {
  std::string fp = str(p, "fingerprint");
  if (fp.empty()) return;
  // Colons are removed, so a pin may be written as "AB:CD:..." or as plain hex; either way it
  // needs 64 hex digits to decode to 32 bytes.
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  auto raw = Hex(fp);
  if (!raw || raw->size() != 32) {
    // The message quotes the pin as written, with its colons, and not the stripped form.
    sink.Add(Sprintf("fingerprint %q is not a SHA-256 pin: fingerprint string length error,need "
                     "sha256 fingerprint",
                     str(p, "fingerprint")),
             "ca.convertFingerprint");
  }
}

// RealityOptions.Parse, and the REALITY dial that needs uTLS and TLS.
void checkReality(const yaml::Node& p, const Sink& sink, bool tlsKey) {
  const yaml::Node* r = key(p, "reality-opts");
  if (r == nullptr || !r->IsMapping()) return;
  const std::string pk = Str(Lookup(*r, "public-key", true));
  // An empty reality-opts mapping passes in silence, but a mapping with other keys and no
  // public-key is reported, since REALITY is then off. With no key, none of the later checks run.
  if (pk.empty()) {
    if (r->Size() > 0) {
      sink.Add("reality-opts without public-key: REALITY is silently not used",
               "RealityOptions.Parse");
    }
    return;
  }
  auto key32 = Base64RawURL(pk);
  if (!key32 || key32->size() != 32) {
    sink.Add(Sprintf("invalid REALITY public key %q (32 bytes of unpadded URL-safe Base64)", pk),
             "RealityOptions.Parse");
  }
  // The short ID is checked even when it is empty; whatever Hex returns for it decides whether
  // that case is reported.
  const std::string sid = Str(Lookup(*r, "short-id", true));
  auto raw = Hex(sid);
  if (!raw || raw->size() > 8) {
    sink.Add(Sprintf("invalid REALITY short ID %q (hex, at most 8 bytes)", sid),
             "RealityOptions.Parse");
  }
  if (str(p, "client-fingerprint").empty()) {
    sink.Add("REALITY is based on uTLS, please set a client-fingerprint", "vmess.StreamTLSConn");
  }
  // tlsKey is true only for the types that have a tls switch; Trojan passes false and skips this
  // test.
  if (tlsKey && !Bool(key(p, "tls"))) {
    sink.Add("reality-opts without tls: true is never used; the proxy dials without TLS",
             "streamTLSOrXTLSConn");
  }
}

// ECHOptions.Parse: the config is standard Base64 of an ECHConfigList.
void checkECH(const yaml::Node& p, const Sink& sink) {
  const yaml::Node* e = key(p, "ech-opts");
  if (e == nullptr || !e->IsMapping()) return;
  const std::string cfg = Str(Lookup(*e, "config", true));
  if (!cfg.empty() && !Base64Std(cfg)) {
    sink.Add(Sprintf("ech-opts.config %q is not standard Base64", cfg), "ECHOptions.Parse");
  }
  // A non-empty mapping that does not turn ECH on is reported; an empty mapping is not.
  if (!Bool(Lookup(*e, "enable", true)) && e->Size() > 0) {
    sink.Add("ech-opts without enable: true is ignored", "ECHOptions.Parse");
  }
}

// The transports a type dials (its StreamConnContext switch); any other
// network silently dials plain TCP, and the options of another transport are
// never read.
void checkNetwork(const yaml::Node& p, const Sink& sink, std::string_view fn,
                  std::initializer_list<std::string_view> networks) {
  const std::string net = str(p, "network");
  if (!net.empty() && !oneOf(net, networks)) {
    sink.Add(
        Sprintf("network %q is not implemented for this type: it silently dials plain TCP", net),
        fn);
  }
  // Each transport's options key is paired with the only network value under which those options
  // are read.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOpts = {{
      {"ws-opts", "ws"},
      {"http-opts", "http"},
      {"h2-opts", "h2"},
      {"grpc-opts", "grpc"},
      {"xhttp-opts", "xhttp"},
      {"mkcp-opts", "kcp"},
  }};
  for (const auto& [opts, network] : kOpts) {
    // Options that do not match the network are reported even when they are written for a
    // supported transport; an empty network shows as "tcp" in the message.
    if (has(p, opts) && net != network) {
      sink.Add(Sprintf("%s is written but network is %q: the options are never read", opts,
                       net.empty() ? "tcp" : net),
               fn);
    }
  }
}

// Keys of the TLS layer that a type reads only with tls: true (streamTLSOrXTLSConn,
// the TLS branch of the ws and grpc dials); without it they are never read.
void checkTLSOnly(const yaml::Node& p, const Sink& sink, std::string_view fn,
                  std::initializer_list<std::string_view> keys) {
  // With tls: true every key is read, so there is nothing to report.
  if (Bool(key(p, "tls"))) return;
  for (std::string_view k : keys) {
    if (has(p, k)) sink.Add(Sprintf("%s is read only with tls: true and is ignored", k), fn);
  }
}

void checkPacketEncoding(const yaml::Node& p, const Sink& sink, std::string_view fn) {
  const std::string pe = str(p, "packet-encoding");
  if (!pe.empty() && !oneOf(pe, {"packetaddr", "packet", "xudp"})) {
    sink.Add(Sprintf("packet-encoding %q is unknown and silently means xudp", pe), fn);
  }
}

void checkVless(const yaml::Node& p, const Sink& sink) {
  const std::string flow = str(p, "flow");
  // Only the first 16 characters are compared, so a flow that starts with "xtls-rprx-vision" and
  // goes on passes, while a different flow of 16 or more characters is reported with just its
  // first 16 characters.
  if (flow.size() >= 16) {
    if (flow.substr(0, 16) != "xtls-rprx-vision") {
      sink.Add(Sprintf("unsupported xtls flow type: %s", flow.substr(0, 16)), "NewVless");
    }
  } else if (!flow.empty()) {
    sink.Add(Sprintf("flow %q is shorter than any flow and silently ignored", flow), "NewVless");
  }
  if (str(p, "uuid").empty()) sink.Add("empty uuid", "vless.NewClient");
  checkPacketEncoding(p, sink, "NewVless");
  checkNetwork(p, sink, "Vless.StreamConnContext", {"tcp", "ws", "http", "h2", "grpc", "xhttp"});
  checkTLSOnly(p, sink, "Vless.streamTLSOrXTLSConn",
               {"servername", "alpn", "skip-cert-verify", "fingerprint", "client-fingerprint",
                "ech-opts", "certificate", "private-key", "name-cert-verify"});
  checkReality(p, sink, true);
  const std::string enc = str(p, "encryption");
  // Three values are accepted: empty, "none", and any value that starts with the
  // mlkem768x25519plus. prefix.
  if (!enc.empty() && enc != "none" && !enc.starts_with("mlkem768x25519plus.")) {
    sink.Add(Sprintf("encryption %q is neither none nor an mlkem768x25519plus client setting", enc),
             "encryption.NewClient");
  }
}

void checkVmess(const yaml::Node& p, const Sink& sink) {
  const std::string cipher = str(p, "cipher");
  // An empty cipher is not in the set, so it is reported as unknown too.
  if (!oneOf(cipher, {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"})) {
    sink.Add(Sprintf("unknown security type %q", cipher), "vmess.NewClient");
  }
  if (Int(key(p, "alterId")) < 0) sink.Add("negative alterId", "vmess.NewClient");
  if (str(p, "uuid").empty()) sink.Add("empty uuid", "vmess.NewClient");
  checkPacketEncoding(p, sink, "NewVmess");
  checkNetwork(p, sink, "Vmess.StreamConnContext", {"tcp", "ws", "http", "h2", "grpc"});
  checkTLSOnly(p, sink, "Vmess.StreamConnContext",
               {"servername", "alpn", "skip-cert-verify", "fingerprint", "client-fingerprint",
                "ech-opts", "certificate", "private-key", "name-cert-verify"});
  checkReality(p, sink, true);
}

void checkTrojan(const yaml::Node& p, const Sink& sink) {
  checkNetwork(p, sink, "Trojan.StreamConnContext", {"tcp", "ws", "grpc"});
  checkReality(p, sink, false);
  // The password is needed only when ss-opts has enabled set to true.
  if (const auto* ss = key(p, "ss-opts"); ss != nullptr && Bool(Lookup(*ss, "enabled", true))) {
    if (Str(Lookup(*ss, "password", true)).empty()) sink.Add("empty password", "NewTrojan");
  }
}

// shadowsocks.CreateMethod (sing-shadowsocks2) and the 2022 keys.
void checkShadowsocks(const yaml::Node& p, const Sink& sink) {
  const std::string cipher = str(p, "cipher");
  const std::string password = str(p, "password");
  static const std::initializer_list<std::string_view> kCiphers = {"none",
                                                                   "plain",
                                                                   "dummy",
                                                                   "aes-128-gcm",
                                                                   "aes-192-gcm",
                                                                   "aes-256-gcm",
                                                                   "chacha20-ietf-poly1305",
                                                                   "xchacha20-ietf-poly1305",
                                                                   "chacha8-ietf-poly1305",
                                                                   "xchacha8-ietf-poly1305",
                                                                   "aes-128-ccm",
                                                                   "aes-192-ccm",
                                                                   "aes-256-ccm",
                                                                   "aes-128-gcm-siv",
                                                                   "aes-256-gcm-siv",
                                                                   "rabbit128-poly1305",
                                                                   "aegis-128l",
                                                                   "aegis-256",
                                                                   "aez-384",
                                                                   "deoxys-ii-256-128",
                                                                   "lea-128-gcm",
                                                                   "lea-192-gcm",
                                                                   "lea-256-gcm",
                                                                   "aes-128-ctr",
                                                                   "aes-192-ctr",
                                                                   "aes-256-ctr",
                                                                   "aes-128-cfb",
                                                                   "aes-192-cfb",
                                                                   "aes-256-cfb",
                                                                   "aes-128-cfb8",
                                                                   "aes-192-cfb8",
                                                                   "aes-256-cfb8",
                                                                   "aes-128-ofb",
                                                                   "aes-192-ofb",
                                                                   "aes-256-ofb",
                                                                   "des-cfb",
                                                                   "bf-cfb",
                                                                   "cast5-cfb",
                                                                   "rc4-md5",
                                                                   "rc4",
                                                                   "chacha20-ietf",
                                                                   "chacha20",
                                                                   "xchacha20",
                                                                   "2022-blake3-aes-128-gcm",
                                                                   "2022-blake3-aes-256-gcm",
                                                                   "2022-blake3-chacha20-poly1305",
                                                                   "2022-blake3-chacha8-poly1305"};
  if (!oneOf(cipher, kCiphers)) {
    sink.Add(Sprintf("cipher %q: unsupported method", cipher), "shadowsocks.CreateMethod");
  } else if (cipher.starts_with("2022-")) {
    // Of the 2022 ciphers, only the AES-128 one takes a 16-byte key; every other 2022 cipher needs
    // 32 bytes.
    const size_t keyLen = cipher == "2022-blake3-aes-128-gcm" ? 16 : 32;
    size_t start = 0;
    // The password may hold several keys joined by ':', and each one is decoded and measured on
    // its own. For "k1:k2", both k1 and k2 must be standard Base64 of keyLen bytes.
    while (true) {
      const size_t colon = password.find(':', start);
      // On the last key, colon is npos, so the length npos - start takes everything to the end of
      // the string.
      const std::string part = password.substr(start, colon - start);
      auto k = Base64Std(part);
      if (!k) {
        sink.Add(Sprintf("decode key %q: illegal base64 data", part), "shadowaead_2022.NewMethod");
      } else if (k->size() != keyLen) {
        sink.Add(Sprintf("key %q is %d bytes; %s needs %d", part, k->size(), cipher, keyLen),
                 "shadowaead_2022.NewMethod");
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  const std::string plugin = str(p, "plugin");
  if (plugin.empty()) {
    if (has(p, "plugin-opts")) {
      sink.Add("plugin-opts without plugin are never read", "NewShadowSocks");
    }
  } else if (plugin == "v2ray-plugin") {
    const yaml::Node* o = key(p, "plugin-opts");
    // A missing or non-mapping plugin-opts is checked as an empty mapping. The option decode and
    // the mode test still run, so the mode is reported as not websocket.
    static const yaml::Node kEmpty = yaml::Node::Mapping();
    const yaml::Node& opts = o != nullptr && o->IsMapping() ? *o : kEmpty;
    Decode(opts, V2rayPluginOptions(), true, false, "plugin-opts", sink);
    if (Str(Lookup(opts, "mode", false)) != "websocket") {
      sink.Add(Sprintf("obfs mode error: %s", Str(Lookup(opts, "mode", false))), "NewShadowSocks");
    }
  } else if (!oneOf(plugin, {"obfs", "shadow-tls", "restls", "kcptun", "gost-plugin"})) {
    sink.Add(Sprintf("plugin %q is unknown and silently not used", plugin), "NewShadowSocks");
  }
  const int64_t uot = Int(key(p, "udp-over-tcp-version"));
  // Only versions 0, 1 and 2 are accepted, and 0 also covers an unset version.
  if (uot != 0 && uot != 1 && uot != 2) {
    sink.Add(Sprintf("unknown udp over tcp protocol version: %d", uot), "NewShadowSocks");
  }
}

void checkTLSPinned(const yaml::Node& p, std::string_view type, const Sink& sink) {
  // The pin is checked only when TLS is on; without TLS, the pin and the other TLS keys are
  // reported as ignored below.
  if (Bool(key(p, "tls"))) checkCertPin(p, sink);
  checkTLSOnly(p, sink, type == "http" ? "NewHttp" : "NewSocks5",
               {"sni", "skip-cert-verify", "fingerprint", "certificate", "private-key"});
}

void checkHysteria(const yaml::Node& p, const Sink& sink) {
  for (const char* k : {"up", "down"}) {
    const std::string v = str(p, k);
    // Both speeds are required, so an empty value also reads as 0 and is reported.
    if (stringToBps(v) == 0) {
      sink.Add(
          Sprintf("invaild %s speed: %s", std::string_view(k) == "up" ? "upload" : "download", v),
          "HysteriaOption.Speed");
    }
  }
  const std::string proto = str(p, "protocol");
  // An empty protocol is allowed, along with the three names.
  if (!oneOf(proto, {"", "udp", "wechat-video", "faketcp"})) {
    sink.Add(Sprintf("unsupported protocol %q", proto), "core.NewClient");
  }
  const std::string ports = str(p, "ports");
  std::string why;
  if (!ports.empty() && !portRanges(ports, &why)) {
    sink.Add(Sprintf("ports %q: %s", ports, why), "utils.NewUnsignedRanges");
  }
  // The single port is required only when no ports list is given.
  if (ports.empty()) checkPort(p, sink, false);
}

void checkHysteria2(const yaml::Node& p, const Sink& sink) {
  const std::string obfs = str(p, "obfs");
  if (!obfs.empty()) {
    if (str(p, "obfs-password").empty()) sink.Add("missing obfs password", "NewHysteria2");
    if (!oneOf(obfs, {"salamander", "gecko"})) {
      sink.Add(Sprintf("unknown obfs type: %s", obfs), "NewHysteria2");
    }
  }
  if (obfs != "gecko" && (has(p, "obfs-min-packet-size") || has(p, "obfs-max-packet-size"))) {
    sink.Add("obfs packet sizes are read only for the gecko obfuscation", "NewHysteria2");
  }
  for (const char* k : {"up", "down"}) {
    const std::string v = str(p, k);
    // Unlike Hysteria, empty speeds are allowed here; only a written value that reads as 0 is
    // reported.
    if (!v.empty() && stringToBps(v) == 0) {
      sink.Add(Sprintf("%s %q reads as 0 (StringToBps): the proxy silently uses BBR", k, v),
               "StringToBps");
    }
  }
  const std::string ports = str(p, "ports");
  std::string why;
  if (!ports.empty() && !portRanges(ports, &why)) {
    sink.Add(Sprintf("ports %q: %s", ports, why), "utils.NewUnsignedRanges");
  }
  if (ports.empty()) {
    // A port of 0 gets the "invalid port" entry here, and when the key is present it also gets the
    // range entry from checkPort.
    if (Int(key(p, "port")) == 0) sink.Add("invalid port", "NewHysteria2");
    checkPort(p, sink, true);
  }
  checkECH(p, sink);
}

void checkTuic(const yaml::Node& p, const Sink& sink) {
  // Either credential is enough, and both may be given.
  if (str(p, "token").empty() && str(p, "uuid").empty()) {
    sink.Add("neither token (v4) nor uuid (v5)", "NewTuic");
  }
  const std::string relay = str(p, "udp-relay-mode");
  if (!oneOf(relay, {"", "native", "quic"})) {
    sink.Add(Sprintf("udp-relay-mode %q is unknown and silently means native", relay), "NewTuic");
  }
  const std::string cc = str(p, "congestion-controller");
  if (!oneOf(cc, {"", "cubic", "new_reno", "bbr"})) {
    sink.Add(Sprintf("congestion-controller %q is unknown and silently means cubic", cc),
             "common.SetCongestionController");
  }
  const int64_t uos = Int(key(p, "udp-over-stream-version"));
  // Only versions 0 and 1 are accepted.
  if (uos != 0 && uos != 1) {
    sink.Add(Sprintf("unknown udp over stream protocol version: %d", uos), "NewTuic");
  }
  checkECH(p, sink);
}

bool key32(const std::string& s) {
  auto k = Base64Std(s);
  return k && k->size() == 32;
}

void checkReserved(const yaml::Node* r, const Sink& sink, const std::string& what) {
  if (r == nullptr || r->IsNull()) return;
  size_t n = 0;
  // A reserved value may be a sequence, where each item counts as one byte, or a standard Base64
  // string measured by its decoded length. A string that fails to decode leaves n at 0 and is
  // reported.
  if (r->IsSequence()) {
    n = r->Items().size();
  } else if (auto raw = Base64Std(Str(r))) {
    n = raw->size();
  }
  if (n != 3) {
    sink.Add(Sprintf("invalid reserved value%s, required 3 bytes, got %d", what, n),
             "NewWireGuard");
  }
}

void checkWireGuard(const yaml::Node& p, const Sink& sink) {
  if (!key32(str(p, "private-key"))) {
    sink.Add("decode private key: not 32 bytes of standard Base64", "NewWireGuard");
  }
  bool local = false;
  for (const char* k : {"ip", "ipv6"}) {
    std::string a = str(p, k);
    if (a.empty()) continue;
    local = true;
    // A bare address gets a host prefix, /32 for ip and /128 for ipv6, before it is parsed; the
    // message still quotes the address as written.
    if (a.find('/') == std::string::npos) a += std::string_view(k) == "ip" ? "/32" : "/128";
    if (!ParsePrefix(a)) {
      sink.Add(Sprintf("%s address parse error: %q", k, str(p, k)), "WireGuardOption.Prefixes");
    }
  }
  // At least one of ip and ipv6 must be set.
  if (!local) sink.Add("missing local address", "WireGuardOption.Prefixes");
  checkReserved(key(p, "reserved"), sink, "");
  const yaml::Node* peers = key(p, "peers");
  // With a non-empty peers list, each peer is checked and the top-level peer keys only have to
  // agree with peer 0. Without peers, the top-level keys are checked as the single peer below.
  if (peers != nullptr && peers->IsSequence() && !peers->Items().empty()) {
    for (size_t i = 0; i < peers->Items().size(); ++i) {
      const yaml::Node& peer = peers->Items()[i];
      // Entries that are not mappings are skipped, but they still take an index, so the peer
      // numbers in messages match the positions in the list.
      if (!peer.IsMapping()) continue;
      if (!key32(Str(Lookup(peer, "public-key", true)))) {
        sink.Add(Sprintf("decode public key for peer %d: not 32 bytes of standard Base64", i),
                 "NewWireGuard");
      }
      const std::string psk = Str(Lookup(peer, "pre-shared-key", true));
      // A pre-shared key is optional, but when it is given it must be 32 bytes.
      if (!psk.empty() && !key32(psk)) {
        sink.Add(Sprintf("decode pre shared key for peer %d", i), "NewWireGuard");
      }
      const auto ips = Strs(Lookup(peer, "allowed-ips", true));
      if (ips.empty()) sink.Add(Sprintf("missing allowed_ips for peer %d", i), "NewWireGuard");
      for (const auto& ip : ips) {
        if (!ParsePrefix(ip)) {
          sink.Add(Sprintf("peer %d: allowed-ips %q is not a prefix", i, ip), "NewWireGuard");
        }
      }
      checkReserved(Lookup(peer, "reserved", true), sink, Sprintf(" for peer %d", i));
      if (Str(Lookup(peer, "server", true)).empty()) {
        sink.Add(Sprintf("peer %d has no server", i), "WireGuardPeerOption.Addr");
      }
      // A missing peer port falls below 1 only if Int reads it that way; any value outside 1-65535
      // is reported.
      const int64_t port = Int(Lookup(peer, "port", true));
      if (port < 1 || port > 65535) {
        sink.Add(Sprintf("peer %d: port %d is outside 1-65535", i, port),
                 "WireGuardPeerOption.Addr");
      }
    }
    // With peers the top-level peer keys are never read; the converter may
    // repeat the first peer there, which loses nothing.
    const yaml::Node& first = peers->Items()[0];
    for (const char* k : {"server", "port", "public-key", "pre-shared-key", "allowed-ips"}) {
      if (!has(p, k) || !first.IsMapping()) continue;
      const yaml::Node* mine = key(p, k);
      const yaml::Node* theirs = Lookup(first, k, true);
      // A list value such as allowed-ips is compared item by item, and any other value is compared
      // as a string.
      const bool same = mine->IsSequence() ? Strs(mine) == Strs(theirs) : Str(mine) == Str(theirs);
      if (!same) {
        sink.Add(Sprintf("%s beside peers differs from peer 0's and is never read", k),
                 "NewWireGuard");
      }
    }
    // Returning here keeps the single-peer checks below from flagging top-level keys that are not
    // read.
    return;
  }
  if (!key32(str(p, "public-key"))) {
    sink.Add("decode peer public key: not 32 bytes of standard Base64", "NewWireGuard");
  }
  if (str(p, "server").empty()) sink.Add("no server", "WireGuardOption.Addr");
  checkPort(p, sink, false);
}

}  // namespace

void CheckProxy(const yaml::Node& p, std::string_view type, const Sink& sink) {
  // Every type goes through the ip-version and client-fingerprint checks first.
  const std::string ipVersion = str(p, "ip-version");
  if (!oneOf(ipVersion, {"", "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"})) {
    sink.Add(Sprintf("ip-version %q is unknown and silently means dual", ipVersion),
             "C.NewDNSPrefer");
  }
  // The fingerprint name is checked for every type, even types that do not read it.
  checkClientFingerprint(p, sink);
  if (type == "vless") {
    checkPort(p, sink, false);
    checkVless(p, sink);
    checkCertPin(p, sink);
    checkECH(p, sink);
  } else if (type == "vmess") {
    checkPort(p, sink, false);
    checkVmess(p, sink);
    checkCertPin(p, sink);
    checkECH(p, sink);
  } else if (type == "trojan") {
    checkPort(p, sink, false);
    checkTrojan(p, sink);
    checkCertPin(p, sink);
    checkECH(p, sink);
  } else if (type == "ss") {
    checkPort(p, sink, false);
    checkShadowsocks(p, sink);
  } else if (type == "socks5" || type == "http") {
    checkPort(p, sink, false);
    checkTLSPinned(p, type, sink);
  } else if (type == "hysteria") {
    checkHysteria(p, sink);
    checkCertPin(p, sink);
  } else if (type == "hysteria2") {
    checkHysteria2(p, sink);
    checkCertPin(p, sink);
  } else if (type == "tuic") {
    checkPort(p, sink, false);
    checkTuic(p, sink);
    checkCertPin(p, sink);
  } else if (type == "wireguard") {
    // Any type not listed gets only the two common checks above.
    checkWireGuard(p, sink);
  }
}

}  // namespace ost::loadcheck
