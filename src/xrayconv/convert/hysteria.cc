// The Hysteria and Hysteria2 converters. Xray describes a Hysteria server in
// several shapes: settings in the style of the standalone Hysteria clients, with
// many spellings of one value, and Xray's own form, where the stream settings
// carry `hysteriaSettings` and a `finalmask` with QUIC parameters, port hopping
// and Salamander obfuscation. The values are gathered from all of them with a
// fixed precedence: the settings first, then the stream. mihomo's Hysteria types
// always carry UDP and take no udp key.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {

using xray::FirstNonEmpty;

// One server of the outbound.
struct hysteriaEndpoint {
  std::string address;
  int64_t port = 0;
  std::string ports;  // port-hopping list
  std::string password;
  std::string up, down;  // rates as written (not normalised)
};

// Everything a Hysteria2 proxy is written from, assembled per endpoint.
struct hysteriaParams {
  std::string password, up, down, ports, hopInterval, obfs, obfsPassword;
  int64_t obfsMinSize = 0, obfsMaxSize = 0;
  std::string bbrProfile;
  uint64_t initStreamWindow = 0, maxStreamWindow = 0;
  uint64_t initConnectionWindow = 0, maxConnectionWindow = 0;
};

// Server name, ALPN and certificate check, merged from the settings' `tls`
// record, the settings themselves and the stream's TLS record.
struct hysteriaTLS {
  std::string sni;
  xray::StringList alpn;
  bool insecure = false;
};

// The values read once from the settings, shared by every endpoint.
struct settingsValues {
  std::string password, up, down, hopInterval;
  xray::ObfsInfo obfs;
  hysteriaTLS tls;
};

const xray::HysteriaTLS kNoHysteriaTLS;
const xray::TLSConfig kNoStreamTLS;

// "<n> Mbps" for a positive count, empty otherwise.
std::string mbps(int64_t n) { return n > 0 ? Sprintf("%d Mbps", n) : std::string(); }

// True when StringToBps reads `t` as it is: digits, optional blanks, an
// optional K, M, G or T, then bps or Bps.
bool inMihomoForm(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  std::string_view unit = t.substr(i);
  if (!unit.empty() && std::string_view("KMGT").find(unit.front()) != std::string_view::npos) {
    unit.remove_prefix(1);
  }
  return unit == "bps" || unit == "Bps";
}

// A rate in the form mihomo reads ("<whole number> <K|M|G|T|>bps", powers of
// 1000, as its StringToBps parses it). Xray and the standalone clients also
// write lower-case units, short units (m, mb) and decimals; those are
// rewritten, a decimal moving to a smaller unit until it is whole ("1.5 gbps"
// gives "1500 Mbps"). A bare number means Mbit/s. Fails on anything mihomo
// would silently read as 0, which would turn Brutal into BBR.
ost::Result<std::string> normaliseBandwidth(std::string_view rate) {
  const std::string_view t = TrimSpace(rate);
  if (t.empty()) return std::string();
  if (inMihomoForm(t)) return std::string(t);
  size_t i = 0;
  uint64_t mantissa = 0;
  int fraction = -1;  // digits after the dot; -1 without a dot
  size_t digits = 0;
  for (; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch >= '0' && ch <= '9') {
      if (++digits > 18) return Errorf("the rate %q is out of range", t);
      mantissa = mantissa * 10 + static_cast<uint64_t>(ch - '0');
      if (fraction >= 0) ++fraction;
    } else if (ch == '.' && fraction < 0) {
      fraction = 0;
    } else {
      break;
    }
  }
  if (digits == 0) return Errorf("cannot read the rate %q", t);
  const std::string unit = ToLowerASCII(TrimSpace(t.substr(i)));
  static constexpr std::array<std::string_view, 5> kPrefixes = {"", "K", "M", "G", "T"};
  int level = -1;
  if (unit.empty()) {
    level = 2;  // a bare number is Mbit/s
  } else {
    for (int l = 0; l < 5; ++l) {
      const std::string p = ToLowerASCII(kPrefixes[static_cast<size_t>(l)]);
      if (unit == p + "bps" || (l > 0 && (unit == p || unit == p + "b")) ||
          (l == 0 && unit == "b")) {
        level = l;
        break;
      }
    }
  }
  if (level < 0) return Errorf("cannot read the rate %q", t);
  uint64_t scale = 1;
  for (int f = 0; f < std::max(fraction, 0); ++f) scale *= 10;
  while (mantissa % scale != 0) {
    if (level == 0 || mantissa > UINT64_MAX / 1000) {
      return Errorf("the rate %q is not a whole number of bits per second", t);
    }
    mantissa *= 1000;
    --level;
  }
  return Sprintf("%d %sbps", mantissa / scale, kPrefixes[static_cast<size_t>(level)]);
}

