/*
 * Table-driven tests for the Xray-to-mihomo outbound converters. Most cases parse one Xray
 * outbound from JSON and call a converter through a fresh ConverterFixture. Every returned proxy
 * map is encoded as YAML, and the joined text and the collected warnings are compared with exact
 * strings, so the key order in each expected string pins the order in which a converter inserts
 * keys. Smaller tests call splitEndpoint, base, applyDialer and applyMux directly. The last test
 * runs the whole Convert driver over two configurations to check dialer-proxy resolution, name
 * suffixes, counts and diagnostics.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/testutil/outbound_fixture.h"

namespace ost::xrayconv::convert {
namespace {

using testutil::ConverterFixture;
using testutil::ParseOutbound;

// Encodes one proxy map to YAML text. An encoding failure is recorded as a non-fatal expectation
// failure that carries the error text. The empty string returned then makes the caller's
// comparison fail as well, instead of ending the loop.
std::string yaml(const yamlx::Map& m) {
  auto r = yamlx::EncodeToString(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// The proxies as YAML documents separated by "---", or "error: <text>".
struct Output {
  std::string got;
  // Messages the fixture's converter recorded, in the order they were emitted. Expected lists
  // compare element by element, so an extra or reordered warning fails the case.
  std::vector<std::string> warnings;
};

// Runs one converter on one outbound with its own fixture, so options and warnings never carry
// over between cases. A failed result becomes a single "error: " line; otherwise the YAML
// documents are concatenated with "---\n" between them. Two proxies therefore give "name:
// v1\n...\n---\nname: 'v1 #2'\n...", because each encoded document already ends in a newline. The
// preferred name is passed through unchanged, and every caller here leaves it empty.
Output run(ProtocolConverter fn, const std::string& outbound, Options opts = {},
           std::string_view preferred = "") {
  const xray::Outbound ob = ParseOutbound(outbound);
  ConverterFixture f(std::move(opts));
  auto proxies = fn(f.conv, ob, preferred);
  Output out;
  // The warnings are taken before the result is checked, so a case that fails still reports what
  // the converter warned about on the way.
  out.warnings = f.Messages();
  if (!proxies) {
    out.got = "error: " + proxies.error().Text();
    return out;
  }
  for (size_t i = 0; i < proxies->size(); ++i) {
    // The separator goes only between documents, never before the first or after the last.
    if (i > 0) out.got += "---\n";
    out.got += yaml((*proxies)[i]);
  }
  return out;
}

// One converter call and its exact expectations. want is the joined YAML or the error line.
// warnings defaults to none and opts to default-constructed Options, so a case that leaves
// warnings out asserts that nothing was warned.
struct Case {
  std::string name;
  ProtocolConverter fn;
  std::string outbound;
  std::string want;
  std::vector<std::string> warnings = {};
  Options opts = {};
};

// Uses EXPECT rather than ASSERT, so every case in the list runs even after one fails; the case
// name labels each failure.
void runCases(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    const Output out = run(tc.fn, tc.outbound, tc.opts);
    EXPECT_EQ(out.got, tc.want) << tc.name;
    EXPECT_EQ(out.warnings, tc.warnings) << tc.name;
  }
}

// Options with only UDP switched on. Cases that use it expect "udp: true" from the vless, vmess,
// shadowsocks, socks and wireguard converters, while the http and tuic cases that use it show no
// udp key at all.
Options withUDP() {
  Options o;
  o.UDP = true;
  return o;
}

// splitEndpoint trims the whole text and the port, accepts a leading plus and strips the brackets
// of an IPv6 host. An unbracketed host with several colons, such as "2001:db8::1:443", is refused
// rather than guessed at. A port that is not a decimal integer, or is too long to parse, is
// "invalid". One that parses but lies outside 1..65535, such as 0, -1 or 65536, is "out of range".
TEST(SplitEndpoint, HostAndPort) {
  struct EndpointCase {
    std::string text, host;
    // Left at 0 in the error rows, where it is never compared.
    int64_t port = 0;
    // Empty means the text must split; otherwise the call must fail with exactly this message.
    std::string err = {};
  };
  const std::vector<EndpointCase> cases = {
      {" wg.example:51820 ", "wg.example", 51820},
      {"192.0.2.1:1", "192.0.2.1", 1},
      {"[2001:db8::1]:65535", "2001:db8::1", 65535},
      {"h: 443 ", "h", 443},
      {"h:+443", "h", 443},
      {"", "", 0, "the endpoint is empty"},
      {" \t", "", 0, "the endpoint is empty"},
      {"[2001:db8::1", "", 0, "malformed IPv6 address \"[2001:db8::1\""},
      {"[2001:db8::1]", "", 0, "no port in \"[2001:db8::1]\""},
      {"[2001:db8::1]x:1", "", 0, "no port in \"[2001:db8::1]x:1\""},
      {"host-without-port", "", 0, "no port in \"host-without-port\""},
      {"2001:db8::1:443", "", 0, "IPv6 address \"2001:db8::1:443\" must be bracketed"},
      {"h:http", "", 0, "invalid port \"http\""},
      {"h:", "", 0, "invalid port \"\""},
      {"h:99999999999999999999999", "", 0, "invalid port \"99999999999999999999999\""},
      {"h:0", "", 0, "port 0 is out of range"},
      {"h:-1", "", 0, "port -1 is out of range"},
      {"h:65536", "", 0, "port 65536 is out of range"},
  };
  for (const auto& tc : cases) {
    auto got = splitEndpoint(tc.text);
    if (!tc.err.empty()) {
      // ASSERT stops the test at the first wrongly accepted text, which also keeps the error()
      // call below from running on a value.
      ASSERT_FALSE(got.has_value()) << tc.text;
      EXPECT_EQ(got.error().Text(), tc.err) << tc.text;
      continue;
    }
    // Checked before got is dereferenced. The streamed error text is only built when the assertion
    // fails, which is the only time an error exists to read.
    ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().Text();
    EXPECT_EQ(got->host, tc.host) << tc.text;
    EXPECT_EQ(got->port, tc.port) << tc.text;
  }
}

// base writes name, type, server and port in that order, trimming the host and dropping IPv6
// brackets. It refuses a blank host and any port outside 1..65535, negative ones included.
TEST(Base, AddressAndPort) {
  struct BaseCase {
    std::string host;
    int64_t port;
    std::string want;
  };
  const std::vector<BaseCase> cases = {
      {" h.example ", 443, "name: node\ntype: vless\nserver: h.example\nport: 443\n"},
      {"[2001:db8::1]", 1, "name: node\ntype: vless\nserver: 2001:db8::1\nport: 1\n"},
      {"h", 65535, "name: node\ntype: vless\nserver: h\nport: 65535\n"},
      {" ", 443, "error: the outbound has no server address"},
      {"h", 0, "error: invalid server port 0"},
      {"h", 70000, "error: invalid server port 70000"},
      {"h", -443, "error: invalid server port -443"},
  };
  for (const auto& tc : cases) {
    yamlx::Map m;
    auto st = base(m, "node", "vless", tc.host, tc.port);
    // On failure only the error text is compared; whatever base may have left in m is not checked.
    EXPECT_EQ(st ? yaml(m) : "error: " + st.error().Text(), tc.want) << tc.host << tc.port;
  }
}

// applyDialer writes its keys in one fixed order, whatever the JSON order: tfo, mptcp,
// interface-name, routing-mark, ip-version, dialer-proxy. The sockopt keys V6Only,
// tcpKeepAliveIdle and happyEyeballs produce neither a key nor a warning.
TEST(ApplyDialer, SockoptAndProxySettings) {
  struct DialerCase {
    std::string name, outbound, want;
    std::vector<std::string> warnings = {};
  };
  // tcpFastOpen counts as on for true, "yes", a positive number or a quoted number, and as off for
  // -1. domainStrategy is trimmed and matched without case, so " forceip6 " gives ipv6, while AsIs
  // has no counterpart and writes nothing. A non-blank dialerProxy wins over proxySettings.tag;
  // both are trimmed, and blank values write nothing. Any tproxy value other than "off" writes
  // nothing and only warns.
  const std::vector<DialerCase> cases = {
      {"nothing", R"({"protocol": "vless"})", ""},
      {"every key in order",
       R"({"streamSettings": {"sockopt": {"dialerProxy": " front ", "domainStrategy": "UseIPv4",
           "mark": 255, "interface": " eth0 ", "tcpMptcp": true, "tcpFastOpen": "yes",
           "tcpKeepAliveIdle": 30, "V6Only": true, "happyEyeballs": {"tryDelayMs": 250}}}})",
       "tfo: true\nmptcp: true\ninterface-name: eth0\nrouting-mark: 255\nip-version: ipv4\n"
       "dialer-proxy: front\n"},
      {"tcpFastOpen as Xray's queue length",
       R"({"streamSettings": {"sockopt": {"tcpFastOpen": 256}}})", "tfo: true\n"},
      {"tcpFastOpen as a quoted length", R"({"streamSettings": {"sockopt": {"tcpFastOpen": "5"}}})",
       "tfo: true\n"},
      {"a negative length turns it off", R"({"streamSettings": {"sockopt": {"tcpFastOpen": -1}}})",
       ""},
      {"ipv6 strategy", R"({"streamSettings": {"sockopt": {"domainStrategy": " forceip6 "}}})",
       "ip-version: ipv6\n"},
      {"strategy without equivalent",
       R"({"streamSettings": {"sockopt": {"domainStrategy": "AsIs"}}})", ""},
      {"dialerProxy wins over proxySettings",
       R"({"proxySettings": {"tag": "back"}, "streamSettings": {"sockopt": {"dialerProxy": "front"}}})",
       "dialer-proxy: front\n"},
      {"proxySettings alone", R"({"proxySettings": {"tag": " back "}})", "dialer-proxy: back\n"},
      {"blank tags",
       R"({"proxySettings": {"tag": " "}, "streamSettings": {"sockopt": {"dialerProxy": " "}}})",
       ""},
      {"tproxy",
       R"({"streamSettings": {"sockopt": {"tproxy": "redirect"}}})",
       "",
       {"sockopt.tproxy is an inbound-side option and was dropped"}},
      {"tproxy off", R"({"streamSettings": {"sockopt": {"tproxy": " off "}}})", ""},
  };
  for (const auto& tc : cases) {
    const xray::Outbound ob = ParseOutbound(tc.outbound);
    ConverterFixture f;
    yamlx::Map m;
    applyDialer(f.conv, m, ob);
    // An empty map is compared as "" instead of being encoded, which is how the rows that expect
    // nothing are written.
    EXPECT_EQ(m.Len() == 0 ? "" : yaml(m), tc.want) << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

// applyMux does nothing unless mux.enabled is truthy; both true and the string "on" count. With
// the v2ray-family flag set, it writes packet-encoding: xudp in the row where xudpConcurrency is
// 16. It warns that only the XUDP encoding survived even when nothing was written. With the flag
// false (the trojan row), mux is dropped with its own warning and xudpConcurrency is ignored.
TEST(ApplyMux, MuxCoolNote) {
  const std::string v2rayNote =
      "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
      "carried over";
  struct MuxCase {
    std::string name, mux;
    bool v2rayFamily;
    std::string want;
    std::vector<std::string> warnings = {};
  };
  const std::vector<MuxCase> cases = {
      {"absent", "", true, ""},
      {"disabled", R"({"enabled": false, "xudpConcurrency": 8})", true, ""},
      {"xudp",
       R"({"enabled": true, "concurrency": 8, "xudpConcurrency": 16})",
       true,
       "packet-encoding: xudp\n",
       {v2rayNote}},
      {"no xudp", R"({"enabled": "on"})", true, "", {v2rayNote}},
      {"trojan",
       R"({"enabled": true, "xudpConcurrency": 16})",
       false,
       "",
       {"mux.cool is enabled but mihomo does not implement it; it was dropped"}},
  };
  for (const auto& tc : cases) {
    // An absent mux is parsed from "{}", so the outbound has no mux key at all, unlike the
    // disabled row's explicit enabled false.
    const xray::Outbound ob =
        ParseOutbound(tc.mux.empty() ? std::string("{}") : R"({"mux": )" + tc.mux + "}");
    ConverterFixture f;
    yamlx::Map m;
    applyMux(f.conv, m, ob, tc.v2rayFamily);
    // Same empty-map convention as the dialer test.
    EXPECT_EQ(m.Len() == 0 ? "" : yaml(m), tc.want) << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

// The vless converter trims the user id and writes flow xtls-rprx-vision for the -udp443 variant.
// It omits encryption "none", adds client-fingerprint chrome under TLS when none is given, and
// takes the WebSocket Host header from the TLS server name. Dialer keys come last, after the
// transport keys. A vnext with several users yields one proxy per user, named "tag #2" onward. The
// settings-level flow applies to users without their own, and a user's flow "none" clears it. The
// seed warning appears once per outbound, not once per user.
TEST(VLESS, Convert) {
  // A failure anywhere fails the whole outbound: a second vnext with port 0 discards the proxy
  // already built for the first. The flat form accepts a quoted port and names the proxy "vless-"
  // plus the address as written, brackets kept, and the port. Under TLS, httpupgrade becomes
  // network ws with v2ray-http-upgrade, and the address becomes the servername when tlsSettings is
  // absent. Without security, tlsSettings is ignored and plaintext ws writes no ws-opts. Blank ids
  // count as missing, and kcp is refused.
  runCases({
      {"tls, ws, mux, flow and dialer in order",
       convertVLESS,
       R"({"protocol": "vless", "tag": "v1", "mux": {"enabled": true, "xudpConcurrency": 16},
           "settings": {"vnext": [{"address": "h.example", "port": 443, "users": [
             {"id": " u1 ", "flow": "xtls-rprx-vision-udp443", "encryption": "none"}]}]},
           "streamSettings": {"network": "ws", "security": "tls",
             "tlsSettings": {"serverName": "sni.example"}, "wsSettings": {"path": "/p"},
             "sockopt": {"tcpFastOpen": true}}})",
       "name: v1\ntype: vless\nserver: h.example\nport: 443\nuuid: u1\nflow: xtls-rprx-vision\n"
       "udp: true\npacket-encoding: xudp\ntls: true\nservername: sni.example\n"
       "client-fingerprint: chrome\nnetwork: ws\nws-opts:\n  path: /p\n  headers:\n"
       "    Host: sni.example\ntfo: true\n",
       {"mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
        "carried over"},
       withUDP()},
      {"two users on one server, seed warned once",
       convertVLESS,
       R"({"protocol": "vless", "tag": "v1", "settings": {"seed": "s", "flow": "xtls-rprx-vision",
           "vnext": [{"address": "h", "port": 443, "users": [{"id": "a"}, {"id": "b", "flow": "none"}]}]}})",
       "name: v1\ntype: vless\nserver: h\nport: 443\nuuid: a\nflow: xtls-rprx-vision\n---\n"
       "name: 'v1 #2'\ntype: vless\nserver: h\nport: 443\nuuid: b\n",
       {"vless \"seed\" has no mihomo equivalent and was dropped"}},
      {"flat form and a bracketed server", convertVLESS,
       R"({"protocol": "vless", "settings": {"address": "[2001:db8::1]", "port": "443", "id": "u"}})",
       "name: vless-[2001:db8::1]:443\ntype: vless\nserver: 2001:db8::1\nport: 443\nuuid: u\n"},
      {"users without id", convertVLESS,
       R"({"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
           "users": [{"id": " "}, {"email": "e"}]}]}})",
       "error: the vless outbound has no user id"},
      {"second endpoint fails the outbound", convertVLESS,
       R"({"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
           "users": [{"id": "a"}]}, {"address": "g", "port": 0, "users": [{"id": "b"}]}]}})",
       "error: invalid server port 0"},
      {"other flows", convertVLESS,
       R"({"protocol": "vless", "settings": {"address": "h", "port": 443, "id": "u",
           "flow": "xtls-rprx-direct-udp443"}})",
       "error: mihomo only supports the xtls-rprx-vision flow, not \"xtls-rprx-direct-udp443\""},
      {"no server", convertVLESS, R"({"protocol": "vless", "settings": {"vnext": [null]}})",
       "error: the vless outbound has no server"},
      {"no settings", convertVLESS, R"({"protocol": "vless", "settings": null})",
       "error: the outbound has no settings"},
      {"a Host without a server name: the address stays the server name", convertVLESS,
       R"({"protocol": "vless", "tag": "v", "settings": {"address": "192.0.2.1", "port": 443,
           "id": "u"}, "streamSettings": {"network": "httpupgrade", "security": "tls",
           "httpupgradeSettings": {"host": "cdn.example", "path": "/u"}}})",
       "name: v\ntype: vless\nserver: 192.0.2.1\nport: 443\nuuid: u\ntls: true\n"
       "client-fingerprint: chrome\nnetwork: ws\nservername: 192.0.2.1\nws-opts:\n  path: /u\n"
       "  headers:\n    Host: cdn.example\n  v2ray-http-upgrade: true\n"},
      {"plaintext websocket leaves the Host to the dialer", convertVLESS,
       R"({"protocol": "vless", "tag": "v", "settings": {"address": "h", "port": 80, "id": "u"},
           "streamSettings": {"network": "ws", "tlsSettings": {"serverName": "s"}}})",
       "name: v\ntype: vless\nserver: h\nport: 80\nuuid: u\nnetwork: ws\n"},
      {"unsupported transport fails the outbound", convertVLESS,
       R"({"protocol": "vless", "settings": {"address": "h", "port": 443, "id": "u"},
           "streamSettings": {"network": "kcp"}})",
       "error: mihomo does not support the kcp transport for vless"},
  });
}

// A port string that is not an integer fails while the settings are decoded. The decoder's message
// is wrapped under "parsing settings: ", and only that prefix and the quoted fragment are pinned,
// not the rest of the text.
TEST(VLESS, SettingsThatDoNotDecode) {
  const Output out = run(convertVLESS, R"({"protocol": "vless", "settings": {"port": "x"}})");
  EXPECT_TRUE(out.got.starts_with("error: parsing settings: ")) << out.got;
  EXPECT_NE(out.got.find("cannot parse \"x\" as an integer"), std::string::npos) << out.got;
}

// The client encryption value must read algorithm.mode.rtt, then optional a-b-c parameters, then
// the key. Only mlkem768x25519plus is accepted, and too few parts get the same "unsupported"
// message. The mode is matched case-sensitively. The rtt field takes 1rtt or 0rtt, with a hint
// when a server-side value like 600s appears. The key must be raw-URL base64 that decodes to 32 or
// 1184 bytes, and error messages show only its first 16 characters followed by "...".
TEST(VLESS, EncryptionRule) {
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 43 chars, 32 bytes
  const std::string key1184(1579, 'A');                                     // 1184 bytes, unpadded
  struct EncCase {
    std::string name, value, err;  // err empty: accepted and written unchanged
  };
  // The shared algorithm, mode and rtt prefix. Within this test it shadows the base function,
  // which is not called here.
  const std::string base = "mlkem768x25519plus.native.0rtt.";
  // The first parameter must be at least 100-35-35, and the running total is capped at 65553.
  // 100-35-65553 is accepted, while 100-35-65554 already fails before the malformed "x" after it
  // is reached, so the check runs part by part. Very large numbers still yield the limit error,
  // not a parse error. A parameter without three non-empty parts gets the form error, and one with
  // a non-digit gets the numeric error.
  const std::vector<EncCase> cases = {
      {"one x25519 key", base + key32, ""},
      {"mlkem key with padding and delays",
       "mlkem768x25519plus.xorpub.1rtt.100-111-1111.75-0-111.50-0-3333." + key1184, ""},
      {"padding total at the limit", base + "100-35-65553." + key32, ""},
      {"600s belongs to the server", "mlkem768x25519plus.native.600s." + key32,
       "invalid vless encryption %q: the client field takes 1rtt or 0rtt, not \"600s\" (a value "
       "like \"600s\" belongs in the server's decryption field)"},
      {"other algorithm", "x25519.native.0rtt." + key32,
       "unsupported vless encryption %q: mihomo only implements mlkem768x25519plus"},
      {"too few parts", "mlkem768x25519plus.native.0rtt",
       "unsupported vless encryption %q: mihomo only implements mlkem768x25519plus"},
      {"mode", "mlkem768x25519plus.Native.0rtt." + key32,
       "invalid vless encryption %q: mode must be native, xorpub or random"},
      {"key not base64", base + "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=",
       "invalid vless encryption %q: key \"AAECAwQFBgcICQoL...\" is not raw-URL base64"},
      {"key of the wrong size", base + "AAECAwQFBgcICQoLDA0ODxAREhMU",
       "invalid vless encryption %q: key \"AAECAwQFBgcICQoL...\" decodes to 21 bytes, expected 32 "
       "or 1184"},
      {"no key", base + "100-35-35", "invalid vless encryption %q: no server key found"},
      {"first padding too small", base + "50-10-10." + key32,
       "invalid vless encryption %q: the first padding parameter \"50-10-10\" must be at least "
       "100-35-35"},
      {"padding total over the limit", base + "100-35-30000.10-0-100.100-35-40000." + key32,
       "invalid vless encryption %q: the total padding length must not exceed 65553"},
      {"the total is checked as it grows", base + "100-35-65554.x." + key32,
       "invalid vless encryption %q: the total padding length must not exceed 65553"},
      {"huge padding numbers", base + "100-35-999999999999.1-2-3.100-35-99999999999." + key32,
       "invalid vless encryption %q: the total padding length must not exceed 65553"},
      {"padding form", base + "100-35." + key32,
       "invalid vless encryption %q: padding parameter \"100-35\" must have the form a-b-c"},
      {"padding empty part", base + "100--35-35." + key32,
       "invalid vless encryption %q: padding parameter \"100--35-35\" must have the form a-b-c"},
      {"padding not numeric", base + "100-35-3x." + key32,
       "invalid vless encryption %q: padding parameter \"100-35-3x\" is not numeric"},
  };
  for (const auto& tc : cases) {
    // The spaces inside the JSON string check that the value is trimmed; accepted values come back
    // without them.
    const std::string ob =
        R"({"protocol": "vless", "settings": {"address": "h", "port": 443, "id": "u", "encryption": " )" +
        tc.value + R"( "}})";
    const Output out = run(convertVLESS, ob);
    // Accepted values produce the flat-form default name vless-h:443 and the value written
    // unchanged. Rejected ones put the value in place of %q in the message template.
    const std::string want =
        tc.err.empty()
            ? "name: vless-h:443\ntype: vless\nserver: h\nport: 443\nuuid: u\nencryption: " +
                  tc.value + "\n"
            : "error: " + Sprintf(tc.err, tc.value);
    EXPECT_EQ(out.got, want) << tc.name;
  }
}

// vmess always writes alterId 0 and warns when the source had another value; with alterId 0 and
// alterid 4 both present, the warning reports 4. security is trimmed and lowercased into cipher.
// experiments is split on "|": AuthenticatedLength becomes authenticated-length: true, and
// NoTerminationSignal is dropped with a warning. grpc writes grpc-opts with the service name. A
// vnext entry without users counts as no server, while the flat form without an id reports a
// missing user id. mkcp is reported under the name kcp, and xhttp is refused.
TEST(VMess, Convert) {
  runCases({
      {"keys in order, alterId always 0",
       convertVMess,
       R"({"protocol": "vmess", "tag": "m", "settings": {"vnext": [{"address": "h", "port": 443,
           "users": [{"id": "u", "alterId": 64, "security": " AES-128-GCM ",
                      "experiments": "AuthenticatedLength|NoTerminationSignal"}]}]}})",
       "name: m\ntype: vmess\nserver: h\nport: 443\nuuid: u\nalterId: 0\ncipher: aes-128-gcm\n"
       "authenticated-length: true\n",
       {"vmess alterId 64 was written as 0: Xray always uses the AEAD handshake",
        "the vmess NoTerminationSignal experiment has no mihomo equivalent and was dropped"}},
      {"alterid spelling, tls and grpc",
       convertVMess,
       R"({"protocol": "vmess", "tag": "m", "settings": {"vnext": [{"address": "h", "port": 443,
           "users": [{"id": "u", "alterId": 0, "alterid": 4, "security": "chacha20-poly1305"}]}]},
           "streamSettings": {"network": "grpc", "security": "tls",
             "grpcSettings": {"serviceName": "svc"}}})",
       "name: m\ntype: vmess\nserver: h\nport: 443\nuuid: u\nalterId: 0\n"
       "cipher: chacha20-poly1305\nudp: true\ntls: true\nclient-fingerprint: chrome\n"
       "network: grpc\ngrpc-opts:\n"
       "  grpc-service-name: svc\n",
       {"vmess alterId 4 was written as 0: Xray always uses the AEAD handshake"},
       withUDP()},
      {"vnext without users", convertVMess,
       R"({"protocol": "vmess", "settings": {"vnext": [{"address": "h", "port": 443}]}})",
       "error: the vmess outbound has no server"},
      {"flat form without id", convertVMess,
       R"({"protocol": "vmess", "settings": {"address": "h", "port": 443, "security": "auto"}})",
       "error: the vmess outbound has no user id"},
      {"mkcp is not a vmess transport in mihomo", convertVMess,
       R"({"protocol": "vmess", "settings": {"address": "h", "port": 443, "id": "u"},
           "streamSettings": {"network": "mkcp", "kcpSettings": {"seed": "s"}}})",
       "error: mihomo does not support the kcp transport for vmess"},
      {"xhttp is not a vmess transport", convertVMess,
       R"({"protocol": "vmess", "settings": {"address": "h", "port": 443, "id": "u"},
           "streamSettings": {"network": "xhttp"}})",
       "error: mihomo does not support the xhttp transport for vmess"},
  });
}

// An empty security maps to auto, names are lowercased, and the five listed values pass through;
// aes-256-gcm and unknown values fall back to auto. Only the YAML is compared here, not the
// warnings.
TEST(VMess, Cipher) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "auto"},
      {"auto", "auto"},
      {"none", "none"},
      {"ZERO", "zero"},
      {"aes-128-gcm", "aes-128-gcm"},
      {"chacha20-poly1305", "chacha20-poly1305"},
      {"aes-256-gcm", "auto"},
      {"legacy", "auto"},
  };
  for (const auto& [security, cipher] : cases) {
    // The flat form without a protocol key still converts, and the default name is vmess-h:443.
    const Output out = run(convertVMess, R"({"settings": {"address": "h", "port": 443, "id": "u",
        "security": ")" + security + R"("}})");
    EXPECT_EQ(
        out.got,
        "name: vmess-h:443\ntype: vmess\nserver: h\nport: 443\nuuid: u\nalterId: 0\ncipher: " +
            cipher + "\n")
        << security;
  }
}

// trojan trims the password, drops any real flow with a warning, and treats "none" and "-udp443"
// as no flow without a warning. The TLS server name goes to sni and, over WebSocket, to the Host
// header. client-fingerprint defaults to chrome unless tlsSettings names one. Without TLS the
// outbound is refused. With a flat password and an empty servers list, the error is the missing
// address; with neither, it is the missing server. The HTTP masquerade over raw TCP is refused.
TEST(Trojan, Convert) {
  runCases({
      {"password, flow and mux dropped, sni",
       convertTrojan,
       R"({"protocol": "trojan", "tag": "t", "mux": {"enabled": true, "xudpConcurrency": 8},
           "settings": {"servers": [{"address": "h", "port": 443, "password": " pw ",
                                     "flow": " xtls-rprx-vision "}]},
           "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "s"},
                              "sockopt": {"mark": 7}}})",
       "name: t\ntype: trojan\nserver: h\nport: 443\npassword: pw\nsni: s\n"
       "client-fingerprint: chrome\nrouting-mark: 7\n",
       {"trojan flow \"xtls-rprx-vision\" has no mihomo equivalent and was dropped",
        "mux.cool is enabled but mihomo does not implement it; it was dropped"}},
      {"flows that mean none", convertTrojan,
       R"({"protocol": "trojan", "tag": "t", "settings": {"servers": [
           {"address": "h", "port": 443, "password": "a", "flow": "none"},
           {"address": "h", "port": 443, "password": "b", "flow": "-udp443"}]},
           "streamSettings": {"security": "tls"}})",
       "name: t\ntype: trojan\nserver: h\nport: 443\npassword: a\nclient-fingerprint: chrome\n"
       "---\nname: 't #2'\ntype: trojan\nserver: h\nport: 443\npassword: b\n"
       "client-fingerprint: chrome\n"},
      {"websocket sends the server name as Host", convertTrojan,
       R"({"protocol": "trojan", "tag": "t", "settings": {"address": "h", "port": 443,
           "password": "p"}, "streamSettings": {"network": "ws", "security": "tls",
           "tlsSettings": {"serverName": "s.example", "fingerprint": "edge"}}})",
       "name: t\ntype: trojan\nserver: h\nport: 443\npassword: p\nsni: s.example\n"
       "client-fingerprint: edge\nnetwork: ws\nws-opts:\n  headers:\n    Host: s.example\n"},
      {"plaintext trojan cannot be reached by mihomo", convertTrojan,
       R"({"protocol": "trojan", "settings": {"address": "h", "port": 443, "password": "p"}})",
       "error: the source has no TLS layer, but mihomo always uses TLS for this protocol"},
      {"no password", convertTrojan,
       R"({"protocol": "trojan", "settings": {"address": "h", "port": 443, "password": " "}})",
       "error: the trojan outbound has no password"},
      {"flat password without address", convertTrojan,
       R"({"protocol": "trojan", "settings": {"servers": [], "password": "p"}})",
       "error: the outbound has no server address"},
      {"no server", convertTrojan, R"({"protocol": "trojan", "settings": {"servers": []}})",
       "error: the trojan outbound has no server"},
      {"raw http header is refused", convertTrojan,
       R"({"protocol": "trojan", "settings": {"address": "h", "port": 443, "password": "p"},
           "streamSettings": {"security": "tls",
             "tcpSettings": {"header": {"type": "http"}}}})",
       "error: mihomo does not support the HTTP masquerade over raw TCP for trojan"},
  });
}

// shadowsocks trims and lowercases the method but keeps the password exactly, spaces and emptiness
// included. uot and UoTVersion become the udp-over-tcp keys, and "plain" maps to none. WebSocket
// and httpupgrade are carried as v2ray-plugin in websocket mode with mux false. host comes from
// the TLS server name, the httpupgrade host, or else the address, and a ws host that differs from
// the server name is refused. The ?ed= early-data query is cut from the path with a warning, and
// allowInsecure becomes skip-cert-verify.
TEST(Shadowsocks, Convert) {
  // Other stream combinations are refused, and the message names the transport and security found:
  // grpc with tls, raw tcp with tls or reality, and the HTTP masquerade, which shows as tcp with
  // none. A raw stream with security none is accepted and writes no plugin.
  runCases({
      {"keys in order",
       convertShadowsocks,
       R"({"protocol": "shadowsocks", "tag": "s", "settings": {"servers": [{"address": "h",
           "port": 8388, "method": " AES-256-GCM ", "password": " p ", "uot": true,
           "UoTVersion": 2}]}})",
       "name: s\ntype: ss\nserver: h\nport: 8388\ncipher: aes-256-gcm\npassword: ' p '\n"
       "udp: true\nudp-over-tcp: true\nudp-over-tcp-version: 2\n",
       {},
       withUDP()},
      {"flat form, empty password kept", convertShadowsocks,
       R"({"protocol": "ss", "settings": {"address": "h", "port": 8388, "method": "plain",
           "uot": true}})",
       "name: ss-h:8388\ntype: ss\nserver: h\nport: 8388\ncipher: none\npassword: ''\n"
       "udp-over-tcp: true\n"},
      {"websocket over tls becomes v2ray-plugin, the server name as host",
       convertShadowsocks,
       R"({"protocol": "ss", "tag": "s", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "ws", "security": "tls",
           "tlsSettings": {"serverName": "cdn.example", "allowInsecure": true},
           "wsSettings": {"path": "/ws?ed=2048", "headers": {"X-A": "b"}}}})",
       "name: s\ntype: ss\nserver: h\nport: 1\ncipher: none\npassword: p\nplugin: v2ray-plugin\n"
       "plugin-opts:\n  mode: websocket\n  tls: true\n  skip-cert-verify: true\n"
       "  host: cdn.example\n  path: /ws\n  headers:\n    X-A: b\n  mux: false\n",
       {"WebSocket early data has no equivalent in mihomo's v2ray-plugin and was dropped"}},
      {"plaintext websocket sends the address as host", convertShadowsocks,
       R"({"protocol": "ss", "tag": "s", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "ws"}})",
       "name: s\ntype: ss\nserver: h\nport: 1\ncipher: none\npassword: p\nplugin: v2ray-plugin\n"
       "plugin-opts:\n  mode: websocket\n  host: h\n  mux: false\n"},
      {"httpupgrade", convertShadowsocks,
       R"({"protocol": "ss", "tag": "s", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "httpupgrade",
           "httpupgradeSettings": {"host": "u.example", "path": "/u"}}})",
       "name: s\ntype: ss\nserver: h\nport: 1\ncipher: none\npassword: p\nplugin: v2ray-plugin\n"
       "plugin-opts:\n  mode: websocket\n  host: u.example\n  path: /u\n  mux: false\n"
       "  v2ray-http-upgrade: true\n"},
      {"host and server name that differ", convertShadowsocks,
       R"({"protocol": "ss", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "ws", "security": "tls",
           "tlsSettings": {"serverName": "a.example"}, "wsSettings": {"host": "b.example"}}})",
       "error: mihomo's v2ray-plugin sends one name as Host and TLS server name, but the source "
       "uses \"b.example\" and \"a.example\""},
      {"grpc", convertShadowsocks,
       R"({"protocol": "ss", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "grpc", "security": "tls"}})",
       "error: mihomo's shadowsocks cannot carry the grpc transport with tls security"},
      {"tls over raw tcp", convertShadowsocks,
       R"({"protocol": "ss", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"security": "tls"}})",
       "error: mihomo's shadowsocks cannot carry the tcp transport with tls security"},
      {"reality", convertShadowsocks,
       R"({"protocol": "ss", "tag": "s", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"realitySettings": {"publicKey": "k"}}})",
       "error: mihomo's shadowsocks cannot carry the tcp transport with reality security"},
      {"http masquerade", convertShadowsocks,
       R"({"protocol": "ss", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"tcpSettings": {"header": {"type": "http"}}}})",
       "error: mihomo's shadowsocks cannot carry the tcp transport with none security"},
      {"plain raw tcp stream says nothing", convertShadowsocks,
       R"({"protocol": "ss", "tag": "s", "settings": {"address": "h", "port": 1, "method": "none",
           "password": "p"}, "streamSettings": {"network": "raw", "security": "none"}})",
       "name: s\ntype: ss\nserver: h\nport: 1\ncipher: none\npassword: p\n"},
      {"no server", convertShadowsocks, R"({"protocol": "ss", "settings": {"port": 1}})",
       "error: the shadowsocks outbound has no server"},
  });
}

// The chacha20 names gain "-ietf", other names are lowercased, and aes-256-cfb passes as is. An
// empty method, rc4 and the 2022 AES-192 method are refused. A supported 2022 method reaches the
// key check and fails on the password "p".
TEST(Shadowsocks, Methods) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AES-128-GCM", "aes-128-gcm"},
      {"plain", "none"},
      {"None", "none"},
      {"chacha20-poly1305", "chacha20-ietf-poly1305"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"XChaCha20-Poly1305", "xchacha20-ietf-poly1305"},
      {"2022-blake3-aes-256-gcm",
       "error: the 2022-blake3-aes-256-gcm password needs keys of 32 bytes in Base64, not \"p\""},
      {"aes-256-cfb", "aes-256-cfb"},
      {"", "error: unsupported shadowsocks method \"\""},
      {"rc4", "error: unsupported shadowsocks method \"rc4\""},
      {"2022-blake3-aes-192-gcm",
       "error: unsupported shadowsocks method \"2022-blake3-aes-192-gcm\""},
  };
  // Flat-form input with no protocol key; only the cipher value is compared.
  for (const auto& [method, want] : cases) {
    const Output out = run(convertShadowsocks, R"({"settings": {"address": "h", "port": 1,
        "password": "p", "method": ")" + method + R"("}})");
    // Cuts out the text between "cipher: " (8 characters) and "\npassword". This relies on
    // password following cipher directly, as the full outputs above show.
    const std::string got =
        out.got.starts_with("error: ")
            ? out.got
            : out.got.substr(out.got.find("cipher: ") + 8,
                             out.got.find("\npassword") - out.got.find("cipher: ") - 8);
    EXPECT_EQ(got, want) << method;
  }
}

// A 2022 method needs standard padded Base64 keys of its size: 16 bytes for aes-128 and 32 for the
// other two. Unpadded text and templates are refused. The aes methods accept several keys joined
// by ":", while chacha20 takes one. The error quotes only the offending segment, so a trailing ":"
// reports the empty segment after it.
TEST(Shadowsocks, Keys2022) {
  const std::string k16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string k32 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  struct KeyCase {
    std::string method, password, error;
  };
  const std::vector<KeyCase> cases = {
      {"2022-blake3-aes-128-gcm", k16, ""},
      {"2022-blake3-aes-256-gcm", k32, ""},
      {"2022-blake3-chacha20-poly1305", k32, ""},
      {"2022-blake3-aes-128-gcm", k16 + ":" + k16, ""},
      {"2022-blake3-aes-128-gcm", k32,
       "the 2022-blake3-aes-128-gcm password needs keys of 16 bytes in Base64, not \"" + k32 +
           "\""},
      {"2022-blake3-aes-256-gcm", "{{ psk }}",
       "the 2022-blake3-aes-256-gcm password needs keys of 32 bytes in Base64, not \"{{ psk }}\""},
      {"2022-blake3-aes-128-gcm", k16 + ":",
       "the 2022-blake3-aes-128-gcm password needs keys of 16 bytes in Base64, not \"\""},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw",
       "the 2022-blake3-aes-128-gcm password needs keys of 16 bytes in Base64, not "
       "\"AAECAwQFBgcICQoLDA0ODw\""},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32,
       "the 2022-blake3-chacha20-poly1305 method takes one key, not 2"},
  };
  // Only the error text is compared here, never the YAML of the accepted keys.
  for (const auto& tc : cases) {
    const Output out = run(convertShadowsocks, R"({"settings": {"address": "h", "port": 1,
        "password": ")" + tc.password + R"(", "method": ")" +
                                                   tc.method + R"("}})");
    // Strips the 7-character "error: " prefix. A success maps to "", matching the rows whose error
    // is empty.
    EXPECT_EQ(out.got.starts_with("error: ") ? out.got.substr(7) : "", tc.error)
        << tc.method << " " << tc.password;
  }
}

// socks keeps only the first user, trimmed, and drops server headers without a warning.
// pinnedPeerCertSha256 becomes the hex fingerprint key, while a uTLS fingerprint only warns. A
// server name equal to the address is accepted; another one is refused, as is any transport. The
// user and pass keys may also be spelled username and password. servers [null] or no address
// counts as no server.
TEST(SOCKSAndHTTP, Convert) {
  // For the row whose source asks for TLS but has no tlsSettings, skip-cert-verify can only come
  // from this option. UDP is set as well, so that row also expects udp: true.
  Options skipVerify;
  skipVerify.SkipCertVerify = true;
  skipVerify.UDP = true;
  // http writes sni from the trimmed server name and sorts headers by name. It drops empty header
  // values, keeps other values untrimmed, and writes no udp key even with the UDP option.
  // allowInsecure in tlsSettings gives skip-cert-verify without the option. A transport or reality
  // security is refused.
  runCases({
      {"socks: first account, tls with a pin",
       convertSOCKS,
       R"({"protocol": "socks", "tag": "k", "settings": {"servers": [{"address": "h", "port": 1080,
           "users": [{"user": " a ", "pass": "b"}, {"user": "c", "pass": "d"}],
           "headers": {"X": "y"}}]},
           "streamSettings": {"security": "tls", "tlsSettings": {"allowInsecure": true,
             "serverName": "h", "fingerprint": "chrome",
             "pinnedPeerCertSha256": "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}}})",
       "name: k\ntype: socks5\nserver: h\nport: 1080\nusername: a\npassword: b\nudp: true\n"
       "tls: true\nskip-cert-verify: true\n"
       "fingerprint: 000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0\n",
       {"mihomo's socks5 proxy cannot send the uTLS fingerprint \"chrome\"; it uses Go's own "
        "hello"},
       withUDP()},
      {"socks: a transport", convertSOCKS,
       R"({"protocol": "socks", "settings": {"address": "h", "port": 1080},
           "streamSettings": {"network": "ws", "security": "tls"}})",
       "error: mihomo's socks5 proxy cannot carry the ws transport"},
      {"socks: a server name of its own", convertSOCKS,
       R"({"protocol": "socks", "settings": {"address": "h", "port": 1080},
           "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "s"}}})",
       "error: mihomo's socks5 proxy sends the server address as TLS server name, not \"s\""},
      {"socks: option without a record",
       convertSOCKS,
       R"({"protocol": "socks", "tag": "k", "settings": {"address": "h", "port": 1080},
           "streamSettings": {"security": "tls"}})",
       "name: k\ntype: socks5\nserver: h\nport: 1080\nudp: true\ntls: true\n"
       "skip-cert-verify: true\n",
       {},
       skipVerify},
      {"socks: username and password spelling", convertSOCKS,
       R"({"protocol": "socks", "settings": {"servers": [{"address": "h", "port": 1,
           "users": [{"username": "u", "password": "p"}]}]}})",
       "name: socks5-h:1\ntype: socks5\nserver: h\nport: 1\nusername: u\npassword: p\n"},
      {"socks: no server", convertSOCKS, R"({"protocol": "socks", "settings": {"user": "u"}})",
       "error: the socks outbound has no server"},
      {"http: sni, sorted headers, no udp",
       convertHTTP,
       R"({"protocol": "http", "tag": "w", "settings": {"servers": [{"address": "h", "port": 8080,
           "users": [{"user": "a", "pass": "b"}],
           "headers": {"User-Agent": "x", "Accept": " */* ", "Empty": ""}}]},
           "streamSettings": {"security": "tls", "tlsSettings": {"serverName": " s "}}})",
       "name: w\ntype: http\nserver: h\nport: 8080\nusername: a\npassword: b\ntls: true\nsni: s\n"
       "headers:\n  Accept: ' */* '\n  User-Agent: x\n",
       {},
       withUDP()},
      {"http: tls record decides skip-cert-verify", convertHTTP,
       R"({"protocol": "http", "tag": "w", "settings": {"address": "h", "port": 80, "user": " u ",
           "pass": "p"}, "streamSettings": {"security": "tls",
           "tlsSettings": {"allowInsecure": true}}})",
       "name: w\ntype: http\nserver: h\nport: 80\nusername: u\npassword: p\ntls: true\n"
       "skip-cert-verify: true\n"},
      {"http: a transport", convertHTTP,
       R"({"protocol": "http", "settings": {"address": "h", "port": 80},
           "streamSettings": {"network": "grpc", "security": "tls"}})",
       "error: mihomo's http proxy cannot carry the grpc transport"},
      {"http: reality", convertHTTP,
       R"({"protocol": "http", "settings": {"address": "h", "port": 80},
           "streamSettings": {"security": "reality"}})",
       "error: mihomo's http proxy cannot use reality security"},
      {"http: no server", convertHTTP, R"({"protocol": "http", "settings": {"servers": [null]}})",
       "error: the http outbound has no server"},
  });
}

