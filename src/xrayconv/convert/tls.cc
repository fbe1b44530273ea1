// The security layer of an outbound: TLS, REALITY, ECH, fingerprints, pins and
// certificates written as a mihomo proxy's TLS keys.
#include <array>
#include <optional>
#include <vector>

#include "xrayconv/convert/outbound.h"
#include "xrayconv/convert/transport_internal.h"

namespace ost::xrayconv::convert {
namespace {

constexpr std::array<std::string_view, 13> kAcceptedFingerprints = {
    "chrome", "firefox", "safari",     "ios",       "android",    "edge",    "360",
    "qq",     "random",  "randomized", "chrome120", "firefox120", "safari16"};

yamlx::FlowSeq flowOfNonEmpty(const xray::StringList& items) {
  yamlx::FlowSeq out;
  for (const auto& item : items) {
    std::string_view t = TrimSpace(item);
    if (!t.empty()) out.items.emplace_back(t);
  }
  return out;
}

// Xray's names of the uTLS hellos that mihomo sends under a name of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kFingerprintAliases = {{
    {"hellochrome_auto", "chrome"},
    {"hellofirefox_auto", "firefox"},
    {"hellosafari_auto", "safari"},
    {"helloios_auto", "ios"},
    {"helloandroid_11_okhttp", "android"},
    {"helloedge_auto", "edge"},
    {"hello360_auto", "360"},
    {"helloqq_auto", "qq"},
    {"hellorandomized", "randomized"},
    {"hellochrome_120", "chrome120"},
    {"hellofirefox_120", "firefox120"},
    {"hellosafari_16_0", "safari16"},
    {"hellochrome_100_psk", "chrome_psk"},
    {"hellochrome_106_shuffle", "chrome_psk_shuffle"},
    {"hellochrome_114_padding_psk_shuf", "chrome_padding_psk_shuffle"},
    {"hellochrome_115_pq", "chrome_pq"},
    {"hellochrome_115_pq_psk", "chrome_pq_psk"},
}};

// URL-safe Base64 without padding, the form mihomo reads a REALITY key in.
std::string rawURLBase64(std::string_view bytes) {
  std::string out = EncodeBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

bool isHex(std::string_view s) {
  for (char ch : s) {
    if (HexDigitValue(ch) < 0) return false;
  }
  return true;
}

// The pin texts of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = list.find(',');
    if (std::string_view item = TrimSpace(list.substr(0, comma)); !item.empty()) {
      out.push_back(item);
    }
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// A SHA-256 pin as 64 lower-case hex digits: hex with or without colons, or
// Base64 in any of Go's four encodings; nullopt when it is neither.
std::optional<std::string> decodePin(std::string_view p) {
  if (auto raw = DecodeBase64Any(p); raw && raw->size() == 32) return EncodeHex(*raw);
  std::string hex;
  for (char ch : p) {
    if (ch != ':') hex.push_back(ch);
  }
  if (auto raw = DecodeHex(hex); raw && raw->size() == 32) return ToLowerASCII(hex);
  return std::nullopt;
}

ost::Status applyECH(Converter& c, yamlx::Map& m, const xray::TLSConfig& tls, const TLSTarget& t) {
  const std::string_view list = TrimSpace(tls.ECHConfigList);
  if (list.empty()) return {};
  if (!t.supportsECH) {
    c.warn("ECH is not supported by mihomo for this protocol and was dropped");
    return {};
  }
  yamlx::Map opts;
  opts.Set("enable", true);
  if (list.starts_with("http://") || list.starts_with("https://")) {
    c.warn(
        "tlsSettings.echConfigList points at a URL; mihomo will look the ECH config up in DNS "
        "instead");
  } else if (DecodeBase64(list)) {
    opts.Set("config", list);
  } else if (auto raw = DecodeBase64Any(list)) {
    // mihomo reads only the standard padded form.
    opts.Set("config", EncodeBase64(*raw));
  } else {
    // Xray cannot use it either; a node without its ECH config would reveal
    // the real server name.
    return Error("could not decode tlsSettings.echConfigList");
  }
  m.Set("ech-opts", std::move(opts));
  return {};
}

ost::Status applyReality(Converter& c, yamlx::Map& m, const xray::StreamSettings& s,
                         const TLSTarget& t) {
  if (!s.RealitySettings) return Error("security is REALITY but realitySettings is missing");
  const xray::RealityConfig& r = *s.RealitySettings;
  auto opts = realityOpts(r);
  if (!opts) return opts.error();
  m.SetStr(t.sniKey, r.SNI());
  auto fp = clientFingerprint(c, r.Fingerprint, true);
  if (!fp) return fp.error();
  m.Set("client-fingerprint", *fp);
  m.SetBoolTrue("skip-cert-verify", c.opts().SkipCertVerify);
  m.Set("reality-opts", std::move(*opts));
  if (!TrimSpace(r.Mldsa65Verify).empty()) {
    c.warn(
        "realitySettings.mldsa65Verify (post-quantum certificate verification) is not "
        "supported by mihomo and was dropped");
  }
  if (const xray::TLSConfig* tls = s.TLS()) {
    yamlx::FlowSeq alpn = flowOfNonEmpty(tls->ALPN);
    if (!alpn.items.empty()) m.Set("alpn", std::move(alpn));
  }
  return {};
}

}  // namespace