// The first usable port of a hopping list such as "20000-30000,443": each item
// is cut before its range dash, and the first that is a valid port wins; 0 when
// none is.
int64_t firstUsablePort(std::string_view ports) {
  while (true) {
    const size_t comma = ports.find(',');
    std::string_view part = TrimSpace(ports.substr(0, comma));
    if (const size_t dash = part.find('-', 1); dash != std::string_view::npos) {
      part = TrimSpace(part.substr(0, dash));
    }
    if (auto v = parseInteger(part); v && *v >= 1 && *v <= 65535) return *v;
    if (comma == std::string_view::npos) return 0;
    ports.remove_prefix(comma + 1);
  }
}

// "30s" and 30 both give "30"; empty when neither spelling is set.
std::string hopInterval(const xray::HysteriaSettings& s) {
  std::string_view h = TrimSpace(s.HopInterval);
  if (!h.empty() && h.back() == 's') h = TrimSpace(h.substr(0, h.size() - 1));
  if (h.empty() && s.HopIntervalAlt > 0) return std::to_string(s.HopIntervalAlt);
  return std::string(h);
}

hysteriaTLS tlsValues(const xray::HysteriaSettings& s, const xray::StreamSettings* stream) {
  const xray::HysteriaTLS& own = s.TLS ? *s.TLS : kNoHysteriaTLS;
  const xray::TLSConfig* streamTLS = stream != nullptr ? stream->TLS() : nullptr;
  const xray::TLSConfig& st = streamTLS != nullptr ? *streamTLS : kNoStreamTLS;
  hysteriaTLS out;
  out.sni = FirstNonEmpty({own.SNI, own.ServerName, s.SNI, st.ServerName});
  for (const xray::StringList* l : {&own.ALPN, &s.ALPN, &st.ALPN}) {
    if (!l->empty()) {
      out.alpn = *l;
      break;
    }
  }
  out.insecure = own.Insecure || s.Insecure || st.AllowInsecure;
  return out;
}

settingsValues readSettings(const xray::HysteriaSettings& s, const xray::StreamSettings* stream) {
  settingsValues v;
  v.password = FirstNonEmpty({s.Password, s.Auth, s.AuthStr, s.AuthStrAlt});
  v.up = std::string(TrimSpace(s.Up));
  v.down = std::string(TrimSpace(s.Down));
  if (s.Bandwidth) {
    v.up = FirstNonEmpty({v.up, s.Bandwidth->Up});
    v.down = FirstNonEmpty({v.down, s.Bandwidth->Down});
  }
  v.up = FirstNonEmpty({v.up, mbps(s.UpMbps)});
  v.down = FirstNonEmpty({v.down, mbps(s.DownMbps)});
  v.hopInterval = hopInterval(s);
  v.obfs = s.ParsedObfs();
  v.tls = tlsValues(s, stream);
  return v;
}

