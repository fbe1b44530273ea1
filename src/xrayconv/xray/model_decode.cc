// The field tables of the configuration records and the decoders of the
// lenient scalars.
#include "xrayconv/xray/decode.h"

namespace ost::xrayconv::xray::detail {

// Names the JSON type for type-error messages. Every type not listed, including each number kind,
// reads as "number".
std::string_view JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// For example, a string under a key that wants an object gives: json: cannot unmarshal string into
// field "headers" of type object.
Error TypeError(const Json& j, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s", JsonKind(j), key, want);
}

// Folds only ASCII letters, so "Tag" equals "tAG", but non-ASCII bytes must match exactly. Strings
// of different lengths are never equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// One flag per thread, so a borrowed decode on one thread does not change how raw values are taken
// on another.
thread_local bool tBorrowing = false;
}  // namespace

// Saves the flag and sets it. The destructor puts the saved value back, so an inner scope that
// ends inside an outer one leaves the flag still set.
BorrowScope::BorrowScope() : previous_(tBorrowing) { tBorrowing = true; }
BorrowScope::~BorrowScope() { tBorrowing = previous_; }
bool Borrowing() { return tBorrowing; }

namespace {
// Writes `out` only on success. On an error, `out` keeps whatever it held before.
template <class T>
Status assign(Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}
}  // namespace

// The lenient scalar decoders hand the value to the matching Parse reader and ignore the key,
// because those readers' messages quote the offending text instead.
Status DecodeValue(const Json& j, std::string& out, std::string_view) {
  return assign(ParseString(j), out);
}
Status DecodeValue(const Json& j, int64_t& out, std::string_view) {
  return assign(ParseInt(j), out);
}
Status DecodeValue(const Json& j, bool& out, std::string_view) { return assign(ParseBool(j), out); }
Status DecodeValue(const Json& j, StringList& out, std::string_view) {
  return assign(ParseStringList(j), out);
}
Status DecodeValue(const Json& j, Int32Range& out, std::string_view) {
  return assign(ParseInt32Range(j), out);
}
Status DecodeValue(const Json& j, FastOpen& out, std::string_view) {
  return assign(ParseFastOpen(j), out);
}
Status DecodeValue(const Json& j, PortList& out, std::string_view) {
  return assign(ParsePortList(j), out);
}
// Null resets the value instead of giving false, so an absent or null key stays distinguishable
// from an explicit false. The raw no-header flags rely on this when Resolved sets their effective
// values.
Status DecodeValue(Json& j, std::optional<bool>& out, std::string_view) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  auto b = ParseBool(j);
  if (!b) return b.error();
  out = *b;
  return {};
}
// In a borrowed decode the subtree is copied, so the caller's tree stays whole. Otherwise it is
// moved out, leaving that part of `j` moved-from, which is why `j` is not const here.
Status DecodeValue(Json& j, RawJSON& out, std::string_view) {
  if (Borrowing()) {
    out.Value = j;
  } else {
    out.Value = std::move(j);
  }
  return {};
}
// Clears first, so null yields an empty map. Each value is read as lenient text, so a number
// header such as 1 becomes "1". On the first bad value it returns with the entries read before it
// still in `out`.
Status DecodeValue(const Json& j, StringMap& out, std::string_view key) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, key, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto s = ParseString(it.value());
    if (!s) return s.error();
    out[it.key()] = std::move(*s);
  }
  return {};
}
// Works the same way, but each header value is read as a lenient list, so "a, b" becomes two
// entries.
Status DecodeValue(const Json& j, std::map<std::string, StringList>& out, std::string_view key) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, key, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto s = ParseStringList(it.value());
    if (!s) return s.error();
    out[it.key()] = std::move(*s);
  }
  return {};
}
// Null leaves `out` as it was, and only a real JSON string is accepted. A number such as 443 gets
// a type error instead of becoming "443".
Status DecodeStrict(const Json& j, std::string& out, std::string_view key) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, key, "string");
  out = j.get<std::string>();
  return {};
}
// Accepts only a non-negative integer number. A negative number, a fraction, a quoted number or a
// boolean gets a type error naming uint64, while null leaves `out` unchanged.
Status DecodeStrict(const Json& j, uint64_t& out, std::string_view key) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return {};
  }
  return TypeError(j, key, "uint64");
}