bool isAcceptedFingerprint(std::string_view fingerprint) {
  for (std::string_view f : kAcceptedFingerprints) {
    if (f == fingerprint) return true;
  }
  return false;
}

ost::Result<std::string> clientFingerprint(Converter& c, std::string_view fingerprint,
                                           bool reality) {
  const std::string fp = ToLowerASCII(TrimSpace(fingerprint));
  if (fp.empty()) {
    // Xray sends a Chrome hello when the source names none.
    return c.opts().ClientFingerprint.empty() ? std::string(kDefaultFingerprint)
                                              : c.opts().ClientFingerprint;
  }
  if (isAcceptedFingerprint(fp)) return fp;
  for (const auto& [xrayName, mihomoName] : kFingerprintAliases) {
    if (fp == xrayName) return std::string(mihomoName);
  }
  if (fp == "randomizedalpn" || fp == "randomizednoalpn") {
    c.warn("uTLS fingerprint %q has no exact mihomo equivalent; used \"randomized\"", fp);
    return std::string("randomized");
  }
  if (reality && (fp == "unsafe" || fp == "hellogolang" || fp == "golang")) {
    return Errorf("REALITY needs a uTLS fingerprint, not %q", fp);
  }
  // Go's own hello, which mihomo sends without a fingerprint.
  if (fp == "unsafe") return std::string();
  if (fp == "golang" || fp == "hellogolang") {
    c.warn("uTLS fingerprint %q has no mihomo equivalent and was dropped", fp);
    return std::string();
  }
  return Errorf("mihomo cannot send the uTLS fingerprint %q", fp);
}

ost::Result<yamlx::Map> realityOpts(const xray::RealityConfig& r) {
  const std::string key = r.PublicKeyValue();
  if (key.empty()) return Error("realitySettings has no publicKey");
  auto raw = DecodeBase64Any(key);
  if (!raw || raw->size() != 32) {
    return Errorf("realitySettings.publicKey %q is not a key of 32 bytes in Base64", key);
  }
  const std::string shortID = r.ShortIDValue();
  if (shortID.size() % 2 != 0 || shortID.size() > 16 || !isHex(shortID)) {
    return Errorf("realitySettings.shortId %q is not up to 8 bytes in hex", shortID);
  }
  yamlx::Map opts;
  opts.Set("public-key", rawURLBase64(*raw));
  opts.SetStr("short-id", shortID);
  // Xray sends the fingerprint's hello as it is, ML-KEM key share included;
  // mihomo strips that share from REALITY hellos unless told otherwise, and
  // current Xray servers refuse a hello without it.
  opts.Set("support-x25519mlkem768", true);
  return opts;
}

