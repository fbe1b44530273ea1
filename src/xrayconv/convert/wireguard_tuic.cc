// The WireGuard and TUIC converters.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {

// The reserved bytes of a WireGuard outbound: an array of integers (each taken
// modulo 256) or a Base64 text in any of Go's four encodings. Anything else
// gives no bytes.
std::vector<uint8_t> reservedBytes(const xray::Json& j) {
  // Stays empty for any input it cannot read, which the caller treats as no reserved bytes.
  std::vector<uint8_t> out;
  if (j.is_array()) {
    for (const auto& item : j) {
      // Unsigned values wrap: 257 gives 1.
      if (item.is_number_unsigned()) {
        out.push_back(static_cast<uint8_t>(item.get<uint64_t>() % 256));
      } else if (item.is_number_integer()) {
        // Negative values go through uint64_t first, so -1 gives 255 and -256 gives 0.
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(item.get<int64_t>()) % 256));
      } else {
        // A single element that is not an integer (a float, a string) discards the whole array.
        return {};
      }
    }
    return out;
  }
  if (!j.is_string()) return out;
  const auto& text = j.get_ref<const std::string&>();
  // A failed decode leaves the result empty rather than failing.
  if (auto bytes = DecodeBase64Any(text)) out.assign(bytes->begin(), bytes->end());
  return out;
}

// Keeps the order and copies every item, blank ones included.
yamlx::FlowSeq flowSeq(const std::vector<std::string>& items) {
  yamlx::FlowSeq out;
  for (const auto& s : items) out.items.emplace_back(s);
  return out;
}

// A peer's allowedIPs; Xray routes everything through a peer that names none,
// and mihomo refuses a peer without the list.
yamlx::FlowSeq allowedIPs(Converter& c, const xray::WireGuardPeer& p) {
  if (!p.AllowedIPs.empty()) return flowSeq(p.AllowedIPs);
  // The peer is named by its trimmed endpoint, the only identifying text it has.
  c.warn("the wireguard peer %q has no allowedIPs; Xray's defaults 0.0.0.0/0 and ::/0 were written",
         TrimSpace(p.Endpoint));
  return flowSeq({"0.0.0.0/0", "::/0"});
}

// One TUIC server: the trimmed address (address, else server), port and
// credentials.
struct TUICEndpoint {
  // Taken from address when it is not empty, else from server.
  std::string Address;
  int64_t Port = 0;
  // Both credential sets are kept; convertTUIC prefers UUID and falls back to Token.
  std::string UUID, Password, Token;
};

// Each non-null entry of Servers becomes one endpoint; the top-level fields are used only when no
// entry is left, including a list made only of nulls.
std::vector<TUICEndpoint> tuicEndpoints(const xray::TUICSettings& s) {
  std::vector<TUICEndpoint> out;
  for (const auto& v : s.Servers) {
    if (!v) continue;
    out.push_back(TUICEndpoint{xray::FirstNonEmpty({v->Address, v->Server}), v->Port,
                               std::string(TrimSpace(v->UUID)), std::string(TrimSpace(v->Password)),
                               std::string(TrimSpace(v->Token))});
  }
  if (out.empty()) {
    out.push_back(TUICEndpoint{xray::FirstNonEmpty({s.Address, s.Server}), s.Port,
                               std::string(TrimSpace(s.UUID)), std::string(TrimSpace(s.Password)),
                               std::string(TrimSpace(s.Token))});
  }
  return out;
}

// A WireGuard key as mihomo reads it: standard Base64 with padding of exactly
// 32 bytes. Xray also takes 64 hex digits and Base64 in either alphabet with or
// without padding, so those forms are re-encoded; anything else is an error,
// because the core refuses a whole profile over one key it cannot decode.
ost::Result<std::string> wireGuardKey(std::string_view field, std::string_view key) {
  // A 64-character key is tried as hex first; if it is not hex it falls through to Base64, where
  // 64 characters decode to 48 bytes and fail the length check.
  if (key.size() == 64) {
    if (auto raw = DecodeHex(key)) return EncodeBase64(*raw);
  }
  // Padding is stripped so a single unpadded decoder reads padded and unpadded text alike.
  std::string_view bare = key;
  while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
  // The alphabet follows the text: a '+' or '/' selects standard Base64, otherwise the URL-safe
  // one is used, which also reads text made only of characters the two alphabets share.
  const bool urlSafe = bare.find_first_of("+/") == std::string_view::npos;
  auto raw = DecodeBase64(bare, {.URLSafe = urlSafe, .Padded = false});
  if (!raw || raw->size() != 32) {
    return Errorf("the wireguard %s %q is not a key of 32 bytes in Base64 or hex", field, key);
  }
  // Re-encoded as standard padded Base64, 44 characters for 32 bytes.
  return EncodeBase64(*raw);
}

