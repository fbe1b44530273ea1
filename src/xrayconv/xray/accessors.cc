// The small total accessors with which the converter reads the tree.
#include "base/utf8.h"
#include "xrayconv/xray/decode.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray {

// Trims each value and returns the first one that is not empty, in trimmed form. For example, {"
// ", " x "} gives "x". If every value is blank, it gives "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The first non-blank of Remarks, Remark, Name, PS and Tag, in that order.
std::string Config::Label() const { return FirstNonEmpty({Remarks, Remark, Name, PS, Tag}); }

// Skips null entries, entries with a blank tag and entries with no selectors. The pointers point
// into Routing and are valid only while this Config lives.
std::vector<const BalancingRule*> Config::Balancers() const {
  std::vector<const BalancingRule*> out;
  if (!Routing) return out;
  for (const auto& b : Routing->Balancers) {
    if (b && !TrimSpace(b->Tag).empty() && !b->Selectors.empty()) out.push_back(&*b);
  }
  return out;
}

// Lowercased for matching, while StrategyDisplay keeps the original case. For example, " LeastPing
// " gives "leastping" here and "LeastPing" there. Both give "random" when the type is blank.
std::string BalancingRule::StrategyName() const {
  const std::string t = ToLowerASCII(TrimSpace(Strategy.Type));
  return t.empty() ? "random" : t;
}

std::string BalancingRule::StrategyDisplay() const {
  const std::string_view t = TrimSpace(Strategy.Type);
  return t.empty() ? "random" : std::string(t);
}

// Matching is by prefix: selector "proxy" selects "proxy-1", and an empty selector selects every
// tag.
bool BalancingRule::Selects(std::string_view outboundTag) const {
  for (const auto& s : Selectors) {
    if (outboundTag.starts_with(s)) return true;
  }
  return false;
}

// Joins the certificate lines with '\n' and adds no trailing newline. An empty list gives "".
std::string TLSCertConfig::PEM() const {
  std::string out;
  for (size_t i = 0; i < Certificate.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += Certificate[i];
  }
  return out;
}

std::string TLSCertConfig::KeyPEM() const {
  std::string out;
  for (size_t i = 0; i < Key.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += Key[i];
  }
  return out;
}

// A non-blank ServerName wins, trimmed. Otherwise the first ServerNames entry is returned
// untrimmed, or "" when the list is empty.
std::string RealityConfig::SNI() const {
  std::string_view t = TrimSpace(ServerName);
  if (!t.empty()) return std::string(t);
  return ServerNames.empty() ? "" : ServerNames.front();
}

std::string RealityConfig::ShortIDValue() const {
  std::string_view t = TrimSpace(ShortID);
  if (!t.empty()) return std::string(t);
  return ShortIds.empty() ? "" : ShortIds.front();
}

// Falls back to Password when PublicKey is blank.
std::string RealityConfig::PublicKeyValue() const { return FirstNonEmpty({PublicKey, Password}); }

bool XmuxConfig::IsZero() const {
  return !MaxConcurrency.Set && !MaxConnections.Set && !CMaxReuseTimes.Set && !CMaxLifetimeMs.Set &&
         !HMaxRequestTimes.Set && !HMaxReusableSecs.Set && HKeepAlivePeriod == 0;
}

// A missing Xmux counts as zero, the same as one with nothing set.
bool IsZero(const Opt<XmuxConfig>& x) { return !x || x->IsZero(); }

// When Extra decodes, its fields replace the outer ones, except Host, Path and Mode, which are
// kept from the outer record. If Extra fails to decode, it is ignored. Either way Extra is
// cleared, so resolving the result again changes nothing.
XHTTPConfig XHTTPConfig::Resolved() const {
  XHTTPConfig out = *this;
  if (!Extra.Empty()) {
    XHTTPConfig extra;
    if (Decode(Extra.Value, extra)) {
      out = std::move(extra);
      out.Host = Host;
      out.Path = Path;
      out.Mode = Mode;
    }
  }
  out.Extra = RawJSON{};
  // The raw optional flags default to false when absent.
  out.NoGRPCHeader = out.NoGRPCHeaderRaw.value_or(false);
  out.NoSSEHeader = out.NoSSEHeaderRaw.value_or(false);
  return out;
}

// The current key wins over its older alias when both are set. The same holds for TCP, WS, GRPC
// and XHTTP below.
const TLSConfig* StreamSettings::TLS() const {
  if (TLSSettings) return &*TLSSettings;
  return XTLSSettings ? &*XTLSSettings : nullptr;
}

const TCPConfig* StreamSettings::TCP() const {
  if (RawSettings) return &*RawSettings;
  return TCPSettings ? &*TCPSettings : nullptr;
}

const WSConfig* StreamSettings::WS() const {
  if (WSSettings) return &*WSSettings;
  return WebSocketSettings ? &*WebSocketSettings : nullptr;
}

const GRPCConfig* StreamSettings::GRPC() const {
  if (GRPCSettings) return &*GRPCSettings;
  return GunSettings ? &*GunSettings : nullptr;
}

std::optional<XHTTPConfig> StreamSettings::XHTTP() const {
  if (XHTTPSettings) return XHTTPSettings->Resolved();
  if (SplitHTTPSettings) return SplitHTTPSettings->Resolved();
  return std::nullopt;
}

const QuicParamsConfig* StreamSettings::QuicParams() const {
  if (!FinalMask || !FinalMask->QuicParams) return nullptr;
  return &*FinalMask->QuicParams;
}

// Gives the first UDP mask whose trimmed type matches name, ignoring ASCII case, or null.
const Mask* StreamSettings::UDPMask(std::string_view name) const {
  if (!FinalMask) return nullptr;
  for (const auto& m : FinalMask->UDP) {
    if (m && EqualFoldASCII(TrimSpace(m->Type), name)) return &*m;
  }
  return nullptr;
}

// Network is used, then Type when Network is blank. Aliases fold to one name: null or blank gives
// "tcp", "h3" gives "h2", and "SplitHTTP" gives "xhttp". Unknown names pass through lowercased.
std::string NetworkName(const StreamSettings* s) {
  if (s == nullptr) return "tcp";
  std::string n = ToLowerASCII(TrimSpace(s->Network));
  if (n.empty()) n = ToLowerASCII(TrimSpace(s->Type));
  if (n.empty() || n == "raw" || n == "tcp" || n == "none") return "tcp";
  if (n == "h2" || n == "h3" || n == "http") return "h2";
  if (n == "gun") return "grpc";
  if (n == "mkcp") return "kcp";
  if (n == "splithttp") return "xhttp";
  if (n == "websocket") return "ws";
  return n;
}

// "auto" and "none" give "none", and "xtls" gives "tls". A blank security gives "reality" only
// when RealitySettings is present.
std::string SecurityName(const StreamSettings* s) {
  if (s == nullptr) return "none";
  const std::string v = ToLowerASCII(TrimSpace(s->Security));
  if (v == "auto" || v == "none") return "none";
  if (v == "xtls") return "tls";
  if (!v.empty()) return v;
  return s->RealitySettings ? "reality" : "none";
}

}  // namespace ost::xrayconv::xray
