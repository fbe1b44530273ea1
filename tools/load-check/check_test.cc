/*
 * Tests the load check from outside: each case builds a small mihomo document as YAML text, runs
 * CheckDocument through check(), and looks for one expected message among the rendered findings.
 * One table covers proxy options as the option decoder and proxy constructors see them, and a
 * second covers groups, rules and top-level keys. A last test checks the scalar helpers directly:
 * base64, Go integer parsing and CIDR prefixes. A case either expects no finding at all, which
 * proves the whole document is accepted, or expects a substring somewhere in the joined findings.
 */
#include "check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "decoder.h"

namespace ost::loadcheck {
namespace {

// Renders every finding of the parsed text as "where: message [mirrors]". A text that does not
// parse fails the calling test and yields no findings, so that failure is reported as a parse
// error rather than as a missing finding.
std::vector<std::string> check(const std::string& yamlText) {
  auto doc = yaml::Parse(yamlText);
  EXPECT_TRUE(doc.has_value()) << yamlText;
  std::vector<std::string> out;
  if (!doc) return out;
  for (const auto& f : CheckDocument(*doc)) out.push_back(f.String());
  return out;
}

// A document with one proxy (the given mapping's lines after "- ") in a select group.
std::string withProxy(const std::string& proxy) {
  // The group's only member is "p", so every proxy case must be named p; any other name would add
  // a "not found" finding and break the cases that expect none. The select group and the MATCH
  // rule keep the group and rule checks quiet, so only the proxy's own findings remain.
  return "proxies:\n  - " + proxy +
         "\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [p]}\nrules:\n  - "
         "MATCH,PROXY\n";
}

// Left open on purpose: each case appends its extra keys and the closing brace, so the required
// vless keys (server, port, uuid) are written once.
const char* kVless = "{name: p, type: vless, server: a.example, port: 443, uuid: u, ";

// Each case either expects the document to load with no finding, or expects its text to appear
// inside one of the findings.
TEST(LoadCheck, ProxiesAsTheCoreLoadsThem) {
  struct Case {
    std::string name, proxy;
    // A substring of the joined findings, so a case names only the telling part of a message and
    // may ignore any other findings.
    std::string finding;  // empty: no finding at all
  };
  // Used bare as a REALITY public key. The wireguard cases append "=", and the padded REALITY case
  // shows that the same text with "=" appended is refused as a REALITY key.
  const std::string key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  const std::vector<Case> cases = {
      {"plain vless", std::string(kVless) + "udp: true}", ""},
      {"reality",
       std::string(kVless) +
           "tls: true, client-fingerprint: chrome, reality-opts: "
           "{public-key: " +
           key + ", short-id: 6ba85179e30d4fc2}}",
       ""},
      {"required key missing", "{name: p, type: vless, server: a, port: 443}",
       "key 'uuid' missing [structure.Decoder.Decode]"},
      {"unknown key", std::string(kVless) + "mkcp-opts: {tti: 20}}", "unknown key \"mkcp-opts\""},
      {"unknown nested key", std::string(kVless) + "network: ws, ws-opts: {paht: /x}}",
       "unknown key \"ws-opts.paht\""},
      {"quoted bool refused", std::string(kVless) + "udp: 'true'}",
       "'udp' expected type 'bool', got unconvertible type 'string'"},
      {"integer bool taken", std::string(kVless) + "udp: 1}", ""},
      {"quoted port taken", "{name: p, type: vless, server: a, port: '443', uuid: u}", ""},
      {"bad port text", "{name: p, type: vless, server: a, port: 'x', uuid: u}",
       "cannot parse 'port' as int"},
      {"float password rewritten",
       "{name: p, type: trojan, server: a, port: 443, password: 123.450}",
       "read as a text in Go's exponent form"},
      {"octal-looking integer text rewritten",
       "{name: p, type: trojan, server: a, port: 443, password: 0x1F}",
       "the integer 0x1F is read as the text \"31\""},
      {"port out of range", "{name: p, type: vless, server: a, port: 70000, uuid: u}",
       "outside 1-65535"},
      {"network not implemented", std::string(kVless) + "network: kcp}",
       "network \"kcp\" is not implemented"},
      {"vmess has no xhttp",
       "{name: p, type: vmess, server: a, port: 1, uuid: u, alterId: 0, cipher: auto, network: "
       "xhttp}",
       "network \"xhttp\" is not implemented"},
      {"options of another transport", std::string(kVless) + "network: grpc, ws-opts: {path: /}}",
       "ws-opts is written but network is \"grpc\""},
      {"template REALITY key",
       std::string(kVless) + "tls: true, client-fingerprint: chrome, reality-opts: {public-key: "
                             "<PUBLIC_KEY_HERE>}}",
       "invalid REALITY public key"},
      {"padded REALITY key",
       std::string(kVless) +
           "tls: true, client-fingerprint: chrome, reality-opts: {public-key: " + key + "=}}",
       "invalid REALITY public key"},
      {"long short id",
       std::string(kVless) + "tls: true, client-fingerprint: chrome, reality-opts: {public-key: " +
           key + ", short-id: 0011223344556677aa}}",
       "invalid REALITY short ID"},
      {"REALITY without fingerprint",
       std::string(kVless) + "tls: true, reality-opts: {public-key: " + key + "}}",
       "please set a client-fingerprint"},
      {"bad flow", std::string(kVless) + "flow: xtls-rprx-direct}", "unsupported xtls flow type"},
      {"vmess without alterId and cipher", "{name: p, type: vmess, server: a, port: 1, uuid: u}",
       "key 'alterId' missing"},
      {"vmess cipher",
       "{name: p, type: vmess, server: a, port: 1, uuid: u, alterId: 0, cipher: "
       "aes-256-cfb}",
       "unknown security type"},
      {"trojan with uuid", "{name: p, type: trojan, server: a, port: 1, uuid: u}",
       "key 'password' missing"},
      {"ss2022 template key",
       "{name: p, type: ss, server: a, port: 1, cipher: 2022-blake3-aes-128-gcm, password: "
       "<KEY>}",
       "illegal base64 data"},
      {"ss2022 short key",
       "{name: p, type: ss, server: a, port: 1, cipher: 2022-blake3-aes-256-gcm, password: "
       "'AAAAAAAAAAAAAAAAAAAAAA=='}",
       "is 16 bytes; 2022-blake3-aes-256-gcm needs 32"},
      {"ss2022 multi-user keys",
       "{name: p, type: ss, server: a, port: 1, cipher: 2022-blake3-aes-128-gcm, password: "
       "'AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAA=='}",
       ""},
      {"v2ray-plugin",
       "{name: p, type: ss, server: a, port: 1, cipher: aes-128-gcm, password: x, "
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, mux: "
       "false}}",
       ""},
      {"v2ray-plugin mode",
       "{name: p, type: ss, server: a, port: 1, cipher: aes-128-gcm, "
       "password: x, plugin: v2ray-plugin, plugin-opts: {mode: grpc}}",
       "obfs mode error: grpc"},
      {"hysteria2 obfs without password",
       "{name: p, type: hysteria2, server: a, port: 1, password: x, obfs: salamander}",
       "missing obfs password"},
      {"hysteria2 Xray rate", "{name: p, type: hysteria2, server: a, port: 1, up: '60 mbps'}",
       "up \"60 mbps\" reads as 0"},
      {"hysteria2 rate", "{name: p, type: hysteria2, server: a, port: 1, up: '60 Mbps', down: 100}",
       ""},
      {"hysteria2 ports", "{name: p, type: hysteria2, server: a, ports: '1000-70000'}",
       "does not fit 16 bits"},
      {"hysteria without rates", "{name: p, type: hysteria, server: a, port: 1, up: '', down: x}",
       "invaild upload speed"},
      {"wireguard peer without allowed-ips",
       "{name: p, type: wireguard, private-key: " + key +
           "=, ip: 10.0.0.1, peers: [{server: a, "
           "port: 1, public-key: " +
           key + "=}]}",
       "missing allowed_ips for peer 0"},
      {"wireguard without address",
       "{name: p, type: wireguard, server: a, port: 1, private-key: " + key +
           "=, public-key: " + key + "=, allowed-ips: ['0.0.0.0/0']}",
       "missing local address"},
      {"wireguard complete",
       "{name: p, type: wireguard, server: a, port: 1, private-key: " + key +
           "=, public-key: " + key +
           "=, allowed-ips: ['0.0.0.0/0', '::/0'], ip: 10.0.0.1, ipv6: "
           "'fd59:7153:2388:b5fd::1', reserved: [1, 2, 3]}",
       ""},
      {"wireguard reserved",
       "{name: p, type: wireguard, server: a, port: 1, ip: 10.0.0.1, "
       "private-key: " +
           key + "=, public-key: " + key + "=, reserved: [1, 2]}",
       "required 3 bytes, got 2"},
      {"unknown client fingerprint", std::string(kVless) + "client-fingerprint: golang}",
       "client-fingerprint \"golang\" is unknown"},
      {"certificate pin",
       "{name: p, type: trojan, server: a, port: 1, password: x, fingerprint: "
       "abc}",
       "need sha256 fingerprint"},
      {"dialer-proxy to nowhere", std::string(kVless) + "dialer-proxy: hop}",
       "dialer-proxy \"hop\" names no proxy or group"},
      {"unknown type", "{name: p, type: kcp, server: a, port: 1}", "unsupport proxy type: kcp"},
      {"TLS key without tls", std::string(kVless) + "servername: b.example}",
       "servername is read only with tls: true"},
      {"socks5 pin without tls", "{name: p, type: socks5, server: a, port: 1, fingerprint: x}",
       "fingerprint is read only with tls: true"},
      {"wireguard top-level peer repeated",
       "{name: p, type: wireguard, server: a, port: 1, ip: "
       "10.0.0.1, private-key: " +
           key + "=, public-key: " + key +
           "=, peers: [{server: a, port: 1, "
           "public-key: " +
           key +
           "=, allowed-ips: "
           "['0.0.0.0/0']}]}",
       ""},
      {"wireguard top-level peer differs",
       "{name: p, type: wireguard, server: b, port: 1, ip: "
       "10.0.0.1, private-key: " +
           key +
           "=, peers: [{server: "
           "a, port: 1, "
           "public-key: " +
           key + "=, allowed-ips: ['0.0.0.0/0']}]}",
       "server beside peers differs from peer 0's"},
  };
  // Joins all findings with newlines so a failed expectation prints everything the check reported,
  // not just the missing text.
  for (const auto& tc : cases) {
    const auto found = check(withProxy(tc.proxy));
    std::string all;
    for (const auto& f : found) all += f + "\n";
    // An empty expectation demands an empty result, so a passing case shows that an option is
    // accepted in full and not merely that one rule stayed silent.
    if (tc.finding.empty()) {
      EXPECT_TRUE(found.empty()) << tc.name << ":\n" << all;
    } else {
      EXPECT_NE(all.find(tc.finding), std::string::npos) << tc.name << ":\n" << all;
    }
  }
}

// Whole documents here, not one proxy in a fixed frame, because these cases exercise groups,
// rules, duplicate names and top-level keys. Documents without a proxy-groups or rules section
// show that those sections may be left out.
TEST(LoadCheck, GroupsRulesAndDocument) {
  struct Case {
    std::string name, doc, finding;
  };
  // One valid vless proxy "p" that the group and rule cases can name as a member or target.
  const std::string proxy = "proxies:\n  - {name: p, type: vless, server: a, port: 1, uuid: u}\n";
  const std::vector<Case> cases = {
      {"complete",
       proxy + "proxy-groups:\n  - {name: G, type: url-test, proxies: [p], url: "
               "'https://x/generate_204', interval: 300, tolerance: 50}\nrules:\n  - "
               "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - MATCH,G\n",
       ""},
      {"member not found", proxy + "proxy-groups:\n  - {name: G, type: select, proxies: [q]}\n",
       "'q' not found [outboundgroup.getProxies]"},
      {"no members", proxy + "proxy-groups:\n  - {name: G, type: select, proxies: []}\n",
       "`use` or `proxies` missing"},
      {"group type", proxy + "proxy-groups:\n  - {name: G, type: smart, proxies: [p]}\n",
       "unsupported type: smart"},
      {"name clash", proxy + "proxy-groups:\n  - {name: p, type: select, proxies: [DIRECT]}\n",
       "proxy group p: the duplicate name"},
      {"loop",
       proxy + "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, "
               "type: select, proxies: [A]}\n",
       "loop is detected"},
      {"quoted tolerance",
       proxy + "proxy-groups:\n  - {name: G, type: url-test, proxies: [p], "
               "tolerance: '50'}\n",
       "not a YAML integer"},
      {"strategy",
       proxy + "proxy-groups:\n  - {name: G, type: load-balance, proxies: [p], "
               "strategy: random}\n",
       "unsupported strategy: random"},
      {"unknown group key",
       proxy + "proxy-groups:\n  - {name: G, type: select, proxies: [p], "
               "members: [p]}\n",
       "unknown key \"members\""},
      {"rule target", proxy + "rules:\n  - MATCH,NOPE\n", "proxy [NOPE] not found"},
      {"rule type", proxy + "rules:\n  - DOMAIN-WILDCARD,a,DIRECT\n", "unsupported rule type"},
      {"rule cidr", proxy + "rules:\n  - IP-CIDR,10.0.0.0/33,DIRECT\n", "is not a CIDR"},
      {"duplicate proxy",
       "proxies:\n  - {name: p, type: vless, server: a, port: 1, uuid: u}\n  - {name: p, type: "
       "vless, server: b, port: 1, uuid: u}\n",
       "proxy p is the duplicate name"},
      {"top-level key", proxy + "mixed_port: 7890\n", "unknown top-level key \"mixed_port\""},
  };
  for (const auto& tc : cases) {
    const auto found = check(tc.doc);
    std::string all;
    for (const auto& f : found) all += f + "\n";
    if (tc.finding.empty()) {
      EXPECT_TRUE(found.empty()) << tc.name << ":\n" << all;
    } else {
      EXPECT_NE(all.find(tc.finding), std::string::npos) << tc.name << ":\n" << all;
    }
  }
}

// Exercises the decoder helpers against Go's parsing rules, independent of any document.
TEST(LoadCheck, GoScalarRules) {
  // Unpadded URL-safe text of 43 characters decodes to 32 bytes, while the same text with "="
  // appended (next line) is refused by the raw decoder.
  EXPECT_EQ(DecodeBase64("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", kRawURLEncoding)->size(),
            32u);
  EXPECT_FALSE(DecodeBase64("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw=", kRawURLEncoding));
  // The default (standard, padded) alphabet refuses the unpadded text because its length is not a
  // multiple of 4.
  EXPECT_FALSE(DecodeBase64("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"));
  // Go's base-0 rules: "0x" is hex, a bare leading 0 is octal (017 is 15), and underscores between
  // digits are dropped, so "-1_000" is -1000 and "0x1_0" is 16.
  EXPECT_EQ(ParseGoInt("0x1f"), 31);
  EXPECT_EQ(ParseGoInt("017"), 15);
  EXPECT_EQ(ParseGoInt("-1_000"), -1000);
  EXPECT_EQ(ParseGoInt("0x1_0"), 16);
  // Valid prefixes include the unspecified "::/0", an embedded IPv4 tail after "::ffff:", and a
  // full eight-group address.
  for (const char* ok : {"10.0.0.0/8", "::/0", "fd59:7153:2388:b5fd::1/128", "::ffff:1.2.3.4/128",
                         "0.0.0.0/0", "1:2:3:4:5:6:7:8/64"}) {
    EXPECT_TRUE(ParsePrefix(ok)) << ok;
  }
  // Each bad prefix breaks a different rule: no slash, only three IPv4 parts, a leading zero in a
  // part, a length above 128, nine groups, a zone, two "::", and a leading zero in the length.
  for (const char* bad : {"10.0.0.0", "10.0.0/8", "010.0.0.0/8", "::/129", "1:2:3:4:5:6:7:8:9/64",
                          "fe80::1%eth0/64", "1::2::3/64", "10.0.0.0/08"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace ost::loadcheck
