#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/testutil/outbound_fixture.h"

namespace ost::xrayconv::convert {
namespace {

using testutil::ConverterFixture;
using testutil::ParseOutbound;

// Runs the outbound through the protocol table, as the driver does.
ProxyList run(ConverterFixture& f, const std::string& outboundJSON) {
  const xray::Outbound ob = ParseOutbound(outboundJSON);
  auto conv = ConverterFor(ob.Protocol);
  EXPECT_TRUE(conv.has_value()) << ob.Protocol;
  if (!conv) return conv.error();
  return (*conv)(f.conv, ob, "");
}

// The proxies as YAML, one document each.
std::string render(const std::vector<yamlx::Map>& proxies) {
  std::string out;
  for (const auto& m : proxies) {
    auto text = yamlx::EncodeToString(m);
    EXPECT_TRUE(text.has_value());
    if (!out.empty()) out += "---\n";
    if (text) out += *text;
  }
  return out;
}

Options options(bool udp, bool skipCertVerify) {
  Options o;
  o.UDP = udp;
  o.SkipCertVerify = skipCertVerify;
  return o;
}

struct OutputCase {
  std::string name;
  std::string outbound;
  std::string want;
  std::vector<std::string> warnings = {};
  Options opts = {};
};

void checkOutputs(const std::vector<OutputCase>& cases) {
  for (const auto& tc : cases) {
    ConverterFixture f(tc.opts);
    auto got = run(f, tc.outbound);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(render(*got), tc.want) << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

const std::string kPinHex =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";
const std::string kPinLower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

TEST(Hysteria2, Outputs) {
  const std::vector<OutputCase> cases = {
      {"settings form: every key, in order",
       R"({"protocol": "hysteria2", "tag": "hy2-a", "settings": {
            "address": "example.com", "port": 443, "ports": "20000-30000", "password": "pw",
            "obfs": {"type": "salamander", "salamander": {"password": "ob"}},
            "up": "100", "down": "1 Gbps", "hopInterval": "30s",
            "tls": {"sni": "sni.example", "alpn": ["h3"], "insecure": true,
                    "pinSHA256": ")" +
           kPinHex + R"("},
            "cwnd": 32, "udpMTU": 1200},
          "streamSettings": {
            "finalmask": {"quicParams": {"bbrProfile": "standard",
              "initStreamReceiveWindow": 8388608, "maxStreamReceiveWindow": 8388609,
              "initConnectionReceiveWindow": 20971520, "maxConnectionReceiveWindow": 20971521}},
            "sockopt": {"tcpFastOpen": true}}})",
       "name: hy2-a\ntype: hysteria2\nserver: example.com\nport: 443\nports: 20000-30000\n"
       "password: pw\nobfs: salamander\nobfs-password: ob\nup: 100 Mbps\ndown: 1 Gbps\n"
       "hop-interval: 30\nsni: sni.example\nalpn: [h3]\nskip-cert-verify: true\n"
       "fingerprint: " +
           kPinLower +
           "\nbbr-profile: standard\ncwnd: 32\nudp-mtu: 1200\n"
           "initial-stream-receive-window: 8388608\nmax-stream-receive-window: 8388609\n"
           "initial-connection-receive-window: 20971520\n"
           "max-connection-receive-window: 20971521\ntfo: true\n",
       {},
       options(true, false)},

      {"Xray stream form: auth, rates, hopping, gecko mask and TLS from the stream",
       R"({"protocol": "hysteria", "settings": {"server": "203.0.113.5:8443"},
          "streamSettings": {"network": "hysteria",
            "hysteriaSettings": {"version": 2, "auth": "secret", "up": "50", "down": "200",
              "udphop": {"ports": [20000, "30000-31000"], "interval": "5-10"},
              "udpIdleTimeout": 60},
            "finalmask": {
              "udp": [{"type": " Salamander ", "settings": {"password": "mask", "packetSize": "80-20"}}],
              "quicParams": {"congestion": "cubic", "brutalUp": "10", "brutalDown": "20"}},
            "tlsSettings": {"serverName": "s.example", "alpn": "h3, h2", "allowInsecure": "yes",
                            "fingerprint": "chrome"}}})",
       "name: hysteria2-203.0.113.5:8443\ntype: hysteria2\nserver: 203.0.113.5\nport: 8443\n"
       "ports: 20000,30000-31000\npassword: secret\nobfs: gecko\nobfs-password: mask\n"
       "obfs-min-packet-size: 20\nobfs-max-packet-size: 80\nup: 50 Mbps\ndown: 200 Mbps\n"
       "hop-interval: 5\nsni: s.example\nalpn: [h3, h2]\nskip-cert-verify: true\n",
       {"hysteriaSettings.udpIdleTimeout has no mihomo equivalent and was dropped",
        "quicParams.congestion \"cubic\" has no mihomo equivalent; mihomo uses Brutal when a rate "
        "is set and BBR otherwise",
        "the hop interval \"5-10\" is a range, which mihomo does not take; 5 seconds were written",
        "the uTLS fingerprint \"chrome\" does not apply to a QUIC protocol and was dropped"}},