// These two records nest in each other: XHTTPConfig holds downloadSettings as a StreamConfig,
// whose stream keys include xhttpSettings. So both are named here, ahead of the field tables that
// refer to them.
OST_XDECLARE(StreamConfig)
OST_XDECLARE(XHTTPConfig)

OST_XTABLE(ProxySettings, OST_XSTRICT(ProxySettings, "tag", Tag))
OST_XTABLE(MuxConfig, OST_XF(MuxConfig, "enabled", Enabled),
           OST_XF(MuxConfig, "concurrency", Concurrency),
           OST_XF(MuxConfig, "xudpConcurrency", XudpConcurrency),
           OST_XF(MuxConfig, "xudpProxyUDP443", XudpProxyUDP443))
OST_XTABLE(StrategyConfig, OST_XF(StrategyConfig, "type", Type),
           OST_XF(StrategyConfig, "settings", Settings))
OST_XTABLE(BalancingRule, OST_XF(BalancingRule, "tag", Tag),
           OST_XF(BalancingRule, "selector", Selectors),
           OST_XEMBED(BalancingRule, "strategy", Strategy),
           OST_XF(BalancingRule, "fallbackTag", FallbackTag))
OST_XTABLE(RoutingRule, OST_XF(RoutingRule, "type", Type),
           OST_XF(RoutingRule, "balancerTag", BalancerTag),
           OST_XF(RoutingRule, "outboundTag", OutboundTag))
OST_XTABLE(RoutingConfig, OST_XF(RoutingConfig, "domainStrategy", DomainStrategy),
           OST_XF(RoutingConfig, "balancers", Balancers), OST_XF(RoutingConfig, "rules", Rules))
OST_XTABLE(TLSCertConfig, OST_XF(TLSCertConfig, "usage", Usage),
           OST_XF(TLSCertConfig, "certificateFile", CertificateFile),
           OST_XF(TLSCertConfig, "certificate", Certificate),
           OST_XF(TLSCertConfig, "keyFile", KeyFile), OST_XF(TLSCertConfig, "key", Key))
OST_XTABLE(TLSConfig, OST_XF(TLSConfig, "serverName", ServerName),
           OST_XF(TLSConfig, "allowInsecure", AllowInsecure), OST_XF(TLSConfig, "alpn", ALPN),
           OST_XF(TLSConfig, "fingerprint", Fingerprint),
           OST_XF(TLSConfig, "certificates", Certificates),
           OST_XF(TLSConfig, "pinnedPeerCertSha256", PinnedPeerCertSha256),
           OST_XF(TLSConfig, "verifyPeerCertByName", VerifyPeerCertByName),
           OST_XF(TLSConfig, "echConfigList", ECHConfigList),
           OST_XF(TLSConfig, "minVersion", MinVersion), OST_XF(TLSConfig, "maxVersion", MaxVersion),
           OST_XF(TLSConfig, "disableSystemRoot", DisableSystemRoot),
           OST_XF(TLSConfig, "curvePreferences", CurvePreferences))
OST_XTABLE(RealityConfig, OST_XF(RealityConfig, "serverName", ServerName),
           OST_XF(RealityConfig, "serverNames", ServerNames),
           OST_XF(RealityConfig, "fingerprint", Fingerprint),
           OST_XF(RealityConfig, "publicKey", PublicKey),
           OST_XF(RealityConfig, "password", Password), OST_XF(RealityConfig, "shortId", ShortID),
           OST_XF(RealityConfig, "shortIds", ShortIds), OST_XF(RealityConfig, "spiderX", SpiderX),
           OST_XF(RealityConfig, "mldsa65Verify", Mldsa65Verify))
OST_XTABLE(TCPHeaderRequest, OST_XF(TCPHeaderRequest, "version", Version),
           OST_XF(TCPHeaderRequest, "method", Method), OST_XF(TCPHeaderRequest, "path", Path),
           OST_XF(TCPHeaderRequest, "headers", Headers))
OST_XTABLE(TCPHeader, OST_XF(TCPHeader, "type", Type), OST_XF(TCPHeader, "request", Request),
           OST_XF(TCPHeader, "response", Response))
OST_XTABLE(TCPConfig, OST_XF(TCPConfig, "header", Header),
           OST_XF(TCPConfig, "acceptProxyProtocol", AcceptProxyProtocol))