// One endpoint per server entry; without entries, one from the settings
// themselves, where `server` may carry the port as "host:port".
std::vector<hysteriaEndpoint> hysteriaEndpoints(const xray::HysteriaSettings& s,
                                                const settingsValues& v) {
  std::vector<hysteriaEndpoint> out;
  for (const auto& srv : s.Servers) {
    if (!srv) continue;
    hysteriaEndpoint ep;
    ep.address = FirstNonEmpty({srv->Address, srv->Server});
    ep.port = srv->Port;
    ep.ports = std::string(TrimSpace(srv->Ports));
    ep.password = FirstNonEmpty({srv->Password, srv->Auth, srv->AuthStr, v.password});
    ep.up = FirstNonEmpty({srv->Up, mbps(srv->UpMbps), v.up});
    ep.down = FirstNonEmpty({srv->Down, mbps(srv->DownMbps), v.down});
    out.push_back(std::move(ep));
  }
  if (!out.empty()) return out;

  hysteriaEndpoint ep;
  ep.address = FirstNonEmpty({s.Address, s.Server});
  ep.port = s.Port;
  ep.ports = std::string(TrimSpace(s.Ports));
  ep.password = v.password;
  ep.up = v.up;
  ep.down = v.down;
  if (ep.port == 0) {
    if (auto hp = splitEndpoint(ep.address)) {
      ep.address = hp->host;
      ep.port = hp->port;
    }
  }
  out.push_back(std::move(ep));
  return out;
}

void applyHysteriaTLS(const Converter& c, yamlx::Map& m, const hysteriaTLS& tls) {
  m.SetStr("sni", tls.sni);
  if (!tls.alpn.empty()) {
    yamlx::FlowSeq alpn;
    for (const auto& a : tls.alpn) alpn.items.emplace_back(a);
    m.Set("alpn", std::move(alpn));
  }
  m.SetBoolTrue("skip-cert-verify", tls.insecure || c.opts().SkipCertVerify);
}

void fillHop(hysteriaParams& p, const xray::UdpHopConfig& hop) {
  p.ports = FirstNonEmpty({p.ports, hop.Ports.Text});
  p.hopInterval = FirstNonEmpty({p.hopInterval, hop.Interval.String()});
}

// The parameters of one endpoint: the endpoint and the settings first, then what
// the stream adds where those left a value empty.
hysteriaParams hysteriaParamsFor(Converter& c, const hysteriaEndpoint& ep, const settingsValues& v,
                                 const xray::StreamSettings* stream) {
  hysteriaParams p;
  p.password = ep.password;
  p.up = ep.up;
  p.down = ep.down;
  p.ports = ep.ports;
  p.hopInterval = v.hopInterval;
  p.obfs = v.obfs.Type;
  p.obfsPassword = v.obfs.Password;
  if (stream == nullptr) return p;

  if (const auto& hs = stream->HysteriaSettings) {
    p.password = FirstNonEmpty({p.password, hs->Auth});
    p.up = FirstNonEmpty({p.up, hs->Up});
    p.down = FirstNonEmpty({p.down, hs->Down});
    if (hs->UdpHop) fillHop(p, *hs->UdpHop);
    if (hs->UdpIdleTimeout != 0) {
      c.warn("hysteriaSettings.udpIdleTimeout has no mihomo equivalent and was dropped");
    }
  }

  if (const xray::QuicParamsConfig* q = stream->QuicParams()) {
    p.up = FirstNonEmpty({p.up, q->BrutalUp});
    p.down = FirstNonEmpty({p.down, q->BrutalDown});
    p.bbrProfile = FirstNonEmpty({p.bbrProfile, q->BbrProfile});
    if (q->UdpHop) fillHop(p, *q->UdpHop);
    p.initStreamWindow = q->InitStreamReceiveWindow;
    p.maxStreamWindow = q->MaxStreamReceiveWindow;
    p.initConnectionWindow = q->InitConnectionReceiveWindow;
    p.maxConnectionWindow = q->MaxConnectionReceiveWindow;
    const std::string cc = ToLowerASCII(TrimSpace(q->Congestion));
    if (!cc.empty() && cc != "bbr" && cc != "brutal") {
      c.warn(
          "quicParams.congestion %q has no mihomo equivalent; mihomo uses Brutal when a rate is "
          "set and BBR otherwise",
          q->Congestion);
    }
  }

  if (p.obfs.empty()) {
    if (const xray::Mask* mask = stream->UDPMask("salamander")) {
      xray::SalamanderMask sm;
      if (!mask->Settings.Empty() && !xray::Decode(mask->Settings.Value, sm)) sm = {};
      p.obfsPassword = FirstNonEmpty({p.obfsPassword, sm.Password});
      if (sm.PacketSize.Set && sm.PacketSize.To > 0) {
        p.obfs = "gecko";
        p.obfsMinSize = sm.PacketSize.From;
        p.obfsMaxSize = sm.PacketSize.To;
      } else {
        p.obfs = "salamander";
      }
    }
  }
  return p;
}