      {"quicParams fill what hysteriaSettings left empty",
       R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p"},
          "streamSettings": {"hysteriaSettings": {"up": "5"},
            "finalmask": {"quicParams": {"congestion": "BBR", "brutalUp": "9", "brutalDown": "7",
              "bbrProfile": "aggressive", "udpHop": {"ports": "1000-2000", "interval": 30}}}}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\nports: '1000-2000'\n"
       "password: p\nup: 5 Mbps\ndown: 7 Mbps\nhop-interval: 30\nbbr-profile: aggressive\n"},

      {"settings win over the stream",
       R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "settings-pw",
            "ports": "443", "hop_interval": 15, "obfsPassword": "op", "up": "1 Gbps"},
          "streamSettings": {
            "hysteriaSettings": {"auth": "stream-pw", "up": "3",
              "udphop": {"ports": "5000-6000", "interval": "60"}},
            "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "mp"}}]}}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\nports: '443'\n"
       "password: settings-pw\nobfs: salamander\nobfs-password: op\nup: 1 Gbps\n"
       "hop-interval: 15\n"},

      {"an obfs type in the settings suppresses the mask",
       R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "obfs": "salamander", "obfs-password": "op"},
          "streamSettings": {"finalmask": {"udp": [{"type": "salamander",
            "settings": {"password": "mp", "packetSize": "20-80"}}]}}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\npassword: p\n"
       "obfs: salamander\nobfs-password: op\n"},

      {"an obfuscation password without a type means salamander",
       R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "obfsPassword": "op"}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\npassword: p\n"
       "obfs: salamander\nobfs-password: op\n"},

      {"lower-case, short and decimal rates are rewritten in mihomo's form",
       R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p"},
          "streamSettings": {"hysteriaSettings": {"up": "60 mbps", "down": "1.5g"}}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\npassword: p\n"
       "up: 60 Mbps\ndown: 1500 Mbps\n"},

      {"a hopping-only server dials and is named after its first usable port",
       R"({"protocol": "hy2", "settings": {"address": "h",
            "ports": " x, -5, 0-10, 99999999999999999999999, 70000, 443 - 500, 8443 ",
            "password": "p"}})",
       "name: hysteria2-h:443\ntype: hysteria2\nserver: h\nport: 443\n"
       "ports: x, -5, 0-10, 99999999999999999999999, 70000, 443 - 500, 8443\npassword: p\n"},

      {"servers list: one proxy each, settings values as fallbacks",
       R"({"protocol": "hysteria2", "tag": "hy", "settings": {
            "servers": [{"address": "a.example", "port": 443, "auth": "pa", "upMbps": 9223372036854775807},
                        null,
                        {"server": "b.example", "port": 8443, "ports": "9000-9100", "down": "1"}],
            "address": "ignored.example", "password": "shared", "upMbps": 30, "down": "60"}})",
       "name: hy\ntype: hysteria2\nserver: a.example\nport: 443\npassword: pa\n"
       "up: 9223372036854775807 Mbps\ndown: 60 Mbps\n---\n"
       "name: 'hy #2'\ntype: hysteria2\nserver: b.example\nport: 8443\nports: '9000-9100'\n"
       "password: shared\nup: 30 Mbps\ndown: 1 Mbps\n"},

      {"a bracketed IPv6 server with its port in the address",
       R"({"protocol": "hy2", "settings": {"server": "[2001:db8::1]:443", "password": "p"}})",
       "name: hysteria2-[2001:db8::1]:443\ntype: hysteria2\nserver: 2001:db8::1\nport: 443\n"
       "password: p\n"},
  };
  checkOutputs(cases);
}