OST_XTABLE(KCPHeader, OST_XF(KCPHeader, "type", Type))
OST_XTABLE(KCPConfig, OST_XF(KCPConfig, "mtu", MTU), OST_XF(KCPConfig, "tti", TTI),
           OST_XF(KCPConfig, "uplinkCapacity", UplinkCapacity),
           OST_XF(KCPConfig, "downlinkCapacity", DownlinkCapacity),
           OST_XF(KCPConfig, "congestion", Congestion),
           OST_XF(KCPConfig, "readBufferSize", ReadBufferSize),
           OST_XF(KCPConfig, "writeBufferSize", WriteBufferSize),
           OST_XF(KCPConfig, "header", Header), OST_XF(KCPConfig, "seed", Seed))
OST_XTABLE(WSConfig, OST_XF(WSConfig, "path", Path), OST_XF(WSConfig, "host", Host),
           OST_XF(WSConfig, "headers", Headers),
           OST_XF(WSConfig, "acceptProxyProtocol", AcceptProxyProtocol),
           OST_XF(WSConfig, "heartbeatPeriod", HeartbeatPeriod),
           OST_XF(WSConfig, "maxEarlyData", MaxEarlyData),
           OST_XF(WSConfig, "earlyDataHeaderName", EarlyDataHeaderName),
           OST_XF(WSConfig, "useBrowserForwarding", UseBrowserForwarder))
OST_XTABLE(HTTPConfig, OST_XF(HTTPConfig, "host", Host), OST_XF(HTTPConfig, "path", Path),
           OST_XF(HTTPConfig, "method", Method), OST_XF(HTTPConfig, "headers", Headers),
           OST_XF(HTTPConfig, "read_idle_timeout", ReadIdleTimeout),
           OST_XF(HTTPConfig, "health_check_timeout", HealthCheckTimeout))
OST_XTABLE(QUICConfig, OST_XF(QUICConfig, "security", Security), OST_XF(QUICConfig, "key", Key),
           OST_XF(QUICConfig, "header", Header))
OST_XTABLE(GRPCConfig, OST_XF(GRPCConfig, "serviceName", ServiceName),
           OST_XF(GRPCConfig, "authority", Authority), OST_XF(GRPCConfig, "multiMode", MultiMode),
           OST_XF(GRPCConfig, "user_agent", UserAgent),
           OST_XF(GRPCConfig, "idle_timeout", IdleTimeout),
           OST_XF(GRPCConfig, "health_check_timeout", HealthCheckTimeout),
           OST_XF(GRPCConfig, "permit_without_stream", PermitWithoutStream),
           OST_XF(GRPCConfig, "initial_windows_size", InitialWindowsSize))
OST_XTABLE(HTTPUpgradeConfig, OST_XF(HTTPUpgradeConfig, "path", Path),
           OST_XF(HTTPUpgradeConfig, "host", Host), OST_XF(HTTPUpgradeConfig, "headers", Headers),
           OST_XF(HTTPUpgradeConfig, "acceptProxyProtocol", AcceptProxyProtocol))
OST_XTABLE(XmuxConfig, OST_XF(XmuxConfig, "maxConcurrency", MaxConcurrency),
           OST_XF(XmuxConfig, "maxConnections", MaxConnections),
           OST_XF(XmuxConfig, "cMaxReuseTimes", CMaxReuseTimes),
           OST_XF(XmuxConfig, "cMaxLifetimeMs", CMaxLifetimeMs),
           OST_XF(XmuxConfig, "hMaxRequestTimes", HMaxRequestTimes),
           OST_XF(XmuxConfig, "hMaxReusableSecs", HMaxReusableSecs),
           OST_XF(XmuxConfig, "hKeepAlivePeriod", HKeepAlivePeriod))