// The optional key of a peer: empty stays empty.
ost::Result<std::string> optionalWireGuardKey(std::string_view field, std::string_view key) {
  // Trimmed here, so wireGuardKey and its error message see the key without surrounding spaces.
  key = TrimSpace(key);
  if (key.empty()) return std::string();
  return wireGuardKey(field, key);
}

}  // namespace

// Builds one wireguard node from the first non-null peer: that peer supplies server, port and
// keys, and all peers share the tunnel's local addresses, MTU and reserved bytes. Errors on the
// outbound or the primary peer fail the conversion, while a bad secondary peer is only dropped
// with a warning.
ProxyList convertWireGuard(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::WireGuardSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  std::vector<const xray::WireGuardPeer*> peers;
  for (const auto& p : settings->Peers) {
    // Null entries are skipped, so the first peer may not be at index 0 of the source.
    if (p) peers.push_back(&*p);
  }
  if (peers.empty()) return Error("the wireguard outbound has no peers");
  const std::string_view secretKey = TrimSpace(settings->SecretKey);
  if (secretKey.empty()) return Error("the wireguard outbound has no secretKey");
  // The secret key is already trimmed here, and its format is checked before anything is written.
  auto privateKey = wireGuardKey("secretKey", secretKey);
  if (!privateKey) return privateKey.error();
  // Every later use of "the peer" refers to this one, which has already passed the endpoint and
  // key checks.
  const xray::WireGuardPeer& primary = *peers.front();
  auto hp = splitEndpoint(primary.Endpoint);
  // The parse error is wrapped so the message says which value failed.
  if (!hp) return Errorf("peer endpoint: %w", hp.error());
  auto publicKey = optionalWireGuardKey("publicKey", primary.PublicKey);
  if (!publicKey) return publicKey.error();
  auto preSharedKey = optionalWireGuardKey("preSharedKey", primary.PreSharedKey);
  if (!preSharedKey) return preSharedKey.error();

  yamlx::Map m;
  const std::string name = c.name(preferred, ob.Tag, "wireguard", hp->host, hp->port);
  if (auto st = base(m, name, "wireguard", hp->host, hp->port); !st) return st.error();
  m.Set("private-key", *privateKey);
  m.SetStr("public-key", *publicKey);
  m.SetStr("pre-shared-key", *preSharedKey);

  std::string ip, ipv6;
  for (const auto& a : settings->Address) {
    std::string_view addr = TrimSpace(a);
    if (addr.empty()) continue;
    addr = addr.substr(0, addr.find('/'));
    std::string& slot = addr.find(':') == std::string_view::npos ? ip : ipv6;
    if (slot.empty()) slot = std::string(addr);
  }
  if (ip.empty() && ipv6.empty()) {
    // mihomo refuses a tunnel without a local address; Xray uses these.
    ip = "10.0.0.1";
    ipv6 = "fd59:7153:2388:b5fd:0000:0000:0000:0001";
    c.warn("the wireguard outbound has no address; Xray's defaults %s and %s were written", ip,
           ipv6);
  }
  m.SetStr("ip", ip);
  m.SetStr("ipv6", ipv6);
  // peers.front() is the primary peer, so the top-level allowed-ips are its list or Xray's
  // defaults.
  m.Set("allowed-ips", allowedIPs(c, *peers.front()));
  m.SetInt("mtu", settings->MTU);
  m.SetInt("persistent-keepalive", primary.KeepAlive);
  const auto reserved = reservedBytes(settings->Reserved.Value);
  // Only the empty and the 3-byte forms are accepted; [1, 2] fails with "not 2".
  if (!reserved.empty() && reserved.size() != 3) {
    return Errorf("the wireguard reserved bytes must be empty or 3 bytes, not %d", reserved.size());
  }
  yamlx::FlowSeq reservedSeq;
  // Written as integers, in source order.
  for (uint8_t b : reserved) reservedSeq.items.emplace_back(static_cast<int64_t>(b));
  if (!reservedSeq.items.empty()) m.Set("reserved", reservedSeq);
  udpFlag(c, m);

  // A peers list is built only for a tunnel with more than one peer; every peer is re-checked, and
  // a failure drops only that peer.
  if (peers.size() > 1) {
    yamlx::Seq list;
    for (const xray::WireGuardPeer* p : peers) {
      auto peerHP = splitEndpoint(p->Endpoint);
      if (!peerHP) {
        c.warn("wireguard peer with endpoint %q was dropped: %v", p->Endpoint, peerHP.error());
        continue;
      }
      auto peerPublic = optionalWireGuardKey("publicKey", p->PublicKey);
      auto peerShared = optionalWireGuardKey("preSharedKey", p->PreSharedKey);
      if (!peerPublic || !peerShared) {
        // If both keys fail, the public key's error is the one reported.
        const auto& bad = peerPublic ? peerShared : peerPublic;
        c.warn("wireguard peer with endpoint %q was dropped: %v", p->Endpoint, bad.error());
        continue;
      }
      yamlx::Map pm;
      pm.Set("server", peerHP->host);
      pm.Set("port", peerHP->port);
      pm.SetStr("public-key", *peerPublic);
      pm.SetStr("pre-shared-key", *peerShared);
      if (p == &primary) {
        // The primary reuses the value already written, so a missing allowedIPs is not warned
        // about twice.
        pm.Set("allowed-ips", *m.Get("allowed-ips"));
      } else {
        pm.Set("allowed-ips", allowedIPs(c, *p));
      }
      // Xray's reserved bytes belong to every peer of the tunnel.
      if (!reservedSeq.items.empty()) pm.Set("reserved", reservedSeq);
      list.items.emplace_back(std::move(pm));
    }
    // If every other peer was dropped, the top-level keys already describe the lone peer and no
    // list is written.
    if (list.items.size() > 1) m.Set("peers", std::move(list));
  }
  applyDialer(c, m, ob);
  return std::vector<yamlx::Map>{std::move(m)};
}