// The first usable peer fills the top-level server, port, public-key and pre-shared-key. Null
// peers are skipped, and a later peer whose endpoint has no port is dropped with a warning. When
// the only peer has a malformed endpoint, the outbound fails with the "peer endpoint: " prefix. In
// the address list, blank entries are skipped, the first IPv4 and first IPv6 go to ip and ipv6
// without their prefix length, and the rest are ignored. workers and kernelMode write nothing.
// With one peer left, no peers list is written.
TEST(WireGuard, Convert) {
  // With several peers, a peers list repeats every peer, the primary included, each with its own
  // allowed-ips and a copy of reserved. A missing address or allowedIPs is filled with Xray's
  // defaults and a warning, and allowedIPs and reserved may also be strings. Keys are trimmed and
  // written as standard Base64, whether given that way, as hex or as URL-safe unpadded text. A key
  // that is not 32 bytes fails the outbound on the secret or primary public key, but only drops a
  // later peer with a warning.
  runCases({
      {"primary peer, addresses, reserved; a peer without port dropped",
       convertWireGuard,
       R"({"protocol": "wireguard", "tag": "wg", "settings": {"secretKey": " AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE= ",
           "address": ["10.0.0.2/32", " ", "fd00::2/128", "10.0.0.3/32", "fd00::3"],
           "mtu": 1420, "reserved": [1, 2, 3], "workers": 2, "kernelMode": true,
           "peers": [null, {"publicKey": " AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI= ", "preSharedKey": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=",
             "endpoint": "wg.example:51820", "keepAlive": 25, "allowedIPs": ["0.0.0.0/0", "::/0"]},
             {"publicKey": "pk2", "endpoint": "host-without-port"}]}})",
       "name: wg\ntype: wireguard\nserver: wg.example\nport: 51820\nprivate-key: "
       "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
       "public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\npre-shared-key: "
       "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\nip: 10.0.0.2\nipv6: fd00::2\n"
       "allowed-ips: [0.0.0.0/0, '::/0']\nmtu: 1420\npersistent-keepalive: 25\nreserved: [1, 2, "
       "3]\n",
       {"wireguard peer with endpoint \"host-without-port\" was dropped: no port in "
        "\"host-without-port\""}},
      {"several peers, Xray's defaults for the address and the allowed IPs, reserved for each",
       convertWireGuard,
       R"({"protocol": "wireguard", "tag": "wg", "settings": {"secretKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
           "reserved": "AQID",
           "peers": [{"publicKey": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "endpoint": "[2001:db8::1]:1"},
                     {"publicKey": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=", "preSharedKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "endpoint": "h:2",
                      "allowedIPs": "10.0.0.0/8, 192.168.0.0/16"}]},
           "streamSettings": {"sockopt": {"interface": "wlan0"}}})",
       "name: wg\ntype: wireguard\nserver: 2001:db8::1\nport: 1\nprivate-key: "
       "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
       "public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n"
       "ip: 10.0.0.1\nipv6: fd59:7153:2388:b5fd:0000:0000:0000:0001\n"
       "allowed-ips: [0.0.0.0/0, '::/0']\nreserved: [1, 2, 3]\n"
       "udp: true\npeers:\n  - server: 2001:db8::1\n    port: 1\n"
       "    public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n"
       "    allowed-ips: [0.0.0.0/0, '::/0']\n    reserved: [1, 2, 3]\n"
       "  - server: h\n    port: 2\n    public-key: AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"
       "    pre-shared-key: AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
       "    allowed-ips: [10.0.0.0/8, 192.168.0.0/16]\n    reserved: [1, 2, 3]\n"
       "interface-name: wlan0\n",
       {"the wireguard outbound has no address; Xray's defaults 10.0.0.1 and "
        "fd59:7153:2388:b5fd:0000:0000:0000:0001 were written",
        "the wireguard peer \"[2001:db8::1]:1\" has no allowedIPs; Xray's defaults 0.0.0.0/0 and "
        "::/0 were written"},
       withUDP()},
      {"no peers", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "k", "peers": [null]}})",
       "error: the wireguard outbound has no peers"},
      {"no secret key", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": " ", "peers": [{"endpoint": "h:1"}]}})",
       "error: the wireguard outbound has no secretKey"},
      {"primary endpoint", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "peers": [{"endpoint": "[::1"}]}})",
       "error: peer endpoint: malformed IPv6 address \"[::1\""},
      {"hex and URL-safe unpadded keys are written as standard Base64", convertWireGuard,
       R"({"protocol": "wireguard", "tag": "wg", "settings": {
           "secretKey": "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
           "address": "10.1.0.2", "peers": [{"publicKey": "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8",
                      "endpoint": "h:1", "allowedIPs": "0.0.0.0/0"}]}})",
       "name: wg\ntype: wireguard\nserver: h\nport: 1\n"
       "private-key: AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"
       "public-key: +//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=\nip: 10.1.0.2\n"
       "allowed-ips: [0.0.0.0/0]\n"},
      {"a peer with a key that is not 32 bytes is dropped",
       convertWireGuard,
       R"({"protocol": "wireguard", "tag": "wg", "settings": {"secretKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
           "address": "fd00::2",
           "peers": [{"publicKey": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "endpoint": "a:1", "allowedIPs": "::/0"}, {"publicKey": "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=", "endpoint": "b:2", "allowedIPs": "::/0"},
                     {"publicKey": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "preSharedKey": "c2hvcnQ=", "endpoint": "c:3"}]}})",
       "name: wg\ntype: wireguard\nserver: a\nport: 1\nprivate-key: "
       "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
       "public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\nipv6: fd00::2\n"
       "allowed-ips: ['::/0']\npeers:\n  - server: a\n    port: "
       "1\n    public-key: AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\n    allowed-ips: "
       "['::/0']\n"
       "  - server: b\n    port: 2\n    public-key: AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\n"
       "    allowed-ips: ['::/0']\n",
       {"wireguard peer with endpoint \"c:3\" was dropped: the wireguard preSharedKey "
        "\"c2hvcnQ=\" is not a key of 32 bytes in Base64 or hex"}},
      {"secret key of 31 bytes", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "peers": [{"endpoint": "h:1"}]}})",
       "error: the wireguard secretKey \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\" is not a "
       "key of 32 bytes in Base64 or hex"},
      {"secret key not Base64", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "not a key!", "peers": [{"endpoint": "h:1"}]}})",
       "error: the wireguard secretKey \"not a key!\" is not a key of 32 bytes in Base64 or hex"},
      {"64 characters that are not hex", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg", "peers": [{"endpoint": "h:1"}]}})",
       "error: the wireguard secretKey "
       "\"gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg\" is not a key of 32 "
       "bytes in Base64 or hex"},
      {"primary public key", convertWireGuard,
       R"({"protocol": "wireguard", "settings": {"secretKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "peers": [{"publicKey": "AQID", "endpoint": "h:1"}]}})",
       "error: the wireguard publicKey \"AQID\" is not a key of 32 bytes in Base64 or hex"},
  });
}

