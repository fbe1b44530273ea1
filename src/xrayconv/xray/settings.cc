/*
 * Binds each protocol's settings record to its JSON keys through field tables, decodes an
 * outbound's settings object into those records, and flattens Xray's two shapes (a server list
 * under vnext or servers, and flat single-server fields) into one endpoint list per protocol. Each
 * Decode overload hands its record to detail::DecodeBorrowed, which finds that type's table. The
 * Endpoints methods and ParsedObfs then read only the decoded record, so Decode must run first.
 * Where two JSON spellings feed separate members, this file settles only alterId/alterid and
 * obfsPassword/obfs-password; the other pairs are kept side by side for the code that reads them.
 */
#include "xrayconv/xray/settings.h"

#include "xrayconv/xray/decode.h"

namespace ost::xrayconv::xray {
namespace detail {

// Each OST_XF entry pairs one JSON key with one member of the named struct. Listing "alterId" and
// "alterid", or "auth_str" and "authStr", as separate entries keeps both values in separate
// members rather than letting one overwrite the other.
OST_XTABLE(VLESSUser, OST_XF(VLESSUser, "id", ID), OST_XF(VLESSUser, "flow", Flow),
           OST_XF(VLESSUser, "encryption", Encryption), OST_XF(VLESSUser, "level", Level),
           OST_XF(VLESSUser, "email", Email))
OST_XTABLE(VLESSVnext, OST_XF(VLESSVnext, "address", Address), OST_XF(VLESSVnext, "port", Port),
           OST_XF(VLESSVnext, "users", Users))
OST_XTABLE(VLESSSettings, OST_XF(VLESSSettings, "vnext", Vnext),
           OST_XF(VLESSSettings, "address", Address), OST_XF(VLESSSettings, "port", Port),
           OST_XF(VLESSSettings, "id", ID), OST_XF(VLESSSettings, "flow", Flow),
           OST_XF(VLESSSettings, "encryption", Encryption), OST_XF(VLESSSettings, "seed", Seed),
           OST_XF(VLESSSettings, "level", Level))
OST_XTABLE(VMessUser, OST_XF(VMessUser, "id", ID), OST_XF(VMessUser, "alterId", AlterID),
           OST_XF(VMessUser, "alterid", AlterIDAlt), OST_XF(VMessUser, "security", Security),
           OST_XF(VMessUser, "level", Level), OST_XF(VMessUser, "email", Email),
           OST_XF(VMessUser, "experiments", Experiments))
OST_XTABLE(VMessVnext, OST_XF(VMessVnext, "address", Address), OST_XF(VMessVnext, "port", Port),
           OST_XF(VMessVnext, "users", Users))
OST_XTABLE(VMessSettings, OST_XF(VMessSettings, "vnext", Vnext),
           OST_XF(VMessSettings, "address", Address), OST_XF(VMessSettings, "port", Port),
           OST_XF(VMessSettings, "id", ID), OST_XF(VMessSettings, "security", Security),
           OST_XF(VMessSettings, "alterId", AlterID))
OST_XTABLE(TrojanServer, OST_XF(TrojanServer, "address", Address),
           OST_XF(TrojanServer, "port", Port), OST_XF(TrojanServer, "password", Password),
           OST_XF(TrojanServer, "flow", Flow), OST_XF(TrojanServer, "email", Email))
OST_XTABLE(TrojanSettings, OST_XF(TrojanSettings, "servers", Servers),
           OST_XF(TrojanSettings, "address", Address), OST_XF(TrojanSettings, "port", Port),
           OST_XF(TrojanSettings, "password", Password), OST_XF(TrojanSettings, "flow", Flow))
OST_XTABLE(ShadowsocksServer, OST_XF(ShadowsocksServer, "address", Address),
           OST_XF(ShadowsocksServer, "port", Port), OST_XF(ShadowsocksServer, "method", Method),
           OST_XF(ShadowsocksServer, "password", Password),
           OST_XF(ShadowsocksServer, "email", Email), OST_XF(ShadowsocksServer, "uot", UoT),
           OST_XF(ShadowsocksServer, "UoTVersion", UoTVer),
           OST_XF(ShadowsocksServer, "level", Level))
OST_XTABLE(ShadowsocksSettings, OST_XF(ShadowsocksSettings, "servers", Servers),
           OST_XF(ShadowsocksSettings, "address", Address),
           OST_XF(ShadowsocksSettings, "port", Port), OST_XF(ShadowsocksSettings, "method", Method),
           OST_XF(ShadowsocksSettings, "password", Password),
           OST_XF(ShadowsocksSettings, "uot", UoT),
           OST_XF(ShadowsocksSettings, "UoTVersion", UoTVer))
OST_XTABLE(ProxyAccount, OST_XF(ProxyAccount, "user", User), OST_XF(ProxyAccount, "pass", Pass),
           OST_XF(ProxyAccount, "username", Username), OST_XF(ProxyAccount, "password", Password))
OST_XTABLE(ProxyServer, OST_XF(ProxyServer, "address", Address), OST_XF(ProxyServer, "port", Port),
           OST_XF(ProxyServer, "users", Users), OST_XF(ProxyServer, "headers", Headers))
OST_XTABLE(ProxyServerSettings, OST_XF(ProxyServerSettings, "servers", Servers),
           OST_XF(ProxyServerSettings, "address", Address),
           OST_XF(ProxyServerSettings, "port", Port), OST_XF(ProxyServerSettings, "user", User),
           OST_XF(ProxyServerSettings, "pass", Pass))
OST_XTABLE(WireGuardPeer, OST_XF(WireGuardPeer, "publicKey", PublicKey),
           OST_XF(WireGuardPeer, "preSharedKey", PreSharedKey),
           OST_XF(WireGuardPeer, "endpoint", Endpoint),
           OST_XF(WireGuardPeer, "keepAlive", KeepAlive),
           OST_XF(WireGuardPeer, "allowedIPs", AllowedIPs))
OST_XTABLE(WireGuardSettings, OST_XF(WireGuardSettings, "secretKey", SecretKey),
           OST_XF(WireGuardSettings, "address", Address), OST_XF(WireGuardSettings, "peers", Peers),
           OST_XF(WireGuardSettings, "mtu", MTU), OST_XF(WireGuardSettings, "reserved", Reserved),
           OST_XF(WireGuardSettings, "workers", Workers),
           OST_XF(WireGuardSettings, "domainStrategy", DomainStrategy),
           OST_XF(WireGuardSettings, "noKernelTun", NoKernelTun),
           OST_XF(WireGuardSettings, "kernelMode", KernelMode))
OST_XTABLE(HysteriaServer, OST_XF(HysteriaServer, "address", Address),
           OST_XF(HysteriaServer, "server", Server), OST_XF(HysteriaServer, "port", Port),
           OST_XF(HysteriaServer, "ports", Ports), OST_XF(HysteriaServer, "password", Password),
           OST_XF(HysteriaServer, "auth", Auth), OST_XF(HysteriaServer, "auth_str", AuthStr),
           OST_XF(HysteriaServer, "up", Up), OST_XF(HysteriaServer, "down", Down),
           OST_XF(HysteriaServer, "upMbps", UpMbps), OST_XF(HysteriaServer, "downMbps", DownMbps),
           OST_XF(HysteriaServer, "email", Email))
OST_XTABLE(HysteriaBandwidth, OST_XF(HysteriaBandwidth, "up", Up),
           OST_XF(HysteriaBandwidth, "down", Down))
OST_XTABLE(HysteriaTLS, OST_XF(HysteriaTLS, "sni", SNI),
           OST_XF(HysteriaTLS, "serverName", ServerName), OST_XF(HysteriaTLS, "insecure", Insecure),
           OST_XF(HysteriaTLS, "alpn", ALPN), OST_XF(HysteriaTLS, "ca", CA),
           OST_XF(HysteriaTLS, "pinSHA256", Pin))
OST_XTABLE(HysteriaSalamander, OST_XF(HysteriaSalamander, "password", Password))
OST_XTABLE(HysteriaObfs, OST_XF(HysteriaObfs, "type", Type),
           OST_XF(HysteriaObfs, "password", Password),
           OST_XF(HysteriaObfs, "salamander", Salamander))
OST_XTABLE(HysteriaSettings, OST_XF(HysteriaSettings, "servers", Servers),
           OST_XF(HysteriaSettings, "address", Address), OST_XF(HysteriaSettings, "server", Server),
           OST_XF(HysteriaSettings, "port", Port), OST_XF(HysteriaSettings, "ports", Ports),
           OST_XF(HysteriaSettings, "password", Password), OST_XF(HysteriaSettings, "auth", Auth),
           OST_XF(HysteriaSettings, "auth_str", AuthStr),
           OST_XF(HysteriaSettings, "authStr", AuthStrAlt), OST_XF(HysteriaSettings, "obfs", Obfs),
           OST_XF(HysteriaSettings, "obfsPassword", ObfsPassword),
           OST_XF(HysteriaSettings, "obfs-password", ObfsParam), OST_XF(HysteriaSettings, "up", Up),
           OST_XF(HysteriaSettings, "down", Down), OST_XF(HysteriaSettings, "upMbps", UpMbps),
           OST_XF(HysteriaSettings, "downMbps", DownMbps),
           OST_XF(HysteriaSettings, "bandwidth", Bandwidth),
           OST_XF(HysteriaSettings, "hopInterval", HopInterval),
           OST_XF(HysteriaSettings, "hop_interval", HopIntervalAlt),
           OST_XF(HysteriaSettings, "cwnd", CWND), OST_XF(HysteriaSettings, "udpMTU", UDPMTU),
           OST_XF(HysteriaSettings, "version", Version), OST_XF(HysteriaSettings, "tls", TLS),
           OST_XF(HysteriaSettings, "sni", SNI), OST_XF(HysteriaSettings, "insecure", Insecure),
           OST_XF(HysteriaSettings, "alpn", ALPN))
OST_XTABLE(TUICServer, OST_XF(TUICServer, "address", Address), OST_XF(TUICServer, "server", Server),
           OST_XF(TUICServer, "port", Port), OST_XF(TUICServer, "uuid", UUID),
           OST_XF(TUICServer, "password", Password), OST_XF(TUICServer, "token", Token))
OST_XTABLE(TUICSettings, OST_XF(TUICSettings, "servers", Servers),
           OST_XF(TUICSettings, "address", Address), OST_XF(TUICSettings, "server", Server),
           OST_XF(TUICSettings, "port", Port), OST_XF(TUICSettings, "uuid", UUID),
           OST_XF(TUICSettings, "password", Password), OST_XF(TUICSettings, "token", Token),
           OST_XF(TUICSettings, "alpn", ALPN), OST_XF(TUICSettings, "sni", SNI),
           OST_XF(TUICSettings, "insecure", Insecure),
           OST_XF(TUICSettings, "congestion_control", CongestionControl),
           OST_XF(TUICSettings, "congestionController", CongestionControlAlt),
           OST_XF(TUICSettings, "udp_relay_mode", UDPRelayMode),
           OST_XF(TUICSettings, "udpRelayMode", UDPRelayModeAlt),
           OST_XF(TUICSettings, "reduce_rtt", ReduceRTT),
           OST_XF(TUICSettings, "reduceRtt", ReduceRTTAlt),
           OST_XF(TUICSettings, "heartbeat_interval", HeartbeatInterval),
           OST_XF(TUICSettings, "disable_sni", DisableSNI))

}  // namespace detail

// Every overload passes the same "settings" name to DecodeBorrowed and differs only in the record
// type, which picks the field table.
Status Decode(const Json& j, VLESSSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, VMessSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, TrojanSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, ShadowsocksSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, ProxyServerSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, WireGuardSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, HysteriaSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
Status Decode(const Json& j, TUICSettings& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}

// Non-null vnext entries come first, giving one endpoint per non-null user. An entry whose user
// list is non-empty but holds only nulls contributes nothing. The flat fields are used only when
// the list produced no endpoints at all.
std::vector<VLESSEndpoint> VLESSSettings::Endpoints() const {
  std::vector<VLESSEndpoint> out;
  for (const auto& v : Vnext) {
    if (!v) continue;
    if (v->Users.empty()) {
      // A vnext with no users still yields an address-only endpoint, so it is kept. Its Flow and
      // Encryption are filled from the flat fields by the loop below.
      out.push_back(VLESSEndpoint{v->Address, v->Port, "", "", "", ""});
      continue;
    }
    for (const auto& u : v->Users) {
      if (!u) continue;
      // ID, Flow and Encryption are trimmed, so a value of only spaces counts as empty and is
      // later replaced by the flat default. Email is copied as is.
      out.push_back(VLESSEndpoint{v->Address, v->Port, std::string(TrimSpace(u->ID)),
                                  std::string(TrimSpace(u->Flow)),
                                  std::string(TrimSpace(u->Encryption)), u->Email});
    }
  }
  // The fallback needs Address or ID. For example, with no vnext, address "a", port 443 and id " u
  // " it gives one endpoint {a, 443, "u"}. With both empty it gives none.
  if (out.empty() && (!Address.empty() || !ID.empty())) {
    out.push_back(VLESSEndpoint{Address, Port, std::string(TrimSpace(ID)), "", "", ""});
  }
  // The trimmed flat Encryption and Flow fill blanks on every endpoint, including those built from
  // vnext users. A user's own non-empty value always wins.
  const std::string flatEnc(TrimSpace(Encryption));
  const std::string flatFlow(TrimSpace(Flow));
  for (auto& e : out) {
    if (e.Encryption.empty()) e.Encryption = flatEnc;
    if (e.Flow.empty()) e.Flow = flatFlow;
  }
  return out;
}

// Unlike VLESS, a vnext entry with no users contributes nothing here, and no flat defaults are
// merged into list endpoints.
std::vector<VMessEndpoint> VMessSettings::Endpoints() const {
  std::vector<VMessEndpoint> out;
  for (const auto& v : Vnext) {
    if (!v) continue;
    for (const auto& u : v->Users) {
      if (!u) continue;
      // alterId wins when non-zero, otherwise alterid is used: alterId 0 with alterid 64 gives 64.
      // Security is trimmed and lower-cased, so " AUTO " becomes "auto".
      out.push_back(VMessEndpoint{v->Address, v->Port, std::string(TrimSpace(u->ID)),
                                  u->AlterID != 0 ? u->AlterID : u->AlterIDAlt,
                                  ToLowerASCII(TrimSpace(u->Security)), u->Email, u->Experiments});
    }
  }
  // The fallback needs Address or ID and uses the flat AlterID with no alterid alternative. Email
  // and Experiments stay empty.
  if (out.empty() && (!Address.empty() || !ID.empty())) {
    out.push_back(VMessEndpoint{Address, Port, std::string(TrimSpace(ID)), AlterID,
                                ToLowerASCII(TrimSpace(Security)), "", ""});
  }
  return out;
}

// Non-null servers are copied whole and untouched, with no trimming. The flat form is used only
// when the list gave nothing and Address or Password is set. That flat endpoint has an empty
// Email.
std::vector<TrojanServer> TrojanSettings::Endpoints() const {
  std::vector<TrojanServer> out;
  for (const auto& s : Servers) {
    if (s) out.push_back(*s);
  }
  if (out.empty() && (!Address.empty() || !Password.empty())) {
    out.push_back(TrojanServer{Address, Port, Password, Flow, ""});
  }
  return out;
}

// Same merge as Trojan. The flat endpoint carries Method, UoT and UoTVer, with an empty Email and
// Level 0.
std::vector<ShadowsocksServer> ShadowsocksSettings::Endpoints() const {
  std::vector<ShadowsocksServer> out;
  for (const auto& s : Servers) {
    if (s) out.push_back(*s);
  }
  if (out.empty() && (!Address.empty() || !Password.empty())) {
    out.push_back(ShadowsocksServer{Address, Port, Method, Password, "", UoT, UoTVer, 0});
  }
  return out;
}

// A null account yields both fields empty. Otherwise user is tried before username, and pass
// before password, in the order handed to FirstNonEmpty.
UserPass Credentials(const ProxyAccount* a) {
  if (a == nullptr) return {};
  return UserPass{FirstNonEmpty({a->User, a->Username}), FirstNonEmpty({a->Pass, a->Password})};
}

// Each non-null server gives one endpoint with its headers. Only the first entry of its users list
// supplies credentials, and any later accounts are ignored.
std::vector<ProxyEndpoint> ProxyServerSettings::Endpoints() const {
  std::vector<ProxyEndpoint> out;
  for (const auto& s : Servers) {
    if (!s) continue;
    const ProxyAccount* first = nullptr;
    // A null first account gives empty credentials, even when later accounts in the list are
    // non-null.
    if (!s->Users.empty() && s->Users.front()) first = &*s->Users.front();
    const UserPass c = Credentials(first);
    out.push_back(ProxyEndpoint{s->Address, s->Port, c.User, c.Pass, s->Headers});
  }
  // This fallback needs only Address. User and Pass are trimmed here, and the endpoint has no
  // headers.
  if (out.empty() && !Address.empty()) {
    out.push_back(ProxyEndpoint{
        Address, Port, std::string(TrimSpace(User)), std::string(TrimSpace(Pass)), {}});
  }
  return out;
}

// Password starts from obfsPassword, else obfs-password. The raw obfs value is then classified as
// null, empty string, object, or anything else. For example, obfs "salamander" with obfsPassword
// "p" gives {salamander, p}.
ObfsInfo HysteriaSettings::ParsedObfs() const {
  ObfsInfo out;
  out.Password = FirstNonEmpty({ObfsPassword, ObfsParam});
  const Json& o = Obfs.Value;
  // A missing or null obfs, or an empty string, leaves Type empty and keeps only the flat
  // password.
  if (o.is_null()) return out;
  if (o.is_string() && o.get_ref<const std::string&>().empty()) return out;
  if (o.is_object()) {
    HysteriaObfs parsed;
    // A decode failure is swallowed. The result then has an empty Type and only the flat password,
    // with no error reported.
    if (!detail::DecodeBorrowed(o, parsed, "obfs")) return out;
    out.Type = std::string(TrimSpace(parsed.Type));
    // Inside the object, salamander.password beats obfs.password, which beats the flat fields. For
    // example, {"password":"y","salamander":{"password":"x"}} gives "x". An object with neither
    // keeps the flat password.
    if (parsed.Salamander && !parsed.Salamander->Password.empty()) {
      out.Password = parsed.Salamander->Password;
    } else if (!parsed.Password.empty()) {
      out.Password = parsed.Password;
    }
    return out;
  }
  // Any other JSON form goes through ParseString. When that yields no value, Type stays empty and
  // only the flat password is returned.
  auto s = ParseString(o);
  if (s) out.Type = std::string(TrimSpace(*s));
  return out;
}

}  // namespace ost::xrayconv::xray
