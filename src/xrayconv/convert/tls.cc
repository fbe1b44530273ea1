// The security layer of an outbound: TLS, REALITY, ECH, fingerprints, pins and
// certificates written as a mihomo proxy's TLS keys.
#include <array>
#include <optional>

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

// applyClientFingerprint; returns true when it wrote `client-fingerprint`.
bool writeClientFingerprint(Converter& c, yamlx::Map& m, std::string_view fingerprint) {
  const std::string fp = ToLowerASCII(TrimSpace(fingerprint));
  if (fp.empty()) {
    if (c.opts().ClientFingerprint.empty()) return false;
    m.Set("client-fingerprint", c.opts().ClientFingerprint);
    return true;
  }
  if (isAcceptedFingerprint(fp)) {
    m.Set("client-fingerprint", fp);
    return true;
  }
  if (fp == "randomizedalpn" || fp == "randomizednoalpn") {
    m.Set("client-fingerprint", "randomized");
    c.warn("uTLS fingerprint %q has no exact mihomo equivalent; used \"randomized\"", fp);
    return true;
  }
  if (fp == "golang" || fp == "unsafe" || fp == "hellogolang") {
    c.warn("uTLS fingerprint %q has no mihomo equivalent and was dropped", fp);
  } else {
    c.warn("unknown uTLS fingerprint %q was dropped", fp);
  }
  return false;
}

void applyECH(Converter& c, yamlx::Map& m, const xray::TLSConfig& tls, const TLSTarget& t) {
  const std::string_view list = TrimSpace(tls.ECHConfigList);
  if (list.empty()) return;
  if (!t.supportsECH) {
    c.warn("ECH is not supported by mihomo for this protocol and was dropped");
    return;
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
    c.warn("could not decode tlsSettings.echConfigList; only ECH itself was enabled");
  }
  m.Set("ech-opts", std::move(opts));
}

void applyReality(Converter& c, yamlx::Map& m, const xray::StreamSettings& s, const TLSTarget& t) {
  if (!s.RealitySettings) {
    c.warn("security is REALITY but realitySettings is missing");
    return;
  }
  if (!t.supportsReality) return;
  const xray::RealityConfig& r = *s.RealitySettings;
  m.SetStr(t.sniKey, r.SNI());
  // mihomo refuses a REALITY node without a fingerprint; Xray uses chrome then.
  if (!writeClientFingerprint(c, m, r.Fingerprint)) {
    m.Set("client-fingerprint", kRealityDefaultFingerprint);
  }
  m.SetBoolTrue("skip-cert-verify", c.opts().SkipCertVerify);
  yamlx::Map opts = realityOpts(r);
  if (opts.Len() > 0) m.Set("reality-opts", std::move(opts));
  if (r.PublicKeyValue().empty()) {
    c.warn("realitySettings has no publicKey; mihomo will refuse the node");
  }
  if (!TrimSpace(r.Mldsa65Verify).empty()) {
    c.warn(
        "realitySettings.mldsa65Verify (post-quantum certificate verification) is not "
        "supported by mihomo and was dropped");
  }
  if (const xray::TLSConfig* tls = s.TLS()) {
    yamlx::FlowSeq alpn = flowOfNonEmpty(tls->ALPN);
    if (!alpn.items.empty()) m.Set("alpn", std::move(alpn));
  }
}

}  // namespace

bool isAcceptedFingerprint(std::string_view fingerprint) {
  for (std::string_view f : kAcceptedFingerprints) {
    if (f == fingerprint) return true;
  }
  return false;
}

yamlx::Map realityOpts(const xray::RealityConfig& r) {
  yamlx::Map opts;
  opts.SetStr("public-key", r.PublicKeyValue());
  opts.SetStr("short-id", r.ShortIDValue());
  return opts;
}

void applyTLS(Converter& c, yamlx::Map& m, const xray::StreamSettings* s, const TLSTarget& t) {
  const std::string security = xray::SecurityName(s);
  const xray::TLSConfig* tls = s != nullptr ? s->TLS() : nullptr;
  if (security == "tls") {
    m.SetBoolTrue("tls", t.explicitTLS);
  } else if (security == "none") {
    // With an explicit tls key the proxy is plaintext; Trojan is TLS anyway and
    // still takes whatever TLS record the source has.
    if (t.explicitTLS) return;
    if (tls == nullptr)
      c.warn("the source has no TLS layer, but mihomo always uses TLS for this protocol");
  } else if (security == "reality") {
    m.SetBoolTrue("tls", t.explicitTLS);
    if (!t.supportsReality)
      c.warn("REALITY is not supported by mihomo for this protocol and was dropped");
    applyReality(c, m, *s, t);
    return;
  } else {
    c.warn("unknown security %q was treated as plaintext", security);
    return;
  }
  if (tls == nullptr) return;

  m.SetStr(t.sniKey, TrimSpace(tls->ServerName));
  yamlx::FlowSeq alpn = flowOfNonEmpty(tls->ALPN);
  if (!alpn.items.empty()) m.Set("alpn", std::move(alpn));
  m.SetBoolTrue("skip-cert-verify", tls->AllowInsecure || c.opts().SkipCertVerify);
  applyClientFingerprint(c, m, tls->Fingerprint);
  applyCertPin(c, m, tls->PinnedPeerCertSha256);
  m.SetStr("name-cert-verify", TrimSpace(tls->VerifyPeerCertByName));
  applyCertificates(c, m, *tls);
  applyECH(c, m, *tls, t);
  if (!TrimSpace(tls->MinVersion).empty()) {
    c.warn("tlsSettings.minVersion is not configurable per proxy in mihomo and was dropped");
  }
  if (!tls->CurvePreferences.empty()) {
    c.warn("tlsSettings.curvePreferences has no mihomo equivalent and was dropped");
  }
}

void applyClientFingerprint(Converter& c, yamlx::Map& m, std::string_view fingerprint) {
  writeClientFingerprint(c, m, fingerprint);
}

void applyCertPin(Converter& c, yamlx::Map& m, std::string_view pin) {
  const std::string_view p = TrimSpace(pin);
  if (p.empty()) return;
  if (auto raw = DecodeBase64Any(p); raw && raw->size() == 32) {
    m.Set("fingerprint", EncodeHex(*raw));
    return;
  }
  std::string hex;
  for (char ch : p) {
    if (ch != ':') hex.push_back(ch);
  }
  if (auto raw = DecodeHex(hex); raw && raw->size() == 32) {
    m.Set("fingerprint", ToLowerASCII(hex));
    return;
  }
  c.warn("could not decode tlsSettings.pinnedPeerCertSha256 as a SHA-256 value; it was dropped");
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
