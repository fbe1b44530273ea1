// The VLESS, VMess, Trojan, Shadowsocks, SOCKS and HTTP converters.
#include <algorithm>
#include <array>

#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {

constexpr std::string_view kVision = "xtls-rprx-vision";
constexpr int64_t kMaxPaddingTotal = 65553;

// The shadowsocks ciphers mihomo accepts; any other method makes the core refuse
// the whole document, so such an outbound is skipped instead.
// clang-format off
constexpr std::array<std::string_view, 34> kShadowsocksCiphers = {
    "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "rc4-md5", "chacha20", "chacha20-ietf",
    "xchacha20", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "rabbit128-poly1305", "aegis-128l", "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
};
// clang-format on

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  // Empty pieces are kept: "a--b" gives "a", "", "b", and an empty input gives one empty piece,
  // which the callers then reject as a bad part.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// A flow with "none" read as no flow and the -udp443 suffix removed.
std::string_view normalizeFlow(std::string_view flow) {
  flow = xray::TrimSpace(flow);
  // "xtls-rprx-vision-udp443" becomes "xtls-rprx-vision"; the result views the caller's string, so
  // it must not outlive it.
  if (flow == "none") return {};
  constexpr std::string_view kSuffix = "-udp443";
  if (flow.ends_with(kSuffix)) flow.remove_suffix(kSuffix.size());
  return flow;
}

// Checks the padding parameters of a VLESS encryption value: each is a-b-c; the
// first is at least 100-35-35; the parameters at even positions add the larger
// of b and c to a total bounded by kMaxPaddingTotal. The total is checked after
// every addition, so no sum can grow past the bound.
ost::Status checkPadding(const std::vector<std::string_view>& params) {
  int64_t total = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string_view p = params[i];
    const auto parts = splitAll(p, '-');
    // Pieces past the third are ignored, so "100-35-35-9" passes; an empty piece from "100--35"
    // fails here before any number is read.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Errorf("padding parameter %q must have the form a-b-c", p);
    }
    const auto a = parseInteger(parts[0]);
    const auto b = parseInteger(parts[1]);
    const auto c = parseInteger(parts[2]);
    if (!a || !b || !c) return Errorf("padding parameter %q is not numeric", p);
    // Only the first parameter has a floor; later ones may be small.
    if (i == 0 && (*a < 100 || *b < 35 || *c < 35)) {
      return Errorf("the first padding parameter %q must be at least 100-35-35", p);
    }
    // Odd positions add nothing to the total. Example: "100-35-50" then "7-500-500" adds max(35,
    // 50) = 50 and skips the second, giving 50.
    if (i % 2 != 0) continue;
    total += std::max(*b, *c);
    if (total > kMaxPaddingTotal) {
      return Error("the total padding length must not exceed 65553");
    }
  }
  return {};
}

// The `encryption` value of a VLESS endpoint: empty for none, the trimmed value
// when it is a client setting mihomo implements, an error otherwise.
ost::Result<std::string> vlessEncryption(std::string_view raw) {
  const std::string_view v = xray::TrimSpace(raw);
  if (v.empty() || v == "none") return std::string();
  // Expected shape: mlkem768x25519plus.mode.rtt, then padding parameters and keys in any order.
  const auto parts = splitAll(v, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") {
    return Errorf("unsupported vless encryption %q: mihomo only implements mlkem768x25519plus", v);
  }
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") {
    return Errorf("invalid vless encryption %q: mode must be native, xorpub or random", v);
  }
  if (parts[2] != "1rtt" && parts[2] != "0rtt") {
    return Errorf(
        "invalid vless encryption %q: the client field takes 1rtt or 0rtt, not %q (a value like "
        "\"600s\" belongs in the server's decryption field)",
        v, parts[2]);
  }
  std::vector<std::string_view> padding;
  bool haveKey = false;
  for (size_t i = 3; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // A part shorter than 20 characters is taken as a padding parameter; anything longer must be a
    // key.
    if (part.size() < 20) {
      padding.push_back(part);
      continue;
    }
    // Error texts show only the first 16 characters of a key, so a long key does not flood the
    // diagnostic.
    const std::string shown = std::string(part.substr(0, 16)) + "...";
    const auto key = xray::DecodeBase64(xray::TrimSpace(part), true, false);
    if (!key) return Errorf("invalid vless encryption %q: key %q is not raw-URL base64", v, shown);
    // A 32-byte key or a 1184-byte key is accepted; any other length fails the whole value.
    if (key->size() != 32 && key->size() != 1184) {
      return Errorf("invalid vless encryption %q: key %q decodes to %d bytes, expected 32 or 1184",
                    v, shown, key->size());
    }
    haveKey = true;
  }
  // At least one key is required; padding alone is not enough.
  if (!haveKey) return Errorf("invalid vless encryption %q: no server key found", v);
  if (!padding.empty()) {
    if (auto st = checkPadding(padding); !st) {
      return Errorf("invalid vless encryption %q: %w", v, st.error());
    }
  }
  return std::string(v);
}