// Reserved array elements are reduced modulo 256, so 256, -1 and 513 give 0, 255 and 1. A Base64
// string, URL-safe included, gives its bytes. A decoded length other than 0 or 3 is an error.
// Non-integer arrays, undecodable or empty strings, plain numbers and objects write no reserved
// key and no warning.
TEST(WireGuard, Reserved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2, 3]", "[1, 2, 3]"},
      {"[256, -1, 513]", "[0, 255, 1]"},
      {R"("AQID")", "[1, 2, 3]"},
      {R"("-_8A")", "[251, 255, 0]"},
      {R"("AQI=")", "error: the wireguard reserved bytes must be empty or 3 bytes, not 2"},
      {"[1, 2, 3, 4]", "error: the wireguard reserved bytes must be empty or 3 bytes, not 4"},
      {"[1, 2.5]", ""},
      {R"([1, "2"])", ""},
      {R"("not base64!")", ""},
      {R"("")", ""},
      {"[]", ""},
      {"7", ""},
      {R"({"a": 1})", ""},
  };
  for (const auto& [reserved, want] : cases) {
    const Output out =
        run(convertWireGuard,
            R"({"settings": {"secretKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
        "address": "10.0.0.2", "peers": [{"endpoint": "h:1", "allowedIPs": "0.0.0.0/0"}],
        "reserved": )" +
                reserved + "}}");
    // reserved is the last key written for this single-peer input. The slice therefore runs from
    // after "reserved: " (10 characters) to just before the final newline: size - at - 11 drops
    // the prefix and that newline.
    const size_t at = out.got.find("reserved: ");
    const std::string got =
        out.got.starts_with("error: ")
            ? out.got
            : (at == std::string::npos ? "" : out.got.substr(at + 10, out.got.size() - at - 11));
    EXPECT_EQ(got, want) << reserved;
    // Even the forms that are ignored must not warn.
    EXPECT_TRUE(out.warnings.empty()) << reserved;
  }
}

