// The record tree of an Xray client configuration as the converter reads it.
// Keys match their field exactly or, failing that, regardless of letter case;
// unknown keys are ignored. Nested records are optional (absent means none), and
// list entries that are JSON null are kept as empty entries. Every field is
// decoded even when no converter reads it, so a malformed value anywhere rejects
// the enclosing configuration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xrayconv/xray/lenient.h"

namespace ost::xrayconv::xray {

// An optional record, held on the heap: most of the many record kinds are absent
// in a given outbound, and an absent one then costs a pointer instead of its
// full size (a large subscription holds thousands of outbounds).
template <class T>
class Opt {
 public:
  Opt() = default;
  Opt(std::nullopt_t) {}                               // NOLINT
  Opt(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Opt(const Opt& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Opt(Opt&&) noexcept = default;
  Opt& operator=(const Opt& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Opt& operator=(Opt&&) noexcept = default;
  Opt& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  ~Opt() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// A JSON list of records; null entries stay as empty entries.
template <class T>
using List = std::vector<Opt<T>>;
using StringMap = std::map<std::string, std::string>;

struct ProxySettings {
  std::string Tag;  // strict text
};

struct MuxConfig {
  Bool Enabled = false;
  Int Concurrency = 0;
  Int XudpConcurrency = 0;
  String XudpProxyUDP443;
};

struct StrategyConfig {
  String Type;
  RawJSON Settings;
};

struct BalancingRule {
  String Tag;
  StringList Selectors;
  StrategyConfig Strategy;
  String FallbackTag;

  // `type` of the strategy trimmed and lower-cased; "random" when empty.
  std::string StrategyName() const;
  // `type` of the strategy trimmed, case kept; "random" when empty.
  std::string StrategyDisplay() const;
  // True when some selector is a byte-wise prefix of `outboundTag`.
  bool Selects(std::string_view outboundTag) const;
};

struct RoutingRule {
  String Type;
  String BalancerTag;
  String OutboundTag;
};

struct RoutingConfig {
  String DomainStrategy;
  List<BalancingRule> Balancers;
  List<RoutingRule> Rules;
};

struct TLSCertConfig {
  String Usage;
  String CertificateFile;
  StringList Certificate;
  String KeyFile;
  StringList Key;

  std::string PEM() const;     // certificate lines joined with LF
  std::string KeyPEM() const;  // key lines joined with LF
};

struct TLSConfig {
  String ServerName;
  Bool AllowInsecure = false;
  StringList ALPN;
  String Fingerprint;
  List<TLSCertConfig> Certificates;
  String PinnedPeerCertSha256;
  String VerifyPeerCertByName;
  String ECHConfigList;
  String MinVersion;
  String MaxVersion;
  Bool DisableSystemRoot = false;
  StringList CurvePreferences;
};

struct RealityConfig {
  String ServerName;
  StringList ServerNames;
  String Fingerprint;
  String PublicKey;
  String Password;
  String ShortID;
  StringList ShortIds;
  String SpiderX;
  String Mldsa65Verify;

  std::string SNI() const;             // trimmed serverName, else the first serverNames entry
  std::string ShortIDValue() const;    // trimmed shortId, else the first shortIds entry
  std::string PublicKeyValue() const;  // trimmed publicKey, else trimmed password
};

struct TCPHeaderRequest {
  String Version;
  String Method;
  StringList Path;
  std::map<std::string, StringList> Headers;
};

struct TCPHeader {
  String Type;
  Opt<TCPHeaderRequest> Request;
  RawJSON Response;
};

struct TCPConfig {
  Opt<TCPHeader> Header;
  Bool AcceptProxyProtocol = false;
};

struct KCPHeader {
  String Type;
};

struct KCPConfig {
  Int MTU = 0;
  Int TTI = 0;
  Int UplinkCapacity = 0;
  Int DownlinkCapacity = 0;
  Bool Congestion = false;
  Int ReadBufferSize = 0;
  Int WriteBufferSize = 0;
  Opt<KCPHeader> Header;
  String Seed;
};

struct WSConfig {
  String Path;
  String Host;
  StringMap Headers;
  Bool AcceptProxyProtocol = false;
  Int HeartbeatPeriod = 0;
  Int MaxEarlyData = 0;
  String EarlyDataHeaderName;
  Bool UseBrowserForwarder = false;
};

struct HTTPConfig {
  StringList Host;
  String Path;
  String Method;
  StringMap Headers;
  Int ReadIdleTimeout = 0;
  Int HealthCheckTimeout = 0;
};

struct QUICConfig {
  String Security;
  String Key;
  Opt<KCPHeader> Header;
};

struct GRPCConfig {
  String ServiceName;
  String Authority;
  Bool MultiMode = false;
  String UserAgent;
  Int IdleTimeout = 0;
  Int HealthCheckTimeout = 0;
  Bool PermitWithoutStream = false;
  Int InitialWindowsSize = 0;
};

struct HTTPUpgradeConfig {
  String Path;
  String Host;
  StringMap Headers;
  Bool AcceptProxyProtocol = false;
};

struct XmuxConfig {
  Int32Range MaxConcurrency;
  Int32Range MaxConnections;
  Int32Range CMaxReuseTimes;
  Int32Range CMaxLifetimeMs;
  Int32Range HMaxRequestTimes;
  Int32Range HMaxReusableSecs;
  Int HKeepAlivePeriod = 0;

  // True when no range is set and hKeepAlivePeriod is 0.
  bool IsZero() const;
};
// True when `x` is absent or IsZero.
bool IsZero(const Opt<XmuxConfig>& x);

struct StreamConfig;

struct XHTTPConfig {
  String Host;
  String Path;
  String Mode;
  StringMap Headers;
  Int32Range XPaddingBytes;
  Bool XPaddingObfsMode = false;
  String XPaddingKey;
  String XPaddingHeader;
  String XPaddingPlacement;
  String XPaddingMethod;
  String UplinkHTTPMethod;
  String SessionIDPlacement;
  String SessionIDKey;
  String SessionIDTable;
  Int32Range SessionIDLength;
  String SeqPlacement;
  String SeqKey;
  String UplinkDataPlacement;
  String UplinkDataKey;
  Int32Range UplinkChunkSize;
  bool NoGRPCHeader = false;  // set by Resolved
  bool NoSSEHeader = false;   // set by Resolved
  std::optional<Bool> NoGRPCHeaderRaw;
  std::optional<Bool> NoSSEHeaderRaw;
  Int32Range ScMaxEachPostBytes;
  Int32Range ScMinPostsIntervalMs;
  Int ScMaxBufferedPosts = 0;
  Int32Range ScStreamUpServerSecs;
  Opt<XmuxConfig> Xmux;
  std::shared_ptr<const StreamConfig> DownloadSettings;  // null when absent
  RawJSON Extra;

  // The effective settings: a decodable `extra` replaces the record except for
  // host, path and mode; NoGRPCHeader/NoSSEHeader come from their raw forms.
  XHTTPConfig Resolved() const;
};

struct UdpHopConfig {
  PortList Ports;
  Int32Range Interval;
};

struct HysteriaTransport {
  Int Version = 0;
  String Auth;
  String Congestion;
  String Up;
  String Down;
  Opt<UdpHopConfig> UdpHop;
  Int UdpIdleTimeout = 0;
};

struct Mask {
  String Type;
  RawJSON Settings;
};

struct SalamanderMask {
  String Password;
  Int32Range PacketSize;
};

struct QuicParamsConfig {
  std::string Congestion;  // strict text
  String BbrProfile;
  String BrutalUp;
  String BrutalDown;
  Opt<UdpHopConfig> UdpHop;
  uint64_t InitStreamReceiveWindow = 0;  // strict numbers
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};

struct FinalMaskConfig {
  List<Mask> TCP;
  List<Mask> UDP;
  Opt<QuicParamsConfig> QuicParams;
};

struct Sockopt {
  Int Mark = 0;
  FastOpen TCPFastOpen;
  Bool TCPMptcp = false;
  String Tproxy;
  String DomainStrategy;
  String DialerProxy;
  String Interface;
  Int TCPKeepAlive = 0;
  Bool V6Only = false;
  RawJSON HappyEyeballs;
};

struct StreamSettings {
  String Network;
  String Type;
  String Security;
  Opt<TLSConfig> TLSSettings;
  Opt<TLSConfig> XTLSSettings;
  Opt<RealityConfig> RealitySettings;
  Opt<TCPConfig> TCPSettings;
  Opt<TCPConfig> RawSettings;
  Opt<KCPConfig> KCPSettings;
  Opt<WSConfig> WSSettings;
  Opt<WSConfig> WebSocketSettings;
  Opt<HTTPConfig> HTTPSettings;
  Opt<QUICConfig> QUICSettings;
  Opt<GRPCConfig> GRPCSettings;
  Opt<GRPCConfig> GunSettings;
  Opt<HTTPUpgradeConfig> HTTPUpgradeSettings;
  Opt<XHTTPConfig> XHTTPSettings;
  Opt<XHTTPConfig> SplitHTTPSettings;
  Opt<HysteriaTransport> HysteriaSettings;
  Opt<FinalMaskConfig> FinalMask;
  Opt<xray::Sockopt> Sockopt;

  const TLSConfig* TLS() const;              // tlsSettings, else xtlsSettings
  const TCPConfig* TCP() const;              // rawSettings, else tcpSettings
  const WSConfig* WS() const;                // wsSettings, else websocketSettings
  const GRPCConfig* GRPC() const;            // grpcSettings, else gunSettings
  std::optional<XHTTPConfig> XHTTP() const;  // xhttpSettings, else splithttpSettings, resolved
  const QuicParamsConfig* QuicParams() const;
  // The first udp mask of finalmask whose trimmed type equals `name` in any case.
  const Mask* UDPMask(std::string_view name) const;
};

// The download side of XHTTP: an address and port plus every stream key.
struct StreamConfig : StreamSettings {
  String Address;
  Int Port = 0;
};

// Normalised transport name ("tcp" when the stream section is absent).
std::string NetworkName(const StreamSettings* s);
// Normalised security name ("none" when the stream section is absent).
std::string SecurityName(const StreamSettings* s);

struct Outbound {
  std::string Tag;       // strict text
  std::string Protocol;  // strict text
  RawJSON Settings;
  Opt<xray::StreamSettings> StreamSettings;
  Opt<MuxConfig> Mux;
  Opt<xray::ProxySettings> ProxySettings;
  String SendThrough;

  const xray::StreamSettings* Stream() const { return StreamSettings ? &*StreamSettings : nullptr; }
};

struct Config {
  String Remarks;
  String Remark;
  String Name;
  String PS;
  String Tag;
  List<xray::Outbound> Outbounds;
  Opt<xray::Outbound> Outbound;
  Opt<RoutingConfig> Routing;

  // First non-empty trimmed value of remarks, remark, name, ps, tag.
  std::string Label() const;
  // Balancers with a non-empty trimmed tag and at least one selector, in order.
  std::vector<const BalancingRule*> Balancers() const;
};

// First entry whose trimmed form is not empty, trimmed; empty when none is.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// Returns `input` without // and /* */ comments and without trailing commas
// before } or ], leaving string contents untouched.
std::string StripJSONC(std::string_view input);

// Reads one configuration, an array of them, either of them wrapped in Base64,
// with comments and trailing commas allowed. Returns every configuration or an
// error (never a partial list).
Result<std::vector<Config>> ParseConfigs(std::string_view input);

// Reads the same configurations as ParseConfigs and hands each to `each`, in
// order, as soon as it is read, so that only one configuration's records need
// be held at a time. Returns how many were handed over, or the error
// ParseConfigs gives; `each` may have seen configurations before an error, and
// the caller then discards what it made of them.
Result<size_t> ForEachConfig(std::string_view input, const std::function<void(Config&)>& each);

// What ForEachConfig hands over, in the order it is read.
struct ConfigHandlers {
  // Each configuration. When outbounds of it were handed to `outbound` before,
  // `handedOutbounds` says how many, and Outbounds holds only the entries that
  // follow them.
  std::function<void(Config& cfg, size_t handedOutbounds)> config;
  // Optional. When set, the entries of a configuration's outbounds are handed
  // over one at a time, each as soon as it is decoded (a null entry as an empty
  // one), with its position in the configuration's outbounds; then only one
  // outbound's records need be held at a time. The configuration's other keys
  // (its label, routing, a top-level `outbound`) may follow the outbounds in the
  // text, so they come with `config` afterwards.
  std::function<void(size_t index, Opt<Outbound>& ob)> outbound;
  // Called when outbounds were handed over for a configuration that is then
  // read again another way (text the fast reader leaves to the general one):
  // what was made of them is void. The configuration then arrives again whole,
  // or the reading fails.
  std::function<void()> discard;
};
Result<size_t> ForEachConfig(std::string_view input, const ConfigHandlers& handlers);

// Decoding of single records, for the converters and for tests.
Status Decode(const Json& j, XHTTPConfig& out);
Status Decode(const Json& j, Outbound& out);
Status Decode(const Json& j, Config& out);
Status Decode(const Json& j, SalamanderMask& out);
// The same for a tree the caller gives up: its raw values are moved, not copied.
Status DecodeOwned(Json& j, Outbound& out);
Status DecodeOwned(Json& j, Config& out);

}  // namespace ost::xrayconv::xray