ost::Status applyTLS(Converter& c, yamlx::Map& m, const xray::StreamSettings* s,
                     const TLSTarget& t) {
  const std::string security = xray::SecurityName(s);
  const xray::TLSConfig* tls = s != nullptr ? s->TLS() : nullptr;
  if (security == "tls") {
    m.SetBoolTrue("tls", t.explicitTLS);
  } else if (security == "none") {
    // mihomo's Trojan always speaks TLS and cannot reach a plaintext server.
    if (t.explicitTLS) return {};
    return Error("the source has no TLS layer, but mihomo always uses TLS for this protocol");
  } else if (security == "reality") {
    if (!t.supportsReality) {
      return Error("REALITY is not supported by mihomo for this protocol");
    }
    m.SetBoolTrue("tls", t.explicitTLS);
    return applyReality(c, m, *s, t);
  } else {
    return Errorf("unknown security %q", security);
  }
  if (tls == nullptr) {
    auto fp = clientFingerprint(c, "", false);
    if (!fp) return fp.error();
    m.SetStr("client-fingerprint", *fp);
    return {};
  }

  m.SetStr(t.sniKey, TrimSpace(tls->ServerName));
  yamlx::FlowSeq alpn = flowOfNonEmpty(tls->ALPN);
  if (!alpn.items.empty()) m.Set("alpn", std::move(alpn));
  m.SetBoolTrue("skip-cert-verify", tls->AllowInsecure || c.opts().SkipCertVerify);
  if (auto st = applyClientFingerprint(c, m, tls->Fingerprint); !st) return st;
  if (auto st = applyCertPin(c, m, tls->PinnedPeerCertSha256); !st) return st;
  if (const auto names = listItems(tls->VerifyPeerCertByName); !names.empty()) {
    m.Set("name-cert-verify", names.front());
    if (names.size() > 1) {
      c.warn(
          "tlsSettings.verifyPeerCertByName lists %d names, but mihomo checks one; only %q is "
          "accepted",
          names.size(), names.front());
    }
  }
  applyCertificates(c, m, *tls);
  if (auto st = applyECH(c, m, *tls, t); !st) return st;
  if (!TrimSpace(tls->MinVersion).empty()) {
    c.warn("tlsSettings.minVersion is not configurable per proxy in mihomo and was dropped");
  }
  if (!tls->CurvePreferences.empty()) {
    c.warn("tlsSettings.curvePreferences has no mihomo equivalent and was dropped");
  }
  return {};
}

ost::Status applyClientFingerprint(Converter& c, yamlx::Map& m, std::string_view fingerprint) {
  auto fp = clientFingerprint(c, fingerprint, false);
  if (!fp) return fp.error();
  m.SetStr("client-fingerprint", *fp);
  return {};
}

ost::Status applyCertPin(Converter& c, yamlx::Map& m, std::string_view pins) {
  const auto items = listItems(pins);
  if (items.empty()) return {};
  std::vector<std::string> decoded;
  for (std::string_view p : items) {
    auto pin = decodePin(p);
    if (!pin) return Errorf("could not decode the certificate pin %q as a SHA-256 value", p);
    decoded.push_back(std::move(*pin));
  }
  // mihomo pins one certificate; keeping the first accepts a subset of what
  // the source accepts, so the check is never weaker.
  m.Set("fingerprint", decoded.front());
  if (decoded.size() > 1) {
    c.warn(
        "tlsSettings.pinnedPeerCertSha256 lists %d certificates, but mihomo pins one; only the "
        "first is accepted",
        decoded.size());
  }
  return {};
}

void applyCertificates(Converter& c, yamlx::Map& m, const xray::TLSConfig& tls) {
  std::string cert;
  std::string key;
  for (const auto& entry : tls.Certificates) {
    if (!entry) continue;
    const std::string usage = ToLowerASCII(TrimSpace(entry->Usage));
    if (usage == "verify") {
      // A CA for checking the server; mihomo's certificate is the client's own.
      c.warn(
          "tlsSettings.certificates with usage \"verify\" is a CA for checking the server, "
          "which mihomo cannot take per proxy; it was dropped");
    } else if (usage.empty()) {
      if (std::string pem = entry->PEM(); !pem.empty()) {
        cert = std::move(pem);
      } else if (std::string_view file = TrimSpace(entry->CertificateFile); !file.empty()) {
        c.warn(
            "tlsSettings.certificates references the file %q; copy it next to the mihomo "
            "config and set \"certificate\" by hand",
            file);
      }
      if (std::string pem = entry->KeyPEM(); !pem.empty()) key = std::move(pem);
    } else if (usage == "issue" || usage == "encipherment") {
      c.warn("tlsSettings.certificates with usage %q is a server-side setting and was dropped",
             usage);
    }
  }
  if (cert.empty() && key.empty()) return;
  // A client certificate is only usable with its key, and the other way round.
  if (cert.empty() || key.empty()) {
    c.warn(
        "tlsSettings.certificates has a certificate without a private key or a key without a "
        "certificate; both were dropped");
    return;
  }
  m.Set("certificate", std::move(cert));
  m.Set("private-key", std::move(key));
}

}  // namespace ost::xrayconv::convert