OST_XTABLE(XHTTPConfig, OST_XF(XHTTPConfig, "host", Host), OST_XF(XHTTPConfig, "path", Path),
           OST_XF(XHTTPConfig, "mode", Mode), OST_XF(XHTTPConfig, "headers", Headers),
           OST_XF(XHTTPConfig, "xPaddingBytes", XPaddingBytes),
           OST_XF(XHTTPConfig, "xPaddingObfsMode", XPaddingObfsMode),
           OST_XF(XHTTPConfig, "xPaddingKey", XPaddingKey),
           OST_XF(XHTTPConfig, "xPaddingHeader", XPaddingHeader),
           OST_XF(XHTTPConfig, "xPaddingPlacement", XPaddingPlacement),
           OST_XF(XHTTPConfig, "xPaddingMethod", XPaddingMethod),
           OST_XF(XHTTPConfig, "uplinkHTTPMethod", UplinkHTTPMethod),
           OST_XF(XHTTPConfig, "sessionIDPlacement", SessionIDPlacement),
           OST_XF(XHTTPConfig, "sessionIDKey", SessionIDKey),
           OST_XF(XHTTPConfig, "sessionIDTable", SessionIDTable),
           OST_XF(XHTTPConfig, "sessionIDLength", SessionIDLength),
           OST_XF(XHTTPConfig, "seqPlacement", SeqPlacement), OST_XF(XHTTPConfig, "seqKey", SeqKey),
           OST_XF(XHTTPConfig, "uplinkDataPlacement", UplinkDataPlacement),
           OST_XF(XHTTPConfig, "uplinkDataKey", UplinkDataKey),
           OST_XF(XHTTPConfig, "uplinkChunkSize", UplinkChunkSize),
           OST_XF(XHTTPConfig, "noGRPCHeader", NoGRPCHeaderRaw),
           OST_XF(XHTTPConfig, "noSSEHeader", NoSSEHeaderRaw),
           OST_XF(XHTTPConfig, "scMaxEachPostBytes", ScMaxEachPostBytes),
           OST_XF(XHTTPConfig, "scMinPostsIntervalMs", ScMinPostsIntervalMs),
           OST_XF(XHTTPConfig, "scMaxBufferedPosts", ScMaxBufferedPosts),
           OST_XF(XHTTPConfig, "scStreamUpServerSecs", ScStreamUpServerSecs),
           OST_XF(XHTTPConfig, "xmux", Xmux),
           OST_XF(XHTTPConfig, "downloadSettings", DownloadSettings),
           OST_XF(XHTTPConfig, "extra", Extra))
OST_XTABLE(UdpHopConfig, OST_XF(UdpHopConfig, "ports", Ports),
           OST_XF(UdpHopConfig, "interval", Interval))
OST_XTABLE(HysteriaTransport, OST_XF(HysteriaTransport, "version", Version),
           OST_XF(HysteriaTransport, "auth", Auth),
           OST_XF(HysteriaTransport, "congestion", Congestion), OST_XF(HysteriaTransport, "up", Up),
           OST_XF(HysteriaTransport, "down", Down), OST_XF(HysteriaTransport, "udphop", UdpHop),
           OST_XF(HysteriaTransport, "udpIdleTimeout", UdpIdleTimeout))
OST_XTABLE(Mask, OST_XF(Mask, "type", Type), OST_XF(Mask, "settings", Settings))
OST_XTABLE(SalamanderMask, OST_XF(SalamanderMask, "password", Password),
           OST_XF(SalamanderMask, "packetSize", PacketSize))
OST_XTABLE(QuicParamsConfig, OST_XSTRICT(QuicParamsConfig, "congestion", Congestion),
           OST_XF(QuicParamsConfig, "bbrProfile", BbrProfile),
           OST_XF(QuicParamsConfig, "brutalUp", BrutalUp),
           OST_XF(QuicParamsConfig, "brutalDown", BrutalDown),
           OST_XF(QuicParamsConfig, "udpHop", UdpHop),
           OST_XSTRICT(QuicParamsConfig, "initStreamReceiveWindow", InitStreamReceiveWindow),
           OST_XSTRICT(QuicParamsConfig, "maxStreamReceiveWindow", MaxStreamReceiveWindow),
           OST_XSTRICT(QuicParamsConfig, "initConnectionReceiveWindow",
                       InitConnectionReceiveWindow),
           OST_XSTRICT(QuicParamsConfig, "maxConnectionReceiveWindow", MaxConnectionReceiveWindow))
OST_XTABLE(FinalMaskConfig, OST_XF(FinalMaskConfig, "tcp", TCP),
           OST_XF(FinalMaskConfig, "udp", UDP), OST_XF(FinalMaskConfig, "quicParams", QuicParams))
