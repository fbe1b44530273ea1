/*
 * Table-driven tests fix how the TLS side of an Xray outbound becomes mihomo proxy keys. They run
 * applyTLS through runTLS, call applyClientFingerprint, applyCertPin and applyCertificates
 * directly, and cover the forms an ECH config can take. Each case builds an outbound from JSON and
 * runs the converter through ConverterFixture into an empty yamlx::Map. It then compares the
 * encoded YAML, the warnings in the order they were emitted, and the error text. Expected YAML
 * strings fix key order as well as values, so changing the order in which keys are set makes cases
 * fail.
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

// Encodes the map for comparison. An empty map yields "" without calling the encoder, which is why
// cases that write nothing expect "". An encoding failure is recorded as a test failure with its
// text and also returns "".
std::string yaml(const yamlx::Map& m) {
  if (m.Len() == 0) return "";
  auto r = yamlx::EncodeToString(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// What one applyTLS run left behind; the cases compare it field by field.
struct Output {
  std::string yaml;
  std::vector<std::string> warnings;
  std::string error;  // the skip reason, empty when the layer was written
};

// applyTLS over the streamSettings object `stream` ("" for an outbound without one).
Output runTLS(const std::string& stream, const TLSTarget& t, Options opts = {}) {
  // An empty `stream` leaves out the streamSettings key entirely, so those cases cover an outbound
  // with no stream. Otherwise the object is spliced in as written and must be valid JSON.
  const std::string text = stream.empty()
                               ? std::string(R"({"protocol": "vless"})")
                               : R"({"protocol": "vless", "streamSettings": )" + stream + "}";
  const xray::Outbound ob = ParseOutbound(text);
  // The fixture owns the converter and collects its warnings, which Messages() returns in the
  // order they were emitted.
  ConverterFixture f(std::move(opts));
  yamlx::Map m;
  // The map starts empty, so the YAML shows only what applyTLS itself wrote.
  auto st = applyTLS(f.conv, m, ob.Stream(), t);
  // On failure the map is discarded, so skip cases expect "" whatever applyTLS wrote before it
  // stopped.
  if (!st) return {"", f.Messages(), st.error().Text()};
  return {yaml(m), f.Messages(), ""};
}

// The cases that use this target expect servername as the name key, REALITY to be rejected and ECH
// to be dropped with a warning.
constexpr TLSTarget kNoRealityNoECH{"servername", true, false, false};
// A REALITY public key: 32 bytes in URL-safe Base64 without padding, and the
// same bytes in the padded standard form.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Used as a REALITY password to show that the padded form comes out as the unpadded kKey.
const std::string kKeyPadded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Each case feeds one streamSettings object to one target and checks YAML, warnings and error
// together.
TEST(ApplyTLS, SecurityLayers) {
  struct Case {
    std::string name;
    TLSTarget target;
    std::string stream, want;
    std::vector<std::string> warnings = {};
    std::string error = {};
  };
  // The spaces around serverName expect trimming, and a single alpn string expects a one-item flow
  // list [h2]. The same record is reused to show it is ignored when security is not TLS.
  const std::string tlsRecord = R"("tlsSettings": {"serverName": " a.example ", "alpn": "h2"})";
  // The v2ray target writes tls and servername, while trojan writes sni only. tlsSettings wins
  // when both records exist. A missing fingerprint becomes chrome, but "unsafe" writes none. An
  // unknown security name is reported in lower case, and trojan without TLS is skipped. The long
  // case fixes key order and drops the blank alpn entry. It reads "yes" as insecure, trims
  // verifyPeerCertByName and joins certificate lines with a newline. It warns about minVersion and
  // curvePreferences, but not about maxVersion or disableSystemRoot.
  const std::vector<Case> cases = {
      {"v2ray tls, chrome by default", kV2RayTarget, R"({"security": "tls", )" + tlsRecord + "}",
       "tls: true\nservername: a.example\nalpn: [h2]\nclient-fingerprint: chrome\n"},
      {"trojan tls has sni and no tls key", kTrojanTarget,
       R"({"security": "tls", )" + tlsRecord + "}",
       "sni: a.example\nalpn: [h2]\nclient-fingerprint: chrome\n"},
      {"xtls reads xtlsSettings", kV2RayTarget,
       R"({"security": "xtls", "xtlsSettings": {"serverName": "x.example"}})",
       "tls: true\nservername: x.example\nclient-fingerprint: chrome\n"},
      {"tlsSettings wins over xtlsSettings", kV2RayTarget,
       R"({"security": "tls", "tlsSettings": {"serverName": "t"}, "xtlsSettings": {"serverName": "x"}})",
       "tls: true\nservername: t\nclient-fingerprint: chrome\n"},
      {"tls without a record", kV2RayTarget, R"({"security": "tls"})",
       "tls: true\nclient-fingerprint: chrome\n"},
      {"unsafe is Go's own hello", kV2RayTarget,
       R"({"security": "tls", "tlsSettings": {"fingerprint": "unsafe"}})", "tls: true\n"},
      {"v2ray plaintext ignores the record", kV2RayTarget,
       R"({"security": "none", )" + tlsRecord + "}", ""},
      {"v2ray without stream", kV2RayTarget, "", ""},
      {"trojan plaintext is skipped",
       kTrojanTarget,
       R"({"security": "auto"})",
       "",
       {},
       "the source has no TLS layer, but mihomo always uses TLS for this protocol"},
      {"trojan without stream",
       kTrojanTarget,
       "",
       "",
       {},
       "the source has no TLS layer, but mihomo always uses TLS for this protocol"},
      {"trojan plaintext with a record is still plaintext",
       kTrojanTarget,
       "{" + tlsRecord + "}",
       "",
       {},
       "the source has no TLS layer, but mihomo always uses TLS for this protocol"},
      {"unknown security",
       kV2RayTarget,
       R"({"security": "UTLS", )" + tlsRecord + "}",
       "",
       {},
       "unknown security \"utls\""},
      {"insecure and the other fields in order",
       kV2RayTarget,
       R"({"security": "tls", "tlsSettings": {
           "curvePreferences": ["X25519"], "minVersion": "1.3", "maxVersion": "1.3",
           "disableSystemRoot": true,
           "echConfigList": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
           "certificates": [{"certificate": ["C1", "C2"], "key": ["K"]}],
           "verifyPeerCertByName": " n.example ",
           "pinnedPeerCertSha256": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
           "fingerprint": "Chrome", "allowInsecure": "yes", "alpn": ["h2", " ", "http/1.1"],
           "serverName": "s"}})",
       "tls: true\nservername: s\nalpn: [h2, http/1.1]\nskip-cert-verify: true\n"
       "client-fingerprint: chrome\n"
       "fingerprint: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
       "name-cert-verify: n.example\ncertificate: \"C1\\nC2\"\nprivate-key: K\n"
       "ech-opts:\n  enable: true\n  config: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",
       {"tlsSettings.minVersion is not configurable per proxy in mihomo and was dropped",
        "tlsSettings.curvePreferences has no mihomo equivalent and was dropped"}},
      {"several names to verify keep the first",
       kV2RayTarget,
       R"({"security": "tls", "tlsSettings": {"verifyPeerCertByName": "a.example, ,b.example",
           "fingerprint": "firefox"}})",
       "tls: true\nclient-fingerprint: firefox\nname-cert-verify: a.example\n",
       {"tlsSettings.verifyPeerCertByName lists 2 names, but mihomo checks one; only "
        "\"a.example\" is accepted"}},
      {"ech on a target without ech",
       kNoRealityNoECH,
       R"({"security": "tls", "tlsSettings": {"echConfigList": "AAAA"}})",
       "tls: true\nclient-fingerprint: chrome\n",
       {"ECH is not supported by mihomo for this protocol and was dropped"}},
  };
  // Cases run with default Options, so only the stream and the target vary.
  for (const auto& tc : cases) {
    const Output got = runTLS(tc.stream, tc.target);
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
    EXPECT_EQ(got.error, tc.error) << tc.name;
  }
}

// The option forces skip-cert-verify even though the record does not ask for it.
TEST(ApplyTLS, SkipCertVerifyOption) {
  Options opts;
  opts.SkipCertVerify = true;
  // For plain TLS the key lands before client-fingerprint.
  EXPECT_EQ(runTLS(R"({"security": "tls", "tlsSettings": {}})", kV2RayTarget, opts).yaml,
            "tls: true\nskip-cert-verify: true\nclient-fingerprint: chrome\n");
  // For REALITY it lands after client-fingerprint and before reality-opts, so the two paths set it
  // at different points.
  EXPECT_EQ(
      runTLS(R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey + R"("}})",
             kV2RayTarget, opts)
          .yaml,
      "tls: true\nclient-fingerprint: chrome\nskip-cert-verify: true\n"
      "reality-opts:\n  public-key: " +
          kKey + "\n  support-x25519mlkem768: true\n");
}

// REALITY cases cover key and short-id checks, fingerprint rules, and which tlsSettings fields
// survive.
TEST(ApplyTLS, Reality) {
  struct Case {
    std::string name;
    TLSTarget target;
    std::string stream, want;
    std::vector<std::string> warnings = {};
    std::string error = {};
    // Sets Options.ClientFingerprint for the case; empty leaves the default in place.
    std::string optionFingerprint = {};
  };
  // Every successful case shares this start of reality-opts, and the key is always written
  // unpadded.
  const std::string opts = "reality-opts:\n  public-key: " + kKey + "\n";
  // Expected as the last reality-opts entry, after short-id, in every successful case.
  const std::string mlkem = "  support-x25519mlkem768: true\n";
  // The first case shows that serverNames and shortIds keep their first entry and that publicKey
  // is trimmed. It also shows that the tlsSettings serverName, pin and ECH list are ignored, while
  // its alpn is written after reality-opts. A short id of "01" is quoted so YAML keeps it a
  // string. A password stands in for publicKey. A missing security with realitySettings counts as
  // REALITY, and the standard Base64 alphabet is rewritten as the URL-safe one. Fingerprints that
  // cannot carry REALITY are errors, not warnings.
  const std::vector<Case> cases = {
      {"full settings in order", kV2RayTarget,
       R"({"security": "reality", "tlsSettings": {"alpn": ["h2"], "pinnedPeerCertSha256": "zz",
           "echConfigList": "AAAA", "serverName": "ignored"},
           "realitySettings": {"spiderX": "/x", "shortIds": ["ab", "cd"], "publicKey": " )" +
           kKey + R"( ", "fingerprint": "Firefox", "serverNames": ["r.example", "s.example"]}})",
       "tls: true\nservername: r.example\nclient-fingerprint: firefox\n" + opts +
           "  short-id: ab\n" + mlkem + "alpn: [h2]\n"},
      {"trojan writes sni", kTrojanTarget,
       R"({"security": "reality", "realitySettings": {"serverName": "r", "publicKey": ")" + kKey +
           R"(", "shortId": "01", "fingerprint": "safari"}})",
       "sni: r\nclient-fingerprint: safari\n" + opts + "  short-id: '01'\n" + mlkem},
      {"empty security with realitySettings", kV2RayTarget,
       R"({"realitySettings": {"publicKey": ")" + kKey + R"("}})",
       "tls: true\nclient-fingerprint: chrome\n" + opts + mlkem},
      {"password is the public key, padded form rewritten", kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"password": ")" + kKeyPadded +
           R"(", "fingerprint": "HelloChrome_120"}})",
       "tls: true\nclient-fingerprint: chrome120\n" + opts + mlkem},
      {"standard alphabet rewritten", kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/w"}})",
       "tls: true\nclient-fingerprint: chrome\nreality-opts:\n"
       "  public-key: '-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_w'\n" +
           mlkem},
      {"mldsa65Verify is dropped with a warning",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "mldsa65Verify": " x "}})",
       "tls: true\nclient-fingerprint: chrome\n" + opts + mlkem,
       {"realitySettings.mldsa65Verify (post-quantum certificate verification) is not supported "
        "by mihomo and was dropped"}},
      {"no public key",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"shortId": "ab"}})",
       "",
       {},
       "realitySettings has no publicKey"},
      {"template public key",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": "<PUBLIC_KEY_HERE>"}})",
       "",
       {},
       "realitySettings.publicKey \"<PUBLIC_KEY_HERE>\" is not a key of 32 bytes in Base64"},
      {"short key",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": "AAECAw"}})",
       "",
       {},
       "realitySettings.publicKey \"AAECAw\" is not a key of 32 bytes in Base64"},
      {"odd short id",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "shortId": "abc"}})",
       "",
       {},
       "realitySettings.shortId \"abc\" is not up to 8 bytes in hex"},
      {"long short id",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "shortId": "0123456789abcdef01"}})",
       "",
       {},
       "realitySettings.shortId \"0123456789abcdef01\" is not up to 8 bytes in hex"},
      {"short id not hex",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "shortId": "zz"}})",
       "",
       {},
       "realitySettings.shortId \"zz\" is not up to 8 bytes in hex"},
      {"Go's hello cannot carry REALITY",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "fingerprint": "golang"}})",
       "",
       {},
       "REALITY needs a uTLS fingerprint, not \"golang\""},
      {"a hello mihomo cannot send",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey +
           R"(", "fingerprint": "opera"}})",
       "",
       {},
       "mihomo cannot send the uTLS fingerprint \"opera\""},
      {"option fingerprint beats the default",
       kV2RayTarget,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey + R"("}})",
       "tls: true\nclient-fingerprint: ios\n" + opts + mlkem,
       {},
       "",
       "ios"},
      {"missing realitySettings",
       kV2RayTarget,
       R"({"security": "reality"})",
       "",
       {},
       "security is REALITY but realitySettings is missing"},
      {"target without reality",
       kNoRealityNoECH,
       R"({"security": "reality", "realitySettings": {"publicKey": ")" + kKey + R"("}})",
       "",
       {},
       "REALITY is not supported by mihomo for this protocol"},
  };
  // Options are rebuilt for each case, so one case's fingerprint cannot leak into the next.
  for (const auto& tc : cases) {
    Options o;
    o.ClientFingerprint = tc.optionFingerprint;
    const Output got = runTLS(tc.stream, tc.target, o);
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
    EXPECT_EQ(got.error, tc.error) << tc.name;
  }
}

// Checks applyClientFingerprint alone. The source value is trimmed and lower-cased. A blank one
// falls back to the option, written as given (e.g. "Firefox"), or else to chrome, and a non-blank
// source value beats the option ("qq" over firefox). Hello-prefixed names map to short ones such
// as firefox120 or android. Randomized variants become randomized with a warning, and hellogolang
// is dropped with a warning. "unsafe" writes nothing and no warning, even with an option set.
// Names mihomo cannot send are errors.
TEST(ClientFingerprint, Mapping) {
  struct Case {
    std::string in, option, want;
    std::vector<std::string> warnings = {};
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {" Chrome ", "", "chrome"},
      {"RANDOMIZED", "", "randomized"},
      {"360", "", "360"},
      {"safari16", "", "safari16"},
      {"", "", "chrome"},
      {" ", "Firefox", "Firefox"},
      {"qq", "firefox", "qq"},
      {"HelloFirefox_120", "", "firefox120"},
      {"hellochrome_auto", "", "chrome"},
      {"helloandroid_11_okhttp", "", "android"},
      {"RandomizedNoALPN",
       "",
       "randomized",
       {"uTLS fingerprint \"randomizednoalpn\" has no exact mihomo equivalent; used "
        "\"randomized\""}},
      {"randomizedalpn",
       "",
       "randomized",
       {"uTLS fingerprint \"randomizedalpn\" has no exact mihomo equivalent; used \"randomized\""}},
      {"HelloGolang",
       "",
       "",
       {"uTLS fingerprint \"hellogolang\" has no mihomo equivalent and was dropped"}},
      {"unsafe", "firefox", ""},
      {"hellofirefox_148",
       "",
       "",
       {},
       "mihomo cannot send the uTLS fingerprint \"hellofirefox_148\""},
      {"chrome_106", "", "", {}, "mihomo cannot send the uTLS fingerprint \"chrome_106\""},
  };
  for (const auto& tc : cases) {
    Options opts;
    opts.ClientFingerprint = tc.option;
    ConverterFixture f(opts);
    yamlx::Map m;
    auto st = applyClientFingerprint(f.conv, m, tc.in);
    // A successful status compares as the empty string.
    EXPECT_EQ(st ? "" : st.error().Text(), tc.error) << tc.in;
    const yamlx::Value* v = m.Get("client-fingerprint");
    // A missing key compares as "", so "nothing written" and an empty value look the same here.
    EXPECT_EQ(v ? *v->As<std::string>() : "", tc.want) << tc.in;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.in;
  }
}

// Checks applyCertPin. Base64 (padded or not, standard or URL-safe), upper-case hex with colons
// and plain hex all come out as lower-case hex of 32 bytes under the fingerprint key.
TEST(CertPin, Forms) {
  const std::string want = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // A second value, so the URL-safe and plain-hex cases differ from `want`.
  const std::string wantUrl = "c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7";
  struct Case {
    std::string name, pin, want;
    std::vector<std::string> warnings = {};
    std::string error = {};
  };
  // A blank pin writes nothing. A comma list keeps its first entry with a warning, and the
  // trailing comma is not counted, so two certificates are reported. One byte too few
  // (want.substr(2)) or too many fails, and one bad entry fails the whole list.
  const std::vector<Case> cases = {
      {"standard base64", " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= ", want},
      {"standard base64 without padding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", want},
      {"url-safe base64 without padding", "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc", wantUrl},
      {"hex with colons, upper case",
       "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:"
       "1E:1F",
       want},
      {"plain hex", wantUrl, wantUrl},
      {"empty", "  ", ""},
      {"a list keeps the first, which is stricter",
       wantUrl + " , " + want + ",",
       wantUrl,
       {"tlsSettings.pinnedPeerCertSha256 lists 2 certificates, but mihomo pins one; only the "
        "first is accepted"}},
      {"31 bytes of hex",
       want.substr(2),
       "",
       {},
       "could not decode the certificate pin \"" + want.substr(2) + "\" as a SHA-256 value"},
      {"base64 of 33 bytes",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",
       "",
       {},
       "could not decode the certificate pin \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\" as "
       "a SHA-256 value"},
      {"one bad entry in a list",
       want + ",not a pin",
       "",
       {},
       "could not decode the certificate pin \"not a pin\" as a SHA-256 value"},
  };
  for (const auto& tc : cases) {
    ConverterFixture f;
    yamlx::Map m;
    auto st = applyCertPin(f.conv, m, tc.pin);
    EXPECT_EQ(st ? "" : st.error().Text(), tc.error) << tc.name;
    const yamlx::Value* v = m.Get("fingerprint");
    EXPECT_EQ(v ? *v->As<std::string>() : "", tc.want) << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

// Checks applyCertificates on a certificates array. Usage is trimmed and lower-cased, and "verify"
// CAs and server-side usages are dropped with warnings. Null entries and an unknown usage are
// ignored without a warning. File references are reported with a trimmed path, and an unpaired
// certificate or key drops both. Later entries replace earlier values, so C2 pairs with K1.
TEST(Certificates, Usages) {
  const std::string pairDropped =
      "tlsSettings.certificates has a certificate without a private key or a key without a "
      "certificate; both were dropped";
  struct Case {
    std::string name, certificates, want;
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {"inline pair", R"([{"certificate": ["A", "B"], "key": "K"}])",
       "certificate: \"A\\nB\"\nprivate-key: K\n"},
      {"usage written in another case",
       R"([{"usage": " Verify ", "certificate": ["CA"]},
          {"usage": "", "certificate": ["C"], "key": ["K"]}])",
       "certificate: C\nprivate-key: K\n",
       {"tlsSettings.certificates with usage \"verify\" is a CA for checking the server, which "
        "mihomo cannot take per proxy; it was dropped"}},
      {"a CA alone",
       R"([{"usage": "verify", "certificate": ["CA"], "key": ["K"]}])",
       "",
       {"tlsSettings.certificates with usage \"verify\" is a CA for checking the server, which "
        "mihomo cannot take per proxy; it was dropped"}},
      {"file reference",
       R"([{"certificateFile": " /etc/c.pem ", "keyFile": "/etc/k.pem"}])",
       "",
       {"tlsSettings.certificates references the file \"/etc/c.pem\"; copy it next to the mihomo "
        "config and set \"certificate\" by hand"}},
      {"file reference with an inline key",
       R"([{"certificateFile": "c.pem", "key": ["K"]}])",
       "",
       {"tlsSettings.certificates references the file \"c.pem\"; copy it next to the mihomo config "
        "and set \"certificate\" by hand",
        pairDropped}},
      {"certificate alone", R"([{"certificate": ["C"]}])", "", {pairDropped}},
      {"server-side usages",
       R"([{"usage": "issue", "certificate": ["C"]},
          {"usage": "ENCIPHERMENT", "key": ["K"]}, null, {"usage": "other", "certificate": ["X"]}])",
       "",
       {"tlsSettings.certificates with usage \"issue\" is a server-side setting and was dropped",
        "tlsSettings.certificates with usage \"encipherment\" is a server-side setting and was "
        "dropped"}},
      {"later entries replace earlier ones, pair made across entries",
       R"([{"certificate": ["C1"], "key": ["K1"]}, {"certificate": ["C2"]}])",
       "certificate: C2\nprivate-key: K1\n"},
  };
  for (const auto& tc : cases) {
    // No protocol or security is needed, because only the TLS record is handed to
    // applyCertificates.
    const xray::Outbound ob = ParseOutbound(
        R"({"streamSettings": {"tlsSettings": {"certificates": )" + tc.certificates + "}}}");
    ConverterFixture f;
    yamlx::Map m;
    // Stops this test before the dereference below if the outbound has no stream.
    ASSERT_NE(ob.Stream(), nullptr) << tc.name;
    applyCertificates(f.conv, m, *ob.Stream()->TLS());
    EXPECT_EQ(yaml(m), tc.want) << tc.name;
    EXPECT_EQ(f.Messages(), tc.warnings) << tc.name;
  }
}

// Checks echConfigList. Standard padded Base64 is kept as written after trimming, and the other
// Base64 forms are re-encoded as padded standard. A URL writes only enable, with a warning. Text
// that does not decode is an error, and a blank value writes nothing.
TEST(ECH, ConfigForms) {
  struct Case {
    std::string name, list, want;
    std::vector<std::string> warnings = {};
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"standard padded kept as written",
       " +vv8/f7/AD4/+/8= ", "ech-opts:\n  enable: true\n  config: +vv8/f7/AD4/+/8=\n"},
      {"url-safe unpadded re-encoded", "-vv8_f7_AD4_-_8",
       "ech-opts:\n  enable: true\n  config: +vv8/f7/AD4/+/8=\n"},
      {"standard unpadded re-encoded", "AAECAw", "ech-opts:\n  enable: true\n  config: AAECAw==\n"},
      {"url",
       "https://dns.example/ech",
       "ech-opts:\n  enable: true\n",
       {"tlsSettings.echConfigList points at a URL; mihomo will look the ECH config up in DNS "
        "instead"}},
      {"undecodable", "not*base64", "", {}, "could not decode tlsSettings.echConfigList"},
      {"blank", "  ", ""},
  };
  for (const auto& tc : cases) {
    // The trojan target writes no tls key and "unsafe" keeps client-fingerprint out, so the output
    // holds only ech-opts.
    const Output got = runTLS(
        R"({"security": "tls", "tlsSettings": {"fingerprint": "unsafe", "echConfigList": ")" +
            tc.list + "\"}}",
        kTrojanTarget);
    EXPECT_EQ(got.yaml, tc.want) << tc.name;
    EXPECT_EQ(got.warnings, tc.warnings) << tc.name;
    EXPECT_EQ(got.error, tc.error) << tc.name;
  }
}

}  // namespace
}  // namespace ost::xrayconv::convert
