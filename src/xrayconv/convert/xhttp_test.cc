/*
 * Tests how applyTransport writes an XHTTP transport from a VLESS stream whose network is xhttp or
 * splithttp, checking the YAML it builds and the warnings it raises. runXHTTP wraps a given
 * xhttpSettings object in a minimal outbound and runs the transport step through a
 * ConverterFixture. It then folds either the encoded map or the error text into one string, so
 * table-driven cases compare success and failure the same way. The cases cover option order and
 * normalization, rejected enumeration values, download sides with TLS or REALITY layers, and
 * download sides nested deeply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/convert/transport_internal.h"
#include "xrayconv/testutil/outbound_fixture.h"

namespace ost::xrayconv::convert {
namespace {

using testutil::ConverterFixture;
using testutil::ParseOutbound;

// One run's outcome: warnings are the fixture's messages in the order they were raised, and the
// error form of yaml lets a single string comparison check both outcomes.
struct Output {
  std::string yaml;  // the written keys, or "error: <text>"
  std::vector<std::string> warnings;
};

// A VLESS stream with network xhttp and the given xhttpSettings object.
Output runXHTTP(const std::string& settings, Options opts = {}) {
  // settings is spliced in as raw JSON text, so it must be one complete JSON value; the trailing
  // "}}" closes streamSettings and then the outbound.
  const xray::Outbound ob = ParseOutbound(
      R"({"protocol": "vless", "streamSettings": {"network": "xhttp", "xhttpSettings": )" +
      settings + "}}");
  // opts reaches the converter through the fixture; DownloadSettings uses this to set
  // SkipCertVerify.
  ConverterFixture f(std::move(opts));
  yamlx::Map m;
  Output out;
  // On failure, whatever was already written into m is discarded and only the error text is kept.
  if (auto st = applyTransport(f.conv, m, ob.Stream(), "vless"); !st) {
    out.yaml = "error: " + st.error().Text();
  } else {
    // Encoding can fail on its own; the distinct "encode error: " prefix keeps that case from ever
    // matching an expected "error: " string.
    auto y = yamlx::EncodeToString(m);
    out.yaml = y ? *y : "encode error: " + y.error().Text();
  }
  // Messages are collected after both branches, so error cases still compare their warning list.
  out.warnings = f.Messages();
  return out;
}

// The splithttp network name with no xhttpSettings at all is still written as network xhttp, with
// mode defaulting to auto.
TEST(XHTTP, SplitHTTPWithoutSettings) {
  const xray::Outbound ob =
      ParseOutbound(R"({"protocol": "vless", "streamSettings": {"network": "splithttp"}})");
  ConverterFixture f;
  yamlx::Map m;
  ASSERT_TRUE(applyTransport(f.conv, m, ob.Stream(), "vless").has_value());
  EXPECT_EQ(*yamlx::EncodeToString(m), "network: xhttp\nxhttp-opts:\n  mode: auto\n");
}

TEST(XHTTP, Options) {
  struct Case {
    std::string name, settings, want;
    // Defaults to empty, so most cases also assert that no warning was raised.
    std::vector<std::string> warnings = {};
  };
  // The expected texts pin both values and key order: values are trimmed, mode is lower-cased and
  // the method upper-cased, and the padding range "1000-100" becomes "100-1000". A Host header
  // moves to host unless a host setting exists, and headers with empty values are dropped. Numbers
  // such as 1000000 are written as quoted strings, and an xmux holding only zero values writes no
  // reuse-settings key.
  const std::vector<Case> cases = {
      {"mode is lower-cased", R"({"mode": " Stream-One "})",
       "network: xhttp\nxhttp-opts:\n  mode: stream-one\n"},
      {"host from a header comes after mode",
       R"({"path": " /x ", "headers": {"X-A": " a ", "Host": " h.example ", "X-E": ""}})",
       "network: xhttp\nxhttp-opts:\n  path: /x\n  mode: auto\n  host: h.example\n"
       "  headers:\n    X-A: a\n"},
      {"host setting beats the header", R"({"host": "set", "headers": {"HOST": "hdr"}})",
       "network: xhttp\nxhttp-opts:\n  host: set\n  mode: auto\n"},
      {"every option in order",
       R"({"scMinPostsIntervalMs": "10-50", "scMaxEachPostBytes": 1000000,
           "uplinkChunkSize": "64-128", "uplinkDataKey": " d ", "uplinkDataPlacement": "cookie",
           "seqKey": " s ", "seqPlacement": "header", "sessionIDLength": "8-16",
           "sessionIDTable": " t ", "sessionIDKey": " k ", "sessionIDPlacement": "query",
           "uplinkHTTPMethod": " get ", "xPaddingMethod": "tokenish",
           "xPaddingPlacement": "queryInHeader", "xPaddingHeader": " X-P ",
           "xPaddingKey": " pk ", "xPaddingObfsMode": true, "xPaddingBytes": "1000-100",
           "noGRPCHeader": true, "mode": "packet-up", "host": "h", "path": "/p"})",
       "network: xhttp\nxhttp-opts:\n  path: /p\n  host: h\n  mode: packet-up\n"
       "  no-grpc-header: true\n  x-padding-bytes: 100-1000\n  x-padding-obfs-mode: true\n"
       "  x-padding-key: pk\n  x-padding-header: X-P\n  x-padding-placement: queryInHeader\n"
       "  x-padding-method: tokenish\n  uplink-http-method: GET\n  session-placement: query\n"
       "  session-key: k\n  session-table: t\n  session-length: 8-16\n  seq-placement: header\n"
       "  seq-key: s\n  uplink-data-placement: cookie\n  uplink-data-key: d\n"
       "  uplink-chunk-size: 64-128\n  sc-max-each-post-bytes: '1000000'\n"
       "  sc-min-posts-interval-ms: 10-50\n"},
      {"server-side options dropped",
       R"({"noSSEHeader": "true", "scMaxBufferedPosts": 30, "scStreamUpServerSecs": "20-80",
           "noGRPCHeader": false})",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n",
       {"xhttp noSSEHeader has no mihomo equivalent and was dropped",
        "xhttp scMaxBufferedPosts is a server-side option and was dropped",
        "xhttp scStreamUpServerSecs is a server-side option and was dropped"}},
      {"xmux",
       R"({"xmux": {"maxConcurrency": 0, "maxConnections": "2-4",
           "cMaxLifetimeMs": 1000, "hMaxReusableSecs": "1800-3000", "hKeepAlivePeriod": 30}})",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n  reuse-settings:\n    max-connections: 2-4\n"
       "    h-max-reusable-secs: '1800-3000'\n    h-keep-alive-period: 30\n",
       {"xmux cMaxLifetimeMs has no mihomo equivalent and was dropped"}},
      {"xmux with zero ranges only", R"({"xmux": {"maxConcurrency": 0}})",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n"},
      {"extra replaces all but host, path and mode",
       R"({"path": "/a", "mode": "stream-up", "xPaddingBytes": "1-2",
           "extra": {"path": "/b", "mode": "fast", "xPaddingBytes": "100-200",
                     "noGRPCHeader": true}})",
       "network: xhttp\nxhttp-opts:\n  path: /a\n  mode: stream-up\n  no-grpc-header: true\n"
       "  x-padding-bytes: 100-200\n"},
      {"get outside packet-up", R"({"uplinkHTTPMethod": "get"})",
       "error: uplinkHTTPMethod GET is only valid in packet-up mode"},
      {"post in any mode", R"({"uplinkHTTPMethod": "post", "mode": "stream-one"})",
       "network: xhttp\nxhttp-opts:\n  mode: stream-one\n  uplink-http-method: POST\n"},
      {"uplink data in a cookie outside packet-up",
       R"({"mode": "stream-one", "uplinkDataPlacement": "cookie"})",
       "error: uplinkDataPlacement \"cookie\" is only valid in packet-up mode"},
      {"uplink data in the body in any mode",
       R"({"mode": "stream-one", "uplinkDataPlacement": "body"})",
       "network: xhttp\nxhttp-opts:\n  mode: stream-one\n  uplink-data-placement: body\n"},
  };
  // Every case runs even after a failure, and the streamed name identifies which one failed.
  for (const auto& tc : cases) {
    const Output got = runXHTTP(tc.settings);
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
  }
}

// The rejected value is quoted in the error as written, keeping its case as in "QUERY" and "Path".
// A value rejected inside downloadSettings gains a "downloadSettings: " prefix.
TEST(XHTTP, RejectedValues) {
  struct Case {
    std::string settings, want;
  };
  const std::vector<Case> cases = {
      {R"({"mode": "fast"})", "unsupported xhttp mode \"fast\""},
      {R"({"xPaddingPlacement": "QUERY"})", "unsupported xPaddingPlacement \"QUERY\""},
      {R"({"xPaddingMethod": "zeros"})", "unsupported xPaddingMethod \"zeros\""},
      {R"({"sessionIDPlacement": "body"})", "unsupported sessionIDPlacement \"body\""},
      {R"({"seqPlacement": "Path"})", "unsupported seqPlacement \"Path\""},
      {R"({"uplinkDataPlacement": "query"})", "unsupported uplinkDataPlacement \"query\""},
      {R"({"downloadSettings": {"xhttpSettings": {"mode": "fast"}}})",
       "downloadSettings: unsupported xhttp mode \"fast\""},
  };
  for (const auto& tc : cases) {
    // runXHTTP adds the "error: " prefix, so each want holds only the converter's own text.
    EXPECT_EQ(runXHTTP(tc.settings).yaml, "error: " + tc.want) << tc.settings;
  }
}

// Each download object sits alone under downloadSettings, so a successful run prints the default
// mode line followed by a download-settings block.
TEST(XHTTP, DownloadSettings) {
  struct Case {
    std::string name, download, want;
    std::vector<std::string> warnings = {};
    // Sets Options.SkipCertVerify; in the "tls with the skip option" case this alone produces
    // skip-cert-verify, without allowInsecure.
    bool skipCertVerify = false;
  };
  // The expected texts show the following: the bracketed, space-padded IPv6 address is trimmed and
  // unbracketed. REALITY always adds support-x25519mlkem768 and defaults client-fingerprint to
  // chrome. The integer maxConnections 2 is written as the string '2'. A download side holding
  // only port 0 writes no download-settings key at all.
  const std::vector<Case> cases = {
      {"reality download side",
       R"({"address": " [2001:db8::2] ", "port": 443, "network": "xhttp",
           "xhttpSettings": {"path": "/dl", "mode": "packet-up", "xPaddingBytes": "1-5"},
           "security": "reality",
           "realitySettings": {"serverName": "r.example", "publicKey": "KEY"}})",
       "download-settings:\n    server: 2001:db8::2\n    port: 443\n    path: /dl\n    tls: true\n"
       "    servername: r.example\n    reality-opts:\n      public-key: KEY\n"
       "      support-x25519mlkem768: true\n    client-fingerprint: chrome\n"},
      {"reality with an accepted fingerprint",
       R"({"security": "reality", "realitySettings": {"fingerprint": " Firefox ",
           "shortIds": ["ab"], "publicKey": "KEY"}})",
       "download-settings:\n    tls: true\n    reality-opts:\n      public-key: KEY\n"
       "      short-id: ab\n      support-x25519mlkem768: true\n    client-fingerprint: firefox\n"},
      {"reality without a public key", R"({"security": "reality", "realitySettings": {}})",
       "error: downloadSettings: realitySettings has no publicKey"},
      {"reality with Go's hello",
       R"({"security": "reality", "realitySettings": {"fingerprint": "golang", "publicKey": "KEY"}})",
       "error: downloadSettings: REALITY needs a uTLS fingerprint, not \"golang\""},
      {"reality without settings", R"({"security": "reality"})",
       "error: downloadSettings: security is REALITY but realitySettings is missing"},
      {"tls download side",
       R"({"address": "d.example", "security": "tls", "tlsSettings": {"serverName": " s ",
           "alpn": ["h2", "http/1.1"], "fingerprint": "unsafe", "allowInsecure": true},
           "xhttpSettings": {"host": "dh", "headers": {"X": "1"},
           "xmux": {"maxConnections": 2}}})",
       "download-settings:\n    server: d.example\n    host: dh\n    headers:\n      X: '1'\n"
       "    reuse-settings:\n      max-connections: '2'\n    tls: true\n    servername: s\n"
       "    alpn: [h2, http/1.1]\n    skip-cert-verify: true\n"},
      {"tls with the skip option and a fingerprint",
       R"({"security": "tls", "tlsSettings": {"fingerprint": "iOS"}})",
       "download-settings:\n    tls: true\n    skip-cert-verify: true\n"
       "    client-fingerprint: ios\n",
       {},
       true},
      {"another transport on the download side",
       R"({"address": "d", "network": "ws", "security": "none"})",
       "download-settings:\n    server: d\n",
       {"downloadSettings uses the ws transport, which mihomo only supports as xhttp here"}},
      {"empty download side", R"({"port": 0})", ""},
  };
  for (const auto& tc : cases) {
    Options opts;
    opts.SkipCertVerify = tc.skipCertVerify;
    std::string download = tc.download;
    // KEY is replaced the same way in the input and in the expected text so both sides agree; the
    // loop repeats until no KEY is left.
    for (size_t at; (at = download.find("KEY")) != std::string::npos;) {
      download.replace(at, 3, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    }
    std::string want = tc.want;
    for (size_t at; (at = want.find("KEY")) != std::string::npos;) {
      want.replace(at, 3, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    }
    const Output got = runXHTTP(R"({"downloadSettings": )" + download + "}", opts);
    // Error cases are compared whole. Otherwise the block's first line has no indent, so only that
    // line gets the two spaces here, because its later lines already carry their own; an empty
    // want means no download-settings key at all.
    if (want.starts_with("error: ")) {
      EXPECT_EQ(got.yaml, want) << tc.name;
    } else {
      EXPECT_EQ(got.yaml,
                "network: xhttp\nxhttp-opts:\n  mode: auto\n" + (want.empty() ? "" : "  " + want))
          << tc.name;
    }
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
  }
}

// Download sides nested in download sides: mihomo takes only the first, but
// the others still raise their warnings, in order, and their errors.
TEST(XHTTP, NestedDownloadSettings) {
  // Only the first download side (/d1) reaches the output. Warnings are still raised for every
  // level, outer to inner, with each level's transport warning coming before the warnings from its
  // xhttpSettings.
  const Output got = runXHTTP(R"({"noSSEHeader": true, "downloadSettings": {"network": "ws",
      "xhttpSettings": {"path": "/d1", "noSSEHeader": true, "downloadSettings": {
        "network": "grpc", "xhttpSettings": {"path": "/d2", "scMaxBufferedPosts": 1}}}}})");
  EXPECT_EQ(got.yaml,
            "network: xhttp\nxhttp-opts:\n  mode: auto\n  download-settings:\n    path: /d1\n");
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{
                "xhttp noSSEHeader has no mihomo equivalent and was dropped",
                "downloadSettings uses the ws transport, which mihomo only supports as xhttp here",
                "xhttp noSSEHeader has no mihomo equivalent and was dropped",
                "downloadSettings uses the grpc transport, which mihomo only supports as xhttp "
                "here",
                "xhttp scMaxBufferedPosts is a server-side option and was dropped"}));

  // An error two levels down carries one "downloadSettings: " prefix per level.
  EXPECT_EQ(runXHTTP(R"({"downloadSettings": {"xhttpSettings": {"downloadSettings": {
                "xhttpSettings": {"seqPlacement": "body"}}}}})")
                .yaml,
            "error: downloadSettings: downloadSettings: unsupported seqPlacement \"body\"");
}

// Download sides nested as deep as the JSON reader allows are walked without
// deep recursion: a small stack is enough, and the error at the bottom still
// carries one prefix per level.
TEST(XHTTP, DeeplyNestedDownloadSettings) {
  // Each pass wraps the text in two more objects (downloadSettings, then xhttpSettings), so 250
  // levels nest about 500 objects deep before the outbound's own.
  constexpr int kLevels = 250;
  std::string settings = R"({"mode": "fast"})";
  for (int i = 0; i < kLevels; ++i) {
    settings = R"({"downloadSettings": {"xhttpSettings": )" + settings + "}}";
  }
  std::string want = "error: ";
  // One prefix per level, so 250 copies ahead of the innermost mode error.
  for (int i = 0; i < kLevels; ++i) want += "downloadSettings: ";
  want += "unsupported xhttp mode \"fast\"";
  EXPECT_EQ(runXHTTP(settings).yaml, want);
}

}  // namespace
}  // namespace ost::xrayconv::convert