TEST(Hysteria, Version1Outputs) {
  const std::vector<OutputCase> cases = {
      {"rates, auth, obfuscation password, TLS from the stream, hopping",
       R"({"protocol": "hysteria", "settings": {"address": "v1.example", "port": 443,
            "auth_str": "as", "upMbps": 50, "down": "100", "obfs": "xplus", "obfs-password": "op",
            "alpn": "h3", "ports": "1000-2000"},
          "streamSettings": {"security": "tls",
            "tlsSettings": {"serverName": "tls.example", "alpn": ["h2"],
                            "pinnedPeerCertSha256": ")" +
           kPinHex + R"("}}})",
       "name: hysteria-v1.example:443\ntype: hysteria\nserver: v1.example\nport: 443\n"
       "auth-str: as\nup: 50 Mbps\ndown: 100 Mbps\nobfs: op\nsni: tls.example\nalpn: [h3]\n"
       "skip-cert-verify: true\nports: '1000-2000'\n",
       {},
       options(true, true)},

      {"bandwidth record, obfuscation type, settings TLS record first",
       R"({"protocol": "hy", "tag": "v1", "settings": {"server": "h:8443",
            "bandwidth": {"up": " 10 mbps ", "down": "2.5"}, "obfs": "xplus",
            "tls": {"serverName": "inner.example"}, "sni": "outer.example"}})",
       "name: v1\ntype: hysteria\nserver: h\nport: 8443\nup: 10 Mbps\ndown: 2500 Kbps\n"
       "obfs: xplus\nsni: inner.example\n"},
  };
  checkOutputs(cases);
}

TEST(Hysteria, VersionChoice) {
  struct Case {
    std::string name, outbound, wantType;
  };
  const std::string settings = R"("settings": {"address": "h", "port": 443, "password": "p",
                                              "up": "1", "down": "1")";
  const std::vector<Case> cases = {
      {"hysteria without hints is version 1", R"({"protocol": "hysteria", )" + settings + "}}",
       "hysteria"},
      {"settings version 2", R"({"protocol": "hysteria", )" + settings + R"(, "version": 2}})",
       "hysteria2"},
      {"stream hysteriaSettings version 2",
       R"({"protocol": "hy", )" + settings +
           R"(}, "streamSettings": {"hysteriaSettings": {"version": "2"}}})",
       "hysteria2"},
      {"stream network hysteria",
       R"({"protocol": "hysteria", )" + settings +
           R"(}, "streamSettings": {"network": "Hysteria"}})",
       "hysteria2"},
      {"version 1 settings under hysteria2 stay hysteria2",
       R"({"protocol": "hysteria2", )" + settings + R"(, "version": 1}})", "hysteria2"},
  };
  for (const auto& tc : cases) {
    ConverterFixture f;
    auto got = run(f, tc.outbound);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << tc.name;
    EXPECT_EQ(*(*got)[0].Get("type")->As<std::string>(), tc.wantType) << tc.name;
  }
}

TEST(Hysteria, Errors) {
  struct Case {
    std::string name, outbound, want;
  };
  const std::vector<Case> cases = {
      {"no settings", R"({"protocol": "hysteria2"})", "the outbound has no settings"},
      {"settings that do not decode",
       R"({"protocol": "hysteria2", "settings": {"address": "h", "port": "x"}})",
       "parsing settings: cannot parse \"x\" as an integer"},
      {"no password anywhere",
       R"({"protocol": "hysteria2", "settings": {"address": "h", "port": 443},
          "streamSettings": {"hysteriaSettings": {"auth": "  "}}})",
       "the hysteria2 outbound has no password (Xray keeps it in "
       "streamSettings.hysteriaSettings.auth)"},
      {"no server address",
       R"({"protocol": "hysteria2", "settings": {"port": 443, "password": "p"}})",
       "the outbound has no server address"},
      {"a hopping list without a usable port",
       R"({"protocol": "hysteria2", "settings": {"address": "h", "ports": "0-5, abc",
                                                  "password": "p"}})",
       "invalid server port 0"},
      {"an invalid split port leaves the address as it was",
       R"({"protocol": "hysteria2", "settings": {"server": "h:70000", "password": "p"}})",
       "invalid server port 0"},
      {"the second server fails the outbound",
       R"({"protocol": "hysteria2", "settings": {"password": "p", "servers": [
            {"address": "a", "port": 443}, {"address": "b", "port": 70000}]}})",
       "invalid server port 70000"},
      {"version 1 without a down rate",
       R"({"protocol": "hysteria", "settings": {"address": "h", "port": 443, "upMbps": 50}})",
       "hysteria v1 needs both up and down rates"},
      {"version 1 does not derive its port from the hopping list",
       R"({"protocol": "hysteria", "settings": {"address": "h", "ports": "443", "up": "1",
                                                 "down": "1"}})",
       "invalid server port 0"},
  };
  for (const auto& tc : cases) {
    ConverterFixture f;
    auto got = run(f, tc.outbound);
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.name;
  }
}