// tuic needs a non-blank uuid or a token, and with only a token the password is not written. Each
// servers entry becomes one proxy, with null entries skipped, address preferred over server, and
// every shared option copied to each. sni, alpn and allowInsecure fall back to tlsSettings, but
// settings values win over them, and a comma-separated alpn string is split. Option keys are read
// in snake and camel case, and congestion_control wins over congestionController. The UDP option
// writes no udp key here.
TEST(TUIC, Convert) {
  runCases({
      {"token only", convertTUIC,
       R"({"protocol": "tuic", "tag": "q", "settings": {"address": "h", "port": 443, "uuid": " ",
           "password": "p", "token": " tk "}})",
       "name: q\ntype: tuic\nserver: h\nport: 443\ntoken: tk\n"},
      {"servers, stream tls fallbacks and every option",
       convertTUIC,
       R"({"protocol": "tuic", "tag": "q", "settings": {"servers": [null,
             {"server": "h", "port": 443, "uuid": " u ", "password": " p "},
             {"address": "g", "server": "ignored", "port": 8443, "uuid": "v"}],
           "congestionController": "bbr", "udp_relay_mode": "native", "reduceRtt": true,
           "heartbeat_interval": 10000, "disable_sni": true},
           "streamSettings": {"tlsSettings": {"serverName": " s ", "alpn": ["h3"],
                                              "allowInsecure": true},
                              "sockopt": {"mark": 5}}})",
       "name: q\ntype: tuic\nserver: h\nport: 443\nuuid: u\npassword: p\nsni: s\nalpn: [h3]\n"
       "skip-cert-verify: true\ncongestion-controller: bbr\nudp-relay-mode: native\n"
       "reduce-rtt: true\nheartbeat-interval: 10000\ndisable-sni: true\n"
       "routing-mark: 5\n---\n"
       "name: 'q #2'\ntype: tuic\nserver: g\nport: 8443\nuuid: v\nsni: s\nalpn: [h3]\n"
       "skip-cert-verify: true\ncongestion-controller: bbr\nudp-relay-mode: native\n"
       "reduce-rtt: true\nheartbeat-interval: 10000\ndisable-sni: true\n"
       "routing-mark: 5\n",
       {},
       withUDP()},
      {"settings win over the stream", convertTUIC,
       R"({"protocol": "tuic", "tag": "q", "settings": {"address": "h", "port": 1, "uuid": "u",
           "sni": "a", "alpn": "h3, h3-29", "congestion_control": "cubic",
           "congestionController": "bbr", "udpRelayMode": "quic"},
           "streamSettings": {"tlsSettings": {"serverName": "s", "alpn": ["x"]}}})",
       "name: q\ntype: tuic\nserver: h\nport: 1\nuuid: u\nsni: a\nalpn: [h3, h3-29]\n"
       "congestion-controller: cubic\nudp-relay-mode: quic\n"},
      {"neither uuid nor token", convertTUIC,
       R"({"protocol": "tuic", "settings": {"address": "h", "port": 1, "password": "p"}})",
       "error: the tuic outbound has neither a uuid nor a token"},
      {"flat form without address", convertTUIC,
       R"({"protocol": "tuic", "settings": {"port": 1, "token": "t"}})",
       "error: the outbound has no server address"},
  });
}