// Builds one tuic node per endpoint; SNI, ALPN and certificate checking are worked out once and
// shared by all of them, and an error on any endpoint fails the whole outbound.
ProxyList convertTUIC(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto settings = unmarshalSettings<xray::TUICSettings>(ob);
  if (!settings) return settings.error();
  if (auto st = checkFinalMask(ob.Stream(), false); !st) return st.error();
  // Without streamSettings there is no TLS block, and the tuic settings alone decide.
  const xray::TLSConfig* tls = ob.StreamSettings ? ob.StreamSettings->TLS() : nullptr;
  std::string sni(TrimSpace(settings->SNI));
  // The tuic settings' own SNI wins; the TLS serverName is only a fallback.
  if (sni.empty() && tls != nullptr) sni = xray::FirstNonEmpty({tls->ServerName});
  const xray::StringList* alpn = &settings->ALPN;
  // A pointer chooses between the two lists without copying; the TLS ALPN is used only when the
  // tuic one is empty.
  if (alpn->empty() && tls != nullptr) alpn = &tls->ALPN;
  const bool insecure =
      settings->Insecure || (tls != nullptr && tls->AllowInsecure) || c.opts().SkipCertVerify;

  std::vector<yamlx::Map> out;
  for (const auto& e : tuicEndpoints(*settings)) {
    yamlx::Map m;
    const std::string name = c.name(preferred, ob.Tag, "tuic", e.Address, e.Port);
    if (auto st = base(m, name, "tuic", e.Address, e.Port); !st) return st.error();
    // A UUID wins over a token; a password is written only with a UUID.
    if (!e.UUID.empty()) {
      m.Set("uuid", e.UUID);
      m.SetStr("password", e.Password);
    } else if (!e.Token.empty()) {
      m.Set("token", e.Token);
    } else {
      // One endpoint without credentials fails the whole outbound, even if the other endpoints are
      // complete.
      return Error("the tuic outbound has neither a uuid nor a token");
    }
    m.SetStr("sni", sni);
    if (!alpn->empty()) m.Set("alpn", flowSeq(*alpn));
    m.SetBoolTrue("skip-cert-verify", insecure);
    // The first non-empty of the two spellings is used, and likewise for the relay mode below.
    m.SetStr("congestion-controller",
             xray::FirstNonEmpty({settings->CongestionControl, settings->CongestionControlAlt}));
    m.SetStr("udp-relay-mode",
             xray::FirstNonEmpty({settings->UDPRelayMode, settings->UDPRelayModeAlt}));
    m.SetBoolTrue("reduce-rtt", settings->ReduceRTT || settings->ReduceRTTAlt);
    m.SetInt("heartbeat-interval", settings->HeartbeatInterval);
    m.SetBoolTrue("disable-sni", settings->DisableSNI);
    // mihomo's TUIC always carries UDP and has no udp key.
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace ost::xrayconv::convert