// Checks the keys of a Shadowsocks 2022 password: one key, or an identity key
// chain joined by colons (AES only), each standard padded Base64 of the
// method's key size. The core refuses the whole document over a key it cannot
// decode, and Xray refuses the outbound.
ost::Status checkShadowsocks2022(std::string_view cipher, std::string_view password) {
  constexpr std::string_view kPrefix = "2022-blake3-";
  if (!cipher.starts_with(kPrefix)) return {};
  // AES-128 takes 16-byte keys; the AES-256 and ChaCha20 variants take 32.
  const size_t keySize = cipher == "2022-blake3-aes-128-gcm" ? 16 : 32;
  const auto keys = splitAll(password, ':');
  // Only ChaCha20 refuses a colon chain; an AES chain is checked key by key below.
  if (keys.size() > 1 && cipher == "2022-blake3-chacha20-poly1305") {
    return Errorf("the %s method takes one key, not %d", cipher, keys.size());
  }
  for (std::string_view key : keys) {
    auto raw = xray::DecodeBase64(key, false, true);
    // An empty password splits into one empty key, which cannot yield 16 or 32 bytes, so it fails
    // here.
    if (!raw || raw->size() != keySize) {
      return Errorf("the %s password needs keys of %d bytes in Base64, not %q", cipher, keySize,
                    key);
    }
  }
  return {};
}

// True when the stream is raw TCP without a masquerade header.
bool plainTCP(const xray::StreamSettings* s) {
  if (xray::NetworkName(s) != "tcp") return false;
  const xray::TCPConfig* tcp = s != nullptr ? s->TCP() : nullptr;
  // No TCP settings or no header counts as plain; so does a header type that is blank or "none" in
  // any case.
  if (tcp == nullptr || !tcp->Header) return true;
  const std::string type = xray::Lower(xray::TrimSpace(tcp->Header->Type));
  return type.empty() || type == "none";
}

// The TLS layer of a SOCKS or HTTP proxy: mihomo takes the server name (HTTP
// only; SOCKS sends the address), the certificate check and a pin, and sends
// Go's own hello. Anything else the layer needs is an error.
ost::Status applyProxyTLS(Converter& c, yamlx::Map& m, const xray::StreamSettings* s,
                          std::string_view word, std::string_view server, bool hasSNI) {
  // The transport is checked before security, so a WebSocket stream fails here even when its
  // security is "none".
  if (!plainTCP(s)) {
    return Errorf("mihomo's %s proxy cannot carry the %s transport", word, xray::NetworkName(s));
  }
  const std::string security = xray::SecurityName(s);
  // With no security nothing is written, not even tls: false.
  if (security == "none") return {};
  if (security != "tls") return Errorf("mihomo's %s proxy cannot use %s security", word, security);
  m.Set("tls", true);
  const xray::TLSConfig* tls = s->TLS();
  // Without TLS settings only the option-wide certificate choice applies.
  if (tls == nullptr) {
    m.SetBoolTrue("skip-cert-verify", c.opts().SkipCertVerify);
    return {};
  }
  const std::string_view sni = xray::TrimSpace(tls->ServerName);
  if (hasSNI) {
    m.SetStr("sni", sni);
  } else if (!sni.empty() && sni != server) {
    return Errorf("mihomo's %s proxy sends the server address as TLS server name, not %q", word,
                  sni);
  }
  m.SetBoolTrue("skip-cert-verify", tls->AllowInsecure || c.opts().SkipCertVerify);
  if (auto st = applyCertPin(c, m, tls->PinnedPeerCertSha256); !st) return st;
  if (!xray::TrimSpace(tls->ECHConfigList).empty()) {
    return Errorf("mihomo's %s proxy cannot use ECH", word);
  }
  // Empty and "unsafe" are not warned about; any other fingerprint is dropped with a warning, not
  // refused.
  if (const std::string fp = xray::Lower(xray::TrimSpace(tls->Fingerprint));
      !fp.empty() && fp != "unsafe") {
    c.warn("mihomo's %s proxy cannot send the uTLS fingerprint %q; it uses Go's own hello", word,
           fp);
  }
  return {};
}