// The driver points dialer-proxy at the proxy its Xray tag produced, within the
// same configuration, and skips every outbound whose chain mihomo cannot have.
TEST(DialerProxy, ResolvedAfterTheConfiguration) {
  // Config A holds one outbound for each way a dialer chain can end: resolved, through a freedom
  // outbound, through a skipped one, outside the configuration, at itself, two hops to a skipped
  // one, into a blackhole, and a two-outbound loop. Config B repeats relay and front under the
  // same tags, using proxySettings instead of dialerProxy, so the test can check that tags resolve
  // within their own configuration.
  const std::string input = R"([
    {"remarks": "A", "outbounds": [
      {"tag": "relay", "protocol": "shadowsocks",
       "settings": {"address": "r", "port": 1, "method": "none", "password": "p"}},
      {"tag": "front", "protocol": "socks", "settings": {"address": "f", "port": 2},
       "streamSettings": {"sockopt": {"dialerProxy": "relay"}}},
      {"tag": "fragment", "protocol": "freedom", "settings": {"fragment": {"length": "100-200"}}},
      {"tag": "frag-user", "protocol": "socks", "settings": {"servers": [
         {"address": "g", "port": 3}, {"address": "g", "port": 4}]},
       "streamSettings": {"sockopt": {"dialerProxy": "fragment"}}},
      {"tag": "skip-user", "protocol": "socks", "settings": {"address": "s", "port": 5},
       "proxySettings": {"tag": "broken"}},
      {"tag": "broken", "protocol": "shadowsocks",
       "settings": {"address": "b", "port": 6, "method": "rc4", "password": "p"}},
      {"tag": "ext", "protocol": "socks", "settings": {"address": "e", "port": 7},
       "streamSettings": {"sockopt": {"dialerProxy": "elsewhere"}}},
      {"tag": "self", "protocol": "socks", "settings": {"address": "x", "port": 8},
       "streamSettings": {"sockopt": {"dialerProxy": "self"}}},
      {"tag": "hop2", "protocol": "socks", "settings": {"address": "y", "port": 9},
       "proxySettings": {"tag": "skip-user"}},
      {"tag": "sink", "protocol": "blackhole"},
      {"tag": "into-sink", "protocol": "socks", "settings": {"address": "z", "port": 10},
       "streamSettings": {"sockopt": {"dialerProxy": "sink"}}},
      {"tag": "loop-a", "protocol": "socks", "settings": {"address": "la", "port": 11},
       "streamSettings": {"sockopt": {"dialerProxy": "loop-b"}}},
      {"tag": "loop-b", "protocol": "socks", "settings": {"address": "lb", "port": 12},
       "streamSettings": {"sockopt": {"dialerProxy": "loop-a"}}}]},
    {"outbounds": [
      {"tag": "relay", "protocol": "shadowsocks",
       "settings": {"address": "r", "port": 1, "method": "none", "password": "p"}},
      {"tag": "front", "protocol": "socks", "settings": {"address": "f", "port": 2},
       "proxySettings": {"tag": "relay"}}]}
  ])";
  auto configs = xray::ParseConfigs(input);
  ASSERT_TRUE(configs.has_value()) << configs.error().Text();
  Options opts;
  // The prefix goes onto every proxy name and onto the dialer-proxy values that point at them.
  opts.NamePrefix = "[X] ";
  // A skipped outbound does not fail the conversion; it is counted and leaves a diagnostic.
  auto res = Convert(*configs, opts);
  ASSERT_TRUE(res.has_value()) << res.error().Text();

  // proxy name -> dialer-proxy ("" when the key is absent)
  std::vector<std::pair<std::string, std::string>> got;
  // Collects name and dialer-proxy for each proxy in output order; every proxy is expected to
  // carry a string name.
  for (const auto& p : res->Proxies) {
    const yamlx::Value* d = p.Get("dialer-proxy");
    got.emplace_back(*p.Get("name")->As<std::string>(), d ? *d->As<std::string>() : "");
  }
  // Config B's clashing names get " #2", and its front points at its own relay #2, not config A's
  // relay. frag-user yields two proxies, both without dialer-proxy, because its freedom target is
  // dropped with a warning rather than causing a skip.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"[X] relay", ""},        {"[X] front", "[X] relay"}, {"[X] frag-user", ""},
      {"[X] frag-user #2", ""}, {"[X] relay #2", ""},       {"[X] front #2", "[X] relay #2"},
  };
  EXPECT_EQ(got, want);
  // The six converted match the six proxies above, and the eight skipped match the eight "skipped"
  // diagnostics. The freedom and blackhole outbounds appear in neither list.
  EXPECT_EQ(res->Converted, 6);
  EXPECT_EQ(res->Skipped, 8);
  // The removal leaves the other keys in their order.
  EXPECT_EQ(yaml(res->Proxies[2]), "name: '[X] frag-user'\ntype: socks5\nserver: g\nport: 3\n");

  std::vector<std::string> diags;
  // String() renders the kind, the config and outbound indices and the protocol in front of the
  // message.
  for (const auto& d : res->Diagnostics) diags.push_back(d.String());
  // The conversion failure of outbounds[5] comes first, then the dialer resolution results in
  // outbound order, and the single warning comes last although it concerns outbounds[3]. A skip
  // spreads along chains: hop2 is skipped because skip-user was. loop-a is reported as the loop,
  // and loop-b then names an outbound that was skipped.
  const std::vector<std::string> wantDiags = {
      "skipped: config[0].outbounds[5] (shadowsocks): unsupported shadowsocks method \"rc4\"",
      "skipped: config[0].outbounds[4] (socks): dialer-proxy \"broken\" names an outbound that "
      "was skipped",
      "skipped: config[0].outbounds[6] (socks): dialer-proxy \"elsewhere\" names no outbound of "
      "this configuration",
      "skipped: config[0].outbounds[7] (socks): dialer-proxy \"self\" names the outbound itself",
      "skipped: config[0].outbounds[8] (socks): dialer-proxy \"skip-user\" names an outbound that "
      "was skipped",
      "skipped: config[0].outbounds[10] (socks): dialer-proxy \"sink\" names a blackhole "
      "outbound, which mihomo cannot dial through",
      "skipped: config[0].outbounds[11] (socks): the dialer chain through \"loop-b\" loops",
      "skipped: config[0].outbounds[12] (socks): dialer-proxy \"loop-a\" names an outbound that "
      "was skipped",
      "warning: config[0].outbounds[3] (socks): dialer-proxy \"fragment\" names a freedom "
      "outbound, which dials directly; it was dropped",
  };
  EXPECT_EQ(diags, wantDiags);
}

}  // namespace
}  // namespace ost::xrayconv::convert