// Pins from the settings' tls record and the stream's TLS record; the stream's
// replaces the settings' when both decode.
TEST(Hysteria2, CertificatePinsAndCertificates) {
  struct Case {
    std::string name, settingsPin, streamPin, wantFingerprint;
    std::vector<std::string> warnings;
  };
  const std::string other(64, 'b');
  const std::vector<Case> cases = {
      {"settings pin only", kPinHex, "", kPinLower, {}},
      {"stream pin replaces the settings pin", kPinHex, other, other, {}},
  };
  for (const auto& tc : cases) {
    ConverterFixture f;
    auto got = run(f, R"({"protocol": "hysteria2", "settings": {"address": "h", "port": 443,
        "password": "p", "tls": {"pinSHA256": ")" +
                          tc.settingsPin + R"("}},
        "streamSettings": {"tlsSettings": {"pinnedPeerCertSha256": ")" +
                          tc.streamPin + R"(", "certificates": [
          {"certificate": ["-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----"],
           "key": ["-----BEGIN PRIVATE KEY-----", "MIIE", "-----END PRIVATE KEY-----"]}]}}})");
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    const yamlx::Map& m = (*got)[0];
    ASSERT_TRUE(m.Has("fingerprint")) << tc.name;
    EXPECT_EQ(*m.Get("fingerprint")->As<std::string>(), tc.wantFingerprint) << tc.name;
    ASSERT_TRUE(m.Has("certificate")) << tc.name;
    EXPECT_EQ(*m.Get("certificate")->As<std::string>(),
              "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----")
        << tc.name;
    ASSERT_TRUE(m.Has("private-key")) << tc.name;
    EXPECT_EQ(*m.Get("private-key")->As<std::string>(),
              "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----")
        << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

TEST(Hysteria2, CongestionWarning) {
  struct Case {
    std::string congestion;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"cubic", true}, {"reno", true}, {"bbr", false}, {" Brutal ", false}, {"", false}};
  for (const auto& tc : cases) {
    ConverterFixture f;
    auto got = run(f, R"({"protocol": "hysteria2", "settings": {"address": "h", "port": 443,
        "password": "p"}, "streamSettings": {"finalmask": {"quicParams": {"congestion": ")" +
                          tc.congestion + R"("}}}})");
    ASSERT_TRUE(got.has_value()) << tc.congestion << ": " << got.error().Text();
    EXPECT_EQ(f.Messages().size(), tc.warns ? 1u : 0u) << tc.congestion;
  }
}

// What mihomo cannot express or would refuse skips the outbound.
TEST(Hysteria2, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p"},
          "streamSettings": {"finalmask": {"udp": [{"type": "salamander",
            "settings": {"packetSize": "a-b"}}]}}})",
       "the salamander obfuscation has no password"},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "obfs": "salamander"}})",
       "the salamander obfuscation has no password"},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "obfs": {"type": "xplus", "password": "x"}}})",
       "unsupported hysteria2 obfuscation \"xplus\""},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p"},
          "streamSettings": {"finalmask": {"udp": [{"type": "header-custom"},
            {"type": "salamander", "settings": {"password": "m"}}]}}})",
       "the finalmask UDP mask \"header-custom\" has no mihomo equivalent for this protocol"},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p"},
          "streamSettings": {"finalmask": {"tcp": [{"type": "fragment"}]}}})",
       "the finalmask TCP mask \"fragment\" has no mihomo equivalent"},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "up": "fast"}})",
       "cannot read the rate \"fast\""},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "up": "60 mibps"}})",
       "cannot read the rate \"60 mibps\""},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "up": "0.0001 kbps"}})",
       "the rate \"0.0001 kbps\" is not a whole number of bits per second"},
      {R"({"protocol": "hy2", "settings": {"address": "h", "port": 443, "password": "p",
            "tls": {"pinSHA256": "not-a-pin"}}})",
       "could not decode the certificate pin \"not-a-pin\" as a SHA-256 value"},
      {R"({"protocol": "hysteria", "settings": {"address": "h", "port": 443, "up": "1", "down": "1"},
          "streamSettings": {"finalmask": {"udp": [{"type": "salamander",
            "settings": {"password": "m"}}]}}})",
       "the finalmask UDP mask \"salamander\" has no mihomo equivalent for this protocol"},
  };
  for (const auto& [outbound, want] : cases) {
    ConverterFixture f;
    auto got = run(f, outbound);
    ASSERT_FALSE(got.has_value()) << outbound;
    EXPECT_EQ(got.error().Text(), want) << outbound;
  }
}

}  // namespace
}  // namespace ost::xrayconv::convert