// mihomo reads hop-interval as whole seconds. Xray's range ("5-10": a random
// interval in it) becomes its lower end; the interval only paces the port
// hopping, so that is a warning.
void setHopInterval(Converter& c, yamlx::Map& m, std::string_view interval) {
  if (interval.empty()) return;
  if (auto n = parseInteger(interval); n && *n > 0) {
    m.Set("hop-interval", *n);
    return;
  }
  auto range = xray::ParseRangeText(interval);
  if (range && range->From > 0) {
    m.Set("hop-interval", static_cast<int64_t>(range->From));
    c.warn("the hop interval %q is a range, which mihomo does not take; %d seconds were written",
           interval, range->From);
    return;
  }
  c.warn("the hop interval %q is not a number of seconds and was dropped", interval);
}

void setWindow(yamlx::Map& m, std::string_view key, uint64_t v) {
  if (v != 0) m.Set(key, v);
}

// True when a hy / hysteria outbound carries version-2 settings.
bool isVersion2(const xray::HysteriaSettings& s, const xray::StreamSettings* stream) {
  if (s.Version == 2) return true;
  if (stream == nullptr) return false;
  if (stream->HysteriaSettings && stream->HysteriaSettings->Version == 2) return true;
  return xray::NetworkName(stream) == "hysteria";
}