// The part shared by the VLESS, VMess and Trojan converters after their own
// keys: UDP, multiplexing, TLS, transport and dialer.
ost::Status applyV2RayTail(Converter& c, yamlx::Map& m, const xray::Outbound& ob,
                           std::string_view protocol, const TLSTarget& target, bool v2rayFamily) {
  // The order is the one the header prescribes: TLS before transport, dialer last. An error from
  // TLS or transport returns before the dialer runs, and the caller drops m.
  udpFlag(c, m);
  applyMux(c, m, ob, v2rayFamily);
  if (auto st = applyTLS(c, m, ob.Stream(), target); !st) return st;
  if (auto st = applyTransport(c, m, ob.Stream(), protocol); !st) return st;
  applyDialer(c, m, ob);
  return {};
}

}  // namespace

ProxyList convertVLESS(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::VLESSSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the vless outbound has no server");
  // Warned once per outbound, not once per endpoint.
  if (!xray::TrimSpace(settings->Seed).empty()) {
    c.warn("vless \"seed\" has no mihomo equivalent and was dropped");
  }
  std::vector<yamlx::Map> out;
  // An error on any endpoint fails the whole outbound and discards the maps built for earlier
  // ones. Names already handed out stay taken in used_.
  for (const auto& e : endpoints) {
    yamlx::Map m;
    // The name is claimed before base checks the address, so an endpoint that then fails still
    // uses up its name.
    const std::string name = c.name(preferred, ob.Tag, "vless", e.Address, e.Port);
    if (auto st = base(m, name, "vless", e.Address, e.Port); !st) return st.error();
    // The ID is checked only after base has written the head; on failure the map is discarded with
    // the rest.
    if (e.ID.empty()) return Error("the vless outbound has no user id");
    m.Set("uuid", e.ID);
    const std::string_view flow = normalizeFlow(e.Flow);
    if (!flow.empty()) {
      if (flow != kVision) {
        return Errorf("mihomo only supports the xtls-rprx-vision flow, not %q", e.Flow);
      }
      m.Set("flow", flow);
    }
    auto enc = vlessEncryption(e.Encryption);
    if (!enc) return enc.error();
    m.SetStr("encryption", *enc);
    if (auto st = applyV2RayTail(c, m, ob, "vless", kV2RayTarget, true); !st) return st.error();
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList convertVMess(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::VMessSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the vmess outbound has no server");
  std::vector<yamlx::Map> out;
  for (const auto& e : endpoints) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "vmess", e.Address, e.Port);
    if (auto st = base(m, name, "vmess", e.Address, e.Port); !st) return st.error();
    if (e.ID.empty()) return Error("the vmess outbound has no user id");
    m.Set("uuid", e.ID);
    // Xray always speaks the AEAD handshake; a non-zero alterId would make mihomo
    // use the legacy one, which Xray servers refuse.
    m.Set("alterId", 0);
    if (e.AlterID != 0) {
      c.warn("vmess alterId %d was written as 0: Xray always uses the AEAD handshake", e.AlterID);
    }
    const bool kept = e.Security == "none" || e.Security == "zero" || e.Security == "aes-128-gcm" ||
                      e.Security == "chacha20-poly1305";
    // Any security outside the four kept values, "auto" and unknown words included, is written as
    // "auto".
    m.Set("cipher", kept ? std::string_view(e.Security) : std::string_view("auto"));
    // A plain substring test on the experiments text; the key is written only when it holds.
    m.SetBoolTrue("authenticated-length",
                  e.Experiments.find("AuthenticatedLength") != std::string::npos);
    if (e.Experiments.find("NoTerminationSignal") != std::string::npos) {
      c.warn("the vmess NoTerminationSignal experiment has no mihomo equivalent and was dropped");
    }
    if (auto st = applyV2RayTail(c, m, ob, "vmess", kV2RayTarget, true); !st) return st.error();
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList convertTrojan(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::TrojanSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the trojan outbound has no server");
  std::vector<yamlx::Map> out;
  for (const auto& e : endpoints) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "trojan", e.Address, e.Port);
    if (auto st = base(m, name, "trojan", e.Address, e.Port); !st) return st.error();
    const std::string_view password = xray::TrimSpace(e.Password);
    if (password.empty()) return Error("the trojan outbound has no password");
    m.Set("password", password);
    // Trojan still writes no flow; normalizeFlow only decides whether to warn, so "none" or an
    // empty flow stays silent.
    if (!normalizeFlow(e.Flow).empty()) {
      c.warn("trojan flow %q has no mihomo equivalent and was dropped", xray::TrimSpace(e.Flow));
    }
    // Trojan passes false, so applyMux adds no XUDP packet encoding.
    if (auto st = applyV2RayTail(c, m, ob, "trojan", kTrojanTarget, false); !st) {
      return st.error();
    }
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList convertShadowsocks(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::ShadowsocksSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the shadowsocks outbound has no server");
  const xray::StreamSettings* stream = ob.Stream();
  std::vector<yamlx::Map> out;
  for (const auto& e : endpoints) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "ss", e.Address, e.Port);
    if (auto st = base(m, name, "ss", e.Address, e.Port); !st) return st.error();
    // Case and spaces are normalized before the aliases, so "CHACHA20-POLY1305 " ends up as
    // "chacha20-ietf-poly1305".
    std::string cipher = xray::Lower(xray::TrimSpace(e.Method));
    if (cipher == "plain") cipher = "none";
    if (cipher == "chacha20-poly1305") cipher = "chacha20-ietf-poly1305";
    if (cipher == "xchacha20-poly1305") cipher = "xchacha20-ietf-poly1305";
    if (std::find(kShadowsocksCiphers.begin(), kShadowsocksCiphers.end(), cipher) ==
        kShadowsocksCiphers.end()) {
      return Errorf("unsupported shadowsocks method %q", e.Method);
    }
    // Runs on the normalized cipher, so the key check for 2022 methods sees the same name as the
    // allow-list.
    if (auto st = checkShadowsocks2022(cipher, e.Password); !st) return st.error();
    m.Set("cipher", cipher);
    m.Set("password", e.Password);
    udpFlag(c, m);
    if (e.UoT) {
      m.Set("udp-over-tcp", true);
      // The version is written only with udp-over-tcp on; otherwise neither key appears.
      m.SetInt("udp-over-tcp-version", e.UoTVer);
    }
    // Anything beyond plain TCP with no security needs mihomo's v2ray-plugin; v2rayPluginOpts
    // refuses what the plugin cannot carry.
    if (!plainTCP(stream) || xray::SecurityName(stream) != "none") {
      // The server is read back from m, so the plugin compares its Host against the address
      // exactly as base wrote it.
      const yamlx::Value* server = m.Get("server");
      auto plugin = v2rayPluginOpts(c, stream, *server->As<std::string>());
      if (!plugin) return plugin.error();
      m.Set("plugin", "v2ray-plugin");
      m.Set("plugin-opts", std::move(*plugin));
    }
    // Shadowsocks has no mux or applyTLS step; the dialer is still last.
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList convertSOCKS(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::ProxyServerSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the socks outbound has no server");
  const xray::StreamSettings* stream = ob.Stream();
  std::vector<yamlx::Map> out;
  for (const auto& e : endpoints) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "socks5", e.Address, e.Port);
    if (auto st = base(m, name, "socks5", e.Address, e.Port); !st) return st.error();
    // Username and password are written from the endpoint as given.
    m.SetStr("username", e.User);
    m.SetStr("password", e.Pass);
    udpFlag(c, m);
    // false: the SOCKS proxy writes no sni key, so applyProxyTLS only checks that any server name
    // matches the address.
    if (auto st = applyProxyTLS(c, m, stream, "socks5", xray::TrimSpace(e.Address), false); !st) {
      return st.error();
    }
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList convertHTTP(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::ProxyServerSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  const auto endpoints = settings->Endpoints();
  if (endpoints.empty()) return Error("the http outbound has no server");
  const xray::StreamSettings* stream = ob.Stream();
  std::vector<yamlx::Map> out;
  for (const auto& e : endpoints) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "http", e.Address, e.Port);
    if (auto st = base(m, name, "http", e.Address, e.Port); !st) return st.error();
    m.SetStr("username", e.User);
    m.SetStr("password", e.Pass);
    // HTTP has no udpFlag step, unlike SOCKS.
    if (auto st = applyProxyTLS(c, m, stream, "http", xray::TrimSpace(e.Address), true); !st) {
      return st.error();
    }
    // StringMap keeps the names in ascending byte order.
    yamlx::Map headers;
    for (const auto& [k, v] : e.Headers) headers.SetStr(k, v);
    // An empty header set writes no headers key at all.
    if (headers.Len() > 0) m.Set("headers", std::move(headers));
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace ost::xrayconv::convert
