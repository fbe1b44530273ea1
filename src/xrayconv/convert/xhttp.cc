// XHTTP options and the separate download side. Values that mihomo would reject
// (modes, placements, methods) are errors, so the outbound is skipped rather
// than written as a node that cannot start.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/convert/transport_internal.h"

namespace ost::xrayconv::convert {
namespace {

// The accepted values; modes are lower-cased before the check, while the placements and methods
// must match exactly, as "queryInHeader" shows.
constexpr std::array<std::string_view, 4> kModes = {"auto", "packet-up", "stream-up", "stream-one"};
constexpr std::array<std::string_view, 4> kPaddingPlacements = {"cookie", "header", "query",
                                                                "queryInHeader"};
constexpr std::array<std::string_view, 2> kPaddingMethods = {"repeat-x", "tokenish"};
constexpr std::array<std::string_view, 4> kPlacements = {"path", "cookie", "header", "query"};
constexpr std::array<std::string_view, 4> kUplinkDataPlacements = {"auto", "body", "cookie",
                                                                   "header"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  // A linear search for an exact, case-sensitive match.
  return std::find(values.begin(), values.end(), v) != values.end();
}

void setRange(yamlx::Map& m, std::string_view key, const xray::Int32Range& r) {
  // An unset range writes nothing; a set one is written in its String form.
  if (r.Set) m.Set(key, r.String());
}

// An enumerated text setting: written trimmed when not empty, and only when it
// is one of `accepted`.
template <size_t N>
ost::Status setEnum(yamlx::Map& m, std::string_view key, std::string_view value,
                    const std::array<std::string_view, N>& accepted, std::string_view format) {
  const std::string_view v = TrimSpace(value);
  if (v.empty()) return {};
  // The format receives the trimmed value, so the error quotes what was compared.
  if (!oneOf(accepted, v)) return Errorf(format, v);
  m.Set(key, v);
  return {};
}

// Turns xmux into mihomo's reuse-settings keys; cMaxLifetimeMs has no such key and only raises a
// warning.
yamlx::Map reuseSettings(Converter& c, const xray::XmuxConfig& x) {
  yamlx::Map out;
  auto setNonZero = [&out](std::string_view key, const xray::Int32Range& r) {
    // A set range of 0 to 0 counts as absent; 0 to 4 is written.
    if (r.Set && !(r.From == 0 && r.To == 0)) out.Set(key, r.String());
  };
  setNonZero("max-concurrency", x.MaxConcurrency);
  setNonZero("max-connections", x.MaxConnections);
  setNonZero("c-max-reuse-times", x.CMaxReuseTimes);
  setNonZero("h-max-request-times", x.HMaxRequestTimes);
  setNonZero("h-max-reusable-secs", x.HMaxReusableSecs);
  out.SetInt("h-keep-alive-period", x.HKeepAlivePeriod);
  if (x.CMaxLifetimeMs.Set) c.warn("xmux cMaxLifetimeMs has no mihomo equivalent and was dropped");
  return out;
}

// The TLS or REALITY keys of a download side, under the same rules as the
// upload side's. A fingerprint warning the upload side has raised for the same
// source is not raised twice.
ost::Status writeDownloadSecurity(Converter& c, const xray::StreamConfig& d, yamlx::Map& m) {
  // Fingerprint checks run through a Converter that reports into a throwaway Result, so their
  // warnings are discarded while their errors still return; certificate options are still read
  // from c.
  Result scratch;
  Converter quiet(c.opts(), scratch);
  const std::string security = xray::SecurityName(&d);
  if (security == "tls") {
    m.Set("tls", true);
    const xray::TLSConfig* tls = d.TLS();
    // With security tls but no TLS block, only tls: true and the default fingerprint are written.
    if (tls != nullptr) {
      m.SetStr("servername", TrimSpace(tls->ServerName));
      yamlx::FlowSeq alpn;
      for (const auto& a : tls->ALPN) {
        if (std::string_view t = TrimSpace(a); !t.empty()) alpn.items.emplace_back(t);
      }
      if (!alpn.items.empty()) m.Set("alpn", std::move(alpn));
      m.SetBoolTrue("skip-cert-verify", tls->AllowInsecure || c.opts().SkipCertVerify);
    }
    auto fp = clientFingerprint(quiet, tls != nullptr ? tls->Fingerprint : "", false);
    if (!fp) return fp.error();
    m.SetStr("client-fingerprint", *fp);
  } else if (security == "reality") {
    m.Set("tls", true);
    // tls has already been set, but on this error the caller returns without using the map.
    if (!d.RealitySettings) return Error("security is REALITY but realitySettings is missing");
    const xray::RealityConfig& r = *d.RealitySettings;
    auto opts = realityOpts(r);
    if (!opts) return opts.error();
    // The server name comes from the REALITY settings, not from a TLS block.
    m.SetStr("servername", r.SNI());
    m.Set("reality-opts", std::move(*opts));
    auto fp = clientFingerprint(quiet, r.Fingerprint, true);
    if (!fp) return fp.error();
    m.Set("client-fingerprint", *fp);
  } else if (security != "none") {
    return Errorf("unknown security %q", security);
  }
  return {};
}

// Every xhttp-opts key except download-settings.
ost::Result<yamlx::Map> ownOpts(Converter& c, const xray::XHTTPConfig& x) {
  yamlx::Map m;
  m.SetStr("path", TrimSpace(x.Path));
  m.SetStr("host", TrimSpace(x.Host));
  // Compared after trimming and lower-casing: " Packet-Up " is accepted as "packet-up", and an
  // empty mode becomes "auto".
  std::string mode = ToLowerASCII(TrimSpace(x.Mode));
  if (mode.empty()) mode = "auto";
  if (!oneOf(kModes, mode)) return Errorf("unsupported xhttp mode %q", mode);
  m.Set("mode", mode);
  // Only packet-up mode allows a GET uplink and uplink data in a cookie or header.
  const bool packetUp = mode == "packet-up";

  yamlx::Map headers;
  for (const auto& [name, value] : x.Headers) {
    const std::string_view v = TrimSpace(value);
    // Matched case-insensitively; once a host is present, later Host headers are dropped too.
    if (ToLowerASCII(name) == "host") {
      // A Host header stands in for an empty host setting; otherwise dropped.
      if (!m.Has("host")) m.Set("host", v);
      continue;
    }
    // Every other header is kept under its own name with a trimmed value.
    headers.SetStr(name, v);
  }
  if (headers.Len() > 0) m.Set("headers", std::move(headers));

  m.SetBoolTrue("no-grpc-header", x.NoGRPCHeader);
  setRange(m, "x-padding-bytes", x.XPaddingBytes);
  m.SetBoolTrue("x-padding-obfs-mode", x.XPaddingObfsMode);
  m.SetStr("x-padding-key", TrimSpace(x.XPaddingKey));
  m.SetStr("x-padding-header", TrimSpace(x.XPaddingHeader));
  if (auto st = setEnum(m, "x-padding-placement", x.XPaddingPlacement, kPaddingPlacements,
                        "unsupported xPaddingPlacement %q");
      !st) {
    return st.error();
  }
  if (auto st = setEnum(m, "x-padding-method", x.XPaddingMethod, kPaddingMethods,
                        "unsupported xPaddingMethod %q");
      !st) {
    return st.error();
  }
  // Upper-cased, so "get" is checked and written as "GET".
  if (const std::string method = ToUpperASCII(TrimSpace(x.UplinkHTTPMethod)); !method.empty()) {
    if (method == "GET" && !packetUp) {
      return Error("uplinkHTTPMethod GET is only valid in packet-up mode");
    }
    m.Set("uplink-http-method", method);
  }
  if (auto st = setEnum(m, "session-placement", x.SessionIDPlacement, kPlacements,
                        "unsupported sessionIDPlacement %q");
      !st) {
    return st.error();
  }
  m.SetStr("session-key", TrimSpace(x.SessionIDKey));
  m.SetStr("session-table", TrimSpace(x.SessionIDTable));
  setRange(m, "session-length", x.SessionIDLength);
  if (auto st =
          setEnum(m, "seq-placement", x.SeqPlacement, kPlacements, "unsupported seqPlacement %q");
      !st) {
    return st.error();
  }
  m.SetStr("seq-key", TrimSpace(x.SeqKey));
  if (auto st = setEnum(m, "uplink-data-placement", x.UplinkDataPlacement, kUplinkDataPlacements,
                        "unsupported uplinkDataPlacement %q");
      !st) {
    return st.error();
  }
  // Checked after setEnum because an accepted placement can still conflict with the mode; "cookie"
  // outside packet-up fails here.
  if (const std::string_view p = TrimSpace(x.UplinkDataPlacement);
      (p == "cookie" || p == "header") && !packetUp) {
    return Errorf("uplinkDataPlacement %q is only valid in packet-up mode", p);
  }
  m.SetStr("uplink-data-key", TrimSpace(x.UplinkDataKey));
  setRange(m, "uplink-chunk-size", x.UplinkChunkSize);
  setRange(m, "sc-max-each-post-bytes", x.ScMaxEachPostBytes);
  setRange(m, "sc-min-posts-interval-ms", x.ScMinPostsIntervalMs);
  if (x.NoSSEHeader) c.warn("xhttp noSSEHeader has no mihomo equivalent and was dropped");
  if (x.ScMaxBufferedPosts != 0) {
    c.warn("xhttp scMaxBufferedPosts is a server-side option and was dropped");
  }
  if (x.ScStreamUpServerSecs.Set) {
    c.warn("xhttp scStreamUpServerSecs is a server-side option and was dropped");
  }
  // A zero xmux writes nothing, and neither does one whose ranges are all absent.
  if (!xray::IsZero(x.Xmux)) {
    yamlx::Map reuse = reuseSettings(c, *x.Xmux);
    if (reuse.Len() > 0) m.Set("reuse-settings", std::move(reuse));
  }
  return m;
}

// Only a warning: the download side is still written as xhttp.
void warnDownloadNetwork(Converter& c, const xray::StreamConfig& d) {
  const std::string network = xray::NetworkName(&d);
  if (network != "xhttp" && network != "tcp") {
    c.warn("downloadSettings uses the %s transport, which mihomo only supports as xhttp here",
           network);
  }
}

// The download sides nested inside `x`'s: mihomo takes none of them, but their
// warnings and errors are raised as for the first one. Walked in a loop, since
// they may nest as deep as the JSON allows. An error is wrapped once per level.
ost::Status checkNestedDownloads(Converter& c, const xray::XHTTPConfig& x) {
  // depth counts levels below the first download side; with the extra wrap in buildXHTTPOpts, an
  // error two sides down reads "downloadSettings: downloadSettings: ...".
  std::shared_ptr<const xray::StreamConfig> d = x.DownloadSettings;
  for (int depth = 1; d != nullptr; ++depth) {
    warnDownloadNetwork(c, *d);
    std::optional<xray::XHTTPConfig> inner = d->XHTTP();
    // A side without XHTTP settings ends the walk, and whatever it nests is not checked.
    if (!inner) break;
    // The options are thrown away; only their errors and warnings count.
    if (auto opts = ownOpts(c, *inner); !opts) {
      Error err = opts.error();
      for (int i = 0; i < depth; ++i) err = Errorf("downloadSettings: %w", err);
      return err;
    }
    d = inner->DownloadSettings;
  }
  return {};
}

}  // namespace

// Combines the upload side's own options with the first download side, which is checked and
// converted by buildXHTTPDownload.
ost::Result<yamlx::Map> buildXHTTPOpts(Converter& c, const xray::XHTTPConfig& x) {
  auto m = ownOpts(c, x);
  if (!m) return m.error();
  if (x.DownloadSettings) {
    auto download = buildXHTTPDownload(c, *x.DownloadSettings);
    // Wrapped once here for the first level; deeper levels add their own wraps.
    if (!download) return Errorf("downloadSettings: %w", download.error());
    // An empty download map is left out rather than written as an empty key.
    if (download->Len() > 0) m->Set("download-settings", std::move(*download));
  }
  return m;
}

// Writes where the download connection goes, the four XHTTP keys it owns and its own TLS or
// REALITY keys.
ost::Result<yamlx::Map> buildXHTTPDownload(Converter& c, const xray::StreamConfig& d) {
  yamlx::Map m;
  // Trimmed and unbracketed, so "[::1]" is written as "::1".
  const std::string_view server = Unbracket(TrimSpace(d.Address));
  m.SetStr("server", server);
  // A port of 0 or less is left out.
  if (d.Port > 0) m.Set("port", d.Port);

  warnDownloadNetwork(c, d);
  if (std::optional<xray::XHTTPConfig> x = d.XHTTP()) {
    // The full options are built to check the mode and placements and raise their warnings, but
    // only the keys below are copied.
    auto opts = ownOpts(c, *x);
    if (!opts) return opts.error();
    if (auto st = checkNestedDownloads(c, *x); !st) return st.error();
    // The download side shares the upload side's mode and placements; only
    // where it connects and how it reuses connections are its own.
    for (std::string_view key : {"path", "host", "headers", "reuse-settings"}) {
      const yamlx::Value* v = opts->Get(key);
      if (v == nullptr) continue;
      // Empty strings are skipped so the download side does not carry blank keys.
      if (const auto* s = v->As<std::string>(); s != nullptr && s->empty()) continue;
      m.Set(key, *v);
    }
  }

  // Security comes last so its errors are returned after the XHTTP checks.
  if (auto st = writeDownloadSecurity(c, d, m); !st) return st.error();
  return m;
}

ost::Status applyXHTTP(Converter& c, yamlx::Map& m, const xray::StreamSettings* s) {
  // Written before anything can fail; the caller decides what happens to the map on an error.
  m.Set("network", "xhttp");
  std::optional<xray::XHTTPConfig> x = s != nullptr ? s->XHTTP() : std::nullopt;
  // Without XHTTP settings the node gets only mode auto, as the "xhttp for vless" test expects.
  if (!x) {
    yamlx::Map opts;
    opts.Set("mode", "auto");
    m.Set("xhttp-opts", std::move(opts));
    return {};
  }
  auto opts = buildXHTTPOpts(c, *x);
  if (!opts) return opts.error();
  if (opts->Len() > 0) m.Set("xhttp-opts", std::move(*opts));
  return {};
}

}  // namespace ost::xrayconv::convert