OST_XTABLE(Sockopt, OST_XF(Sockopt, "mark", Mark), OST_XF(Sockopt, "tcpFastOpen", TCPFastOpen),
           OST_XF(Sockopt, "tcpMptcp", TCPMptcp), OST_XF(Sockopt, "tproxy", Tproxy),
           OST_XF(Sockopt, "domainStrategy", DomainStrategy),
           OST_XF(Sockopt, "dialerProxy", DialerProxy), OST_XF(Sockopt, "interface", Interface),
           OST_XF(Sockopt, "tcpKeepAliveIdle", TCPKeepAlive), OST_XF(Sockopt, "V6Only", V6Only),
           OST_XF(Sockopt, "happyEyeballs", HappyEyeballs))

// The stream keys, shared by StreamSettings and StreamConfig.
#define OST_XSTREAM_FIELDS(R)                                                                 \
  OST_XF(R, "network", Network), OST_XF(R, "type", Type), OST_XF(R, "security", Security),    \
      OST_XF(R, "tlsSettings", TLSSettings), OST_XF(R, "xtlsSettings", XTLSSettings),         \
      OST_XF(R, "realitySettings", RealitySettings), OST_XF(R, "tcpSettings", TCPSettings),   \
      OST_XF(R, "rawSettings", RawSettings), OST_XF(R, "kcpSettings", KCPSettings),           \
      OST_XF(R, "wsSettings", WSSettings), OST_XF(R, "websocketSettings", WebSocketSettings), \
      OST_XF(R, "httpSettings", HTTPSettings), OST_XF(R, "quicSettings", QUICSettings),       \
      OST_XF(R, "grpcSettings", GRPCSettings), OST_XF(R, "gunSettings", GunSettings),         \
      OST_XF(R, "httpupgradeSettings", HTTPUpgradeSettings),                                  \
      OST_XF(R, "xhttpSettings", XHTTPSettings),                                              \
      OST_XF(R, "splithttpSettings", SplitHTTPSettings),                                      \
      OST_XF(R, "hysteriaSettings", HysteriaSettings), OST_XF(R, "finalmask", FinalMask),     \
      OST_XF(R, "sockopt", Sockopt)

OST_XTABLE(StreamSettings, OST_XSTREAM_FIELDS(StreamSettings))
OST_XTABLE(StreamConfig, OST_XF(StreamConfig, "address", Address),
           OST_XF(StreamConfig, "port", Port), OST_XSTREAM_FIELDS(StreamConfig))
OST_XTABLE(Outbound, OST_XSTRICT(Outbound, "tag", Tag), OST_XSTRICT(Outbound, "protocol", Protocol),
           OST_XF(Outbound, "settings", Settings),
           OST_XF(Outbound, "streamSettings", StreamSettings), OST_XF(Outbound, "mux", Mux),
           OST_XF(Outbound, "proxySettings", ProxySettings),
           OST_XF(Outbound, "sendThrough", SendThrough))
OST_XTABLE(Config, OST_XF(Config, "remarks", Remarks), OST_XF(Config, "remark", Remark),
           OST_XF(Config, "name", Name), OST_XF(Config, "ps", PS), OST_XF(Config, "tag", Tag),
           OST_XF(Config, "outbounds", Outbounds), OST_XF(Config, "outbound", Outbound),
           OST_XF(Config, "routing", Routing))

}  // namespace ost::xrayconv::xray::detail

namespace ost::xrayconv::xray {

// Reads from a tree the caller keeps, so raw values are copied, unlike DecodeOwned. The last
// argument is the name given for the top-level record.
Status Decode(const Json& j, XHTTPConfig& out) {
  return detail::DecodeBorrowed(j, out, "xhttpSettings");
}
Status Decode(const Json& j, Outbound& out) { return detail::DecodeBorrowed(j, out, "outbound"); }
Status Decode(const Json& j, Config& out) { return detail::DecodeBorrowed(j, out, "config"); }
Status Decode(const Json& j, SalamanderMask& out) {
  return detail::DecodeBorrowed(j, out, "settings");
}
// Decodes in place without a borrow, so raw values are moved out of `j`. The caller must not rely
// on those subtrees afterwards.
Status DecodeOwned(Json& j, Outbound& out) { return detail::DecodeRecord(j, out, "outbound"); }
Status DecodeOwned(Json& j, Config& out) { return detail::DecodeRecord(j, out, "config"); }

}  // namespace ost::xrayconv::xray
