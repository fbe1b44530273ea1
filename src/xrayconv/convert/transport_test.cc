/*
 * Table-driven tests of applyTransport and splitEarlyData. runTransport wraps a streamSettings
 * object in a vless outbound, runs applyTransport on a fresh ConverterFixture under the protocol
 * it is given, and reduces the result to text: the encoded YAML of the keys written, or "error: "
 * and the error text, plus the warnings the fixture gathered. Each test lists its cases, runs them
 * in order and compares that text, tagging any failure with the case name. The outbound's JSON
 * always says vless, so the support errors for vmess and trojan show that the protocol argument,
 * not the parsed field, selects the support list.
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

// What one runTransport call yields; yaml stays empty when the call succeeds without writing a
// key, which is what the plain-TCP cases expect.
struct Output {
  std::string yaml;  // the written keys, or "error: <text>"
  // Compared as a whole vector, so both the order and the count of warnings must match.
  std::vector<std::string> warnings;
};

// applyTransport over the streamSettings object `stream` ("" for none).
Output runTransport(const std::string& stream, std::string_view protocol) {
  // Built as text so that an empty `stream` leaves the streamSettings key out altogether;
  // `{"network": "ws"}` gives `{"protocol": "vless", "streamSettings": {"network": "ws"}}`.
  const std::string text = stream.empty()
                               ? std::string(R"({"protocol": "vless"})")
                               : R"({"protocol": "vless", "streamSettings": )" + stream + "}";
  const xray::Outbound ob = ParseOutbound(text);
  ConverterFixture f;
  yamlx::Map m;
  Output out;
  // On an error only the message is recorded; any keys already set in m are not compared.
  if (auto st = applyTransport(f.conv, m, ob.Stream(), protocol); !st) {
    out.yaml = "error: " + st.error().Text();
  } else if (m.Len() > 0) {
    auto y = yamlx::EncodeToString(m);
    // An encode failure gets its own prefix, so it fails the comparison rather than passing as an
    // "error:" case.
    out.yaml = y ? *y : "encode error: " + y.error().Text();
  }
  // Warnings are taken on both the error and the success path.
  out.warnings = f.Messages();
  return out;
}

// The cases show the network aliases (mkcp as kcp, http and h3 as h2, splithttp as xhttp,
// websocket as ws), a case-folded "type" key naming QUIC, and the plain message for a protocol
// without a support list.
TEST(ApplyTransport, SupportAndDispatch) {
  struct Case {
    std::string name, protocol, stream, want;
  };
  const std::vector<Case> cases = {
      {"vmess over xhttp", "vmess", R"({"network": "xhttp"})",
       "error: mihomo does not support the xhttp transport for vmess"},
      {"vless over kcp", "vless", R"({"network": "mkcp"})",
       "error: mihomo does not support the kcp transport for vless"},
      {"trojan over h2", "trojan", R"({"network": "http"})",
       "error: mihomo does not support the h2 transport for trojan"},
      {"trojan over xhttp", "trojan", R"({"network": "splithttp"})",
       "error: mihomo does not support the xhttp transport for trojan"},
      {"unknown network", "vless", R"({"network": "meek"})",
       "error: mihomo does not support the meek transport for vless"},
      {"unknown network without a support list", "other", R"({"network": "meek"})",
       "error: unsupported transport \"meek\""},
      {"quic for vless", "vless", R"({"network": "quic"})",
       "error: mihomo has no QUIC transport for the V2Ray-family protocols"},
      {"quic for trojan", "trojan", R"({"type": "QUIC"})",
       "error: mihomo has no QUIC transport for the V2Ray-family protocols"},
      {"hysteria", "vmess", R"({"network": "hysteria"})",
       "error: the Xray Hysteria transport carries vmess inside a Hysteria tunnel, which mihomo "
       "cannot express; use a standalone hysteria2 outbound instead"},
      {"websocket is ws", "trojan", R"({"network": "websocket"})", "network: ws\n"},
      {"no stream is plain tcp", "vless", "", ""},
      {"kcp for vmess", "vmess", R"({"network": "kcp"})",
       "error: mihomo does not support the kcp transport for vmess"},
      {"xhttp for vless", "vless", R"({"network": "xhttp"})",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n"},
  };
  // Only yaml is checked here; warnings are not compared in this test.
  for (const auto& tc : cases) {
    EXPECT_EQ(runTransport(tc.stream, tc.protocol).yaml, tc.want) << tc.name;
  }
}

// Raw TCP headers: the type is trimmed and case-folded, blank paths and blank header values are
// dropped, rawSettings wins over tcpSettings, and trojan refuses the HTTP masquerade.
TEST(ApplyTransport, RawTCP) {
  struct Case {
    std::string name, protocol, stream, want;
  };
  const std::vector<Case> cases = {
      {"no header", "vmess", R"({"network": "tcp", "tcpSettings": {}})", ""},
      {"header none", "vmess", R"({"tcpSettings": {"header": {"type": " None "}}})", ""},
      {"http masquerade", "vmess",
       R"({"network": "raw", "tcpSettings": {"header": {"type": "HTTP", "request": {
           "version": "1.1", "path": ["/a", " ", "/b"],
           "headers": {"Host": ["h1.example", "h2.example"], "Connection": "keep-alive",
                       "X-Empty": [" "]}}, "response": {"version": "1.1"}}}})",
       "network: http\nhttp-opts:\n  path: [/a, /b]\n  headers:\n"
       "    Connection: [keep-alive]\n    Host: [h1.example, h2.example]\n"},
      {"method, and rawSettings before tcpSettings", "vless",
       R"({"rawSettings": {"header": {"type": "http", "request": {"method": " GET "}}},
           "tcpSettings": {"header": {"type": "none"}}})",
       "network: http\nhttp-opts:\n  method: GET\n"},
      {"http header without request", "vless", R"({"tcpSettings": {"header": {"type": "http"}}})",
       "network: http\n"},
      {"http masquerade on trojan", "trojan", R"({"tcpSettings": {"header": {"type": "http"}}})",
       "error: mihomo does not support the HTTP masquerade over raw TCP for trojan"},
      {"other header type", "vless", R"({"tcpSettings": {"header": {"type": "srtp"}}})",
       "error: unsupported raw header type \"srtp\""},
  };
  // Each case runs under its own protocol, since the trojan case depends on it.
  for (const auto& tc : cases) {
    EXPECT_EQ(runTransport(tc.stream, tc.protocol).yaml, tc.want) << tc.name;
  }
}

// WebSocket and HTTPUpgrade cases, checking both the written keys and the exact warnings.
TEST(ApplyTransport, WebSocketAndHTTPUpgrade) {
  struct Case {
    std::string name, stream, want;
    // Defaults to empty, so a case that lists no warnings asserts that none were raised.
    std::vector<std::string> warnings = {};
  };
  // The expectations show that early data in the path wins over maxEarlyData, that a path is
  // written untrimmed while the header name is trimmed, that a Host header fills only an empty
  // host setting, and that httpupgrade reads httpupgradeSettings and ignores wsSettings.
  const std::vector<Case> cases = {
      {"early data in the path", R"({"network": "ws", "wsSettings": {"path": "/ws?ed=2048"}})",
       "network: ws\nws-opts:\n  path: /ws\n  max-early-data: 2048\n"
       "  early-data-header-name: Sec-WebSocket-Protocol\n"},
      {"early data from maxEarlyData with its header name",
       R"({"network": "ws", "wsSettings": {"path": " /p ", "maxEarlyData": "1024",
           "earlyDataHeaderName": " X-Ed ", "heartbeatPeriod": 10}})",
       "network: ws\nws-opts:\n  path: ' /p '\n  max-early-data: 1024\n"
       "  early-data-header-name: X-Ed\n"},
      {"path early data wins over maxEarlyData",
       R"({"network": "ws", "wsSettings": {"path": "/w?ed=100", "maxEarlyData": 5}})",
       "network: ws\nws-opts:\n  path: /w\n  max-early-data: 100\n"
       "  early-data-header-name: Sec-WebSocket-Protocol\n"},
      {"host from a header when the setting is empty",
       R"({"network": "ws", "wsSettings": {"headers": {"HOST": " cdn-host ", "X-B": "b",
           "A": "a", "X-Empty": " "}}})",
       "network: ws\nws-opts:\n  headers:\n    A: a\n    X-B: b\n    Host: cdn-host\n"},
      {"host setting beats the header",
       R"({"network": "ws", "wsSettings": {"host": "h1", "headers": {"Host": "cdn-host"}}})",
       "network: ws\nws-opts:\n  headers:\n    Host: h1\n"},
      {"websocketSettings and browser forwarding",
       R"({"network": "websocket", "websocketSettings": {"path": "/x",
           "useBrowserForwarding": true}})",
       "network: ws\nws-opts:\n  path: /x\n",
       {"wsSettings.useBrowserForwarding has no mihomo equivalent and was dropped"}},
      {"ws without settings", R"({"network": "ws"})", "network: ws\n"},
      {"httpupgrade without settings", R"({"network": "httpupgrade"})",
       "network: ws\nws-opts:\n  v2ray-http-upgrade: true\n"},
      {"httpupgrade ignores wsSettings",
       R"({"network": "httpupgrade", "wsSettings": {"path": "/ws", "maxEarlyData": 9},
           "httpupgradeSettings": {"path": "/up", "host": "u.example", "headers": {"X": "1"}}})",
       "network: ws\nws-opts:\n  path: /up\n  headers:\n    X: '1'\n    Host: u.example\n"
       "  v2ray-http-upgrade: true\n"},
  };
  for (const auto& tc : cases) {
    // Every case runs as vless, because ws and httpupgrade are accepted there.
    const Output got = runTransport(tc.stream, "vless");
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
  }
}

// splitEarlyData cases: remaining query parameters are re-encoded in sorted key order, the first
// ed value wins and fragments and full URLs survive. An ed that is not a positive int64, or a path
// that will not decode, leaves the input unchanged with size 0, while an undecodable other
// parameter is lost.
TEST(SplitEarlyData, Paths) {
  struct Case {
    std::string in, wantPath;
    // 0 means the path carried no usable early data.
    int64_t wantSize;
  };
  const std::vector<Case> cases = {
      {"/ws?ed=2048", "/ws", 2048},
      {"/ws?ed=2048&b=2&a=1", "/ws?a=1&b=2", 2048},
      {"/ws?ed=10&ed=20&x=a%20b+c", "/ws?x=a+b+c", 10},
      {"/ws?ed=5#frag", "/ws#frag", 5},
      {"wss://h.example/ws?ed=7", "wss://h.example/ws", 7},
      {"/ws?ed=0", "/ws?ed=0", 0},
      {"/ws?ed=-3", "/ws?ed=-3", 0},
      {"/ws?ed=abc&x=1", "/ws?ed=abc&x=1", 0},
      {"/ws?ed=99999999999999999999999", "/ws?ed=99999999999999999999999", 0},
      {"/ped=5", "/ped=5", 0},
      {"/bad%zz?ed=5", "/bad%zz?ed=5", 0},
      {"/ws?a=%zz&ed=5", "/ws", 5},
      {"/ws\x01?ed=5", "/ws\x01?ed=5", 0},
      {"/ws?ed=1%", "/ws?ed=1%", 0},
      {"", "", 0},
  };
  for (const auto& tc : cases) {
    // The path and the size are compared separately so a failure shows which one differs.
    auto [path, size] = splitEarlyData(tc.in);
    EXPECT_EQ(path, tc.wantPath) << tc.in;
    EXPECT_EQ(size, tc.wantSize) << tc.in;
  }
}

// h2 and gRPC cases: blank hosts are dropped and the path trimmed, while options mihomo lacks
// become warnings. h2 without TLS still converts but warns. gun is read as grpc, and a gRPC
// service name that is missing, empty or holds a slash is an error.
TEST(ApplyTransport, H2GRPCAndKCP) {
  struct Case {
    std::string name, protocol, stream, want;
    // Empty by default, so the cases without a list assert that no warning was raised.
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {"h2 with tls", "vless",
       R"({"network": "h2", "security": "tls", "httpSettings": {"host": ["a.example", " "],
           "path": " /h2 ", "method": "put", "read_idle_timeout": 10}})",
       "network: h2\nh2-opts:\n  host: [a.example]\n  path: /h2\n"},
      {"h2 method and headers",
       "vmess",
       R"({"network": "h2", "security": "tls", "httpSettings": {"method": "GET",
           "headers": {"X": "1"}}})",
       "network: h2\n",
       {"httpSettings.method \"GET\" is not configurable in mihomo's h2-opts and was dropped",
        "httpSettings.headers has no mihomo equivalent for the h2 transport and was dropped"}},
      {"h2 without tls",
       "vless",
       R"({"network": "h3"})",
       "network: h2\n",
       {"the h2 transport without TLS is unusual; mihomo requires TLS for h2"}},
      {"grpc options",
       "trojan",
       R"({"network": "grpc", "grpcSettings": {"serviceName": " svc ", "user_agent": " ua ",
           "multiMode": true, "authority": "auth", "idle_timeout": 60}})",
       "network: grpc\ngrpc-opts:\n  grpc-service-name: svc\n  grpc-user-agent: ua\n",
       {"grpcSettings.multiMode has no mihomo equivalent; the node will use single mode",
        "grpcSettings.authority has no mihomo equivalent and was dropped"}},
      {"gun settings", "vless", R"({"network": "gun", "gunSettings": {"serviceName": "g"}})",
       "network: grpc\ngrpc-opts:\n  grpc-service-name: g\n"},
      {"grpc without a service name", "vless", R"({"network": "grpc", "grpcSettings": {}})",
       "error: the gRPC transport has no serviceName, which mihomo cannot send"},
      {"grpc without settings", "vmess", R"({"network": "grpc"})",
       "error: the gRPC transport has no serviceName, which mihomo cannot send"},
      {"grpc service name with a slash", "trojan",
       R"({"network": "grpc", "grpcSettings": {"serviceName": "a/b"}})",
       "error: the gRPC serviceName \"a/b\" holds a slash, which mihomo cannot send"},
  };
  // Both the YAML and the warning list must match for each case.
  for (const auto& tc : cases) {
    const Output got = runTransport(tc.stream, tc.protocol);
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
  }
}

}  // namespace
}  // namespace ost::xrayconv::convert