ProxyList hysteria1(Converter& c, const xray::Outbound& ob, std::string_view preferred,
                    const xray::HysteriaSettings& s) {
  const settingsValues v = readSettings(s, ob.Stream());
  std::vector<yamlx::Map> out;
  for (const hysteriaEndpoint& ep : hysteriaEndpoints(s, v)) {
    const std::string nm = c.name(preferred, ob.Tag, "hysteria", ep.address, ep.port);
    yamlx::Map m;
    if (auto st = base(m, nm, "hysteria", ep.address, ep.port); !st) return st.error();
    m.SetStr("auth-str", ep.password);
    auto up = normaliseBandwidth(ep.up);
    if (!up) return up.error();
    auto down = normaliseBandwidth(ep.down);
    if (!down) return down.error();
    if (up->empty() || down->empty()) return Error("hysteria v1 needs both up and down rates");
    m.Set("up", *up);
    m.Set("down", *down);
    m.SetStr("obfs", !v.obfs.Password.empty() ? v.obfs.Password : v.obfs.Type);
    applyHysteriaTLS(c, m, v.tls);
    m.SetStr("ports", ep.ports);
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

ProxyList hysteria2(Converter& c, const xray::Outbound& ob, std::string_view preferred,
                    const xray::HysteriaSettings& s) {
  const xray::StreamSettings* stream = ob.Stream();
  const xray::TLSConfig* streamTLS = stream != nullptr ? stream->TLS() : nullptr;
  const settingsValues v = readSettings(s, stream);
  std::vector<yamlx::Map> out;
  for (const hysteriaEndpoint& ep : hysteriaEndpoints(s, v)) {
    const hysteriaParams p = hysteriaParamsFor(c, ep, v, stream);
    // A hopping-only server names no port of its own; it dials the first of
    // its list, and is named after that port too.
    int64_t port = ep.port;
    if (port == 0 && !p.ports.empty()) port = firstUsablePort(p.ports);
    const std::string nm = c.name(preferred, ob.Tag, "hysteria2", ep.address, port);
    yamlx::Map m;
    if (auto st = base(m, nm, "hysteria2", ep.address, port); !st) return st.error();
    m.SetStr("ports", p.ports);
    if (p.password.empty()) {
      return Error(
          "the hysteria2 outbound has no password (Xray keeps it in "
          "streamSettings.hysteriaSettings.auth)");
    }
    m.Set("password", p.password);
    if (!p.obfs.empty()) {
      const std::string type = ToLowerASCII(p.obfs);
      if (type != "salamander" && type != "gecko") {
        return Errorf("unsupported hysteria2 obfuscation %q", p.obfs);
      }
      if (p.obfsPassword.empty()) return Errorf("the %s obfuscation has no password", type);
      m.Set("obfs", type);
      m.SetStr("obfs-password", p.obfsPassword);
      m.SetInt("obfs-min-packet-size", p.obfsMinSize);
      m.SetInt("obfs-max-packet-size", p.obfsMaxSize);
    } else if (!p.obfsPassword.empty()) {
      m.Set("obfs", "salamander");
      m.Set("obfs-password", p.obfsPassword);
    }
    auto up = normaliseBandwidth(p.up);
    if (!up) return up.error();
    auto down = normaliseBandwidth(p.down);
    if (!down) return down.error();
    m.SetStr("up", *up);
    m.SetStr("down", *down);
    setHopInterval(c, m, p.hopInterval);
    applyHysteriaTLS(c, m, v.tls);
    // The stream's pin is applied last, so it replaces the settings' one.
    if (s.TLS) {
      if (auto st = applyCertPin(c, m, s.TLS->Pin); !st) return st.error();
    }
    if (streamTLS != nullptr) {
      if (auto st = applyCertPin(c, m, streamTLS->PinnedPeerCertSha256); !st) return st.error();
      applyCertificates(c, m, *streamTLS);
      const std::string_view fp = TrimSpace(streamTLS->Fingerprint);
      if (!fp.empty()) {
        c.warn("the uTLS fingerprint %q does not apply to a QUIC protocol and was dropped", fp);
      }
    }
    m.SetStr("bbr-profile", p.bbrProfile);
    m.SetInt("cwnd", s.CWND);
    m.SetInt("udp-mtu", s.UDPMTU);
    setWindow(m, "initial-stream-receive-window", p.initStreamWindow);
    setWindow(m, "max-stream-receive-window", p.maxStreamWindow);
    setWindow(m, "initial-connection-receive-window", p.initConnectionWindow);
    setWindow(m, "max-connection-receive-window", p.maxConnectionWindow);
    applyDialer(c, m, ob);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

ProxyList convertHysteria(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto s = unmarshalSettings<xray::HysteriaSettings>(ob);
  if (!s) return s.error();
  const bool v2 = isVersion2(*s, ob.Stream());
  if (auto st = checkFinalMask(ob.Stream(), v2); !st) return st.error();
  if (v2) return hysteria2(c, ob, preferred, *s);
  return hysteria1(c, ob, preferred, *s);
}

ProxyList convertHysteria2(Converter& c, const xray::Outbound& ob, std::string_view preferred) {
  auto s = unmarshalSettings<xray::HysteriaSettings>(ob);
  if (!s) return s.error();
  if (auto st = checkFinalMask(ob.Stream(), true); !st) return st.error();
  return hysteria2(c, ob, preferred, *s);
}

}  // namespace ost::xrayconv::convert
