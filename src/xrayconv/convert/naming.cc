// Naming of proxies and groups: preferred name, tag or protocol-and-server,
// cleaned and made unique among every name handed out.
#include <array>

#include "base/utf8.h"
#include "xrayconv/convert/convert.h"

namespace ost::xrayconv::convert {
namespace {

// Byte cap on a cleaned name; the cut falls on a UTF-8 character boundary, so a result may end a
// few bytes short of it.
constexpr size_t kMaxNameBytes = 120;

// Matched case-insensitively by isGenericTag; a tag this vague does not name a proxy, so name()
// falls back to protocol, host and port.
constexpr std::array<std::string_view, 11> kGenericTags = {
    "proxy", "proxies", "out",      "outbound", "default", "direct",
    "block", "blocked", "agentout", "main",     "node"};

// Names the document adds itself or the core reserves; a proxy may not take one.
constexpr std::array<std::string_view, 8> kReservedNames = {
    "PROXY", "AUTO", "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};

bool isGenericTag(std::string_view tag) {
  const std::string l = ToLowerASCII(tag);
  for (std::string_view g : kGenericTags) {
    if (l == g) return true;
  }
  return false;
}

}  // namespace

// Trims, repairs invalid UTF-8 and drops C0 control bytes and DEL; bytes from 128 up stay, so
// multibyte characters survive. It then trims, cuts to kMaxNameBytes and trims again, and a name
// left empty becomes "proxy".
std::string CleanName(std::string_view name) {
  const std::string valid = utf8::Sanitize(TrimSpace(name));
  std::string kept;
  kept.reserve(valid.size());
  for (char c : valid) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) continue;
    kept.push_back(c);
  }
  std::string out(TrimSpace(kept));
  if (out.size() > kMaxNameBytes) {
    out = std::string(TrimSpace(utf8::TruncateAtBoundary(out, kMaxNameBytes)));
  }
  if (out.empty()) return "proxy";
  return out;
}

Converter::Converter(const Options& opts, Result& res) : opts_(opts), res_(res) {
  // Each reserved name starts as taken with counter 1, so a proxy that asks for DIRECT is handed
  // "DIRECT #2".
  for (std::string_view r : kReservedNames) used_.emplace(std::string(r), 1);
}

// used_ maps each name handed out to the last suffix number tried for it. Example: "A" three times
// gives "A", "A #2", "A #3"; had "A #2" been taken directly before, the second "A" skips to "A
// #3".
std::string Converter::makeUnique(const std::string& clean) {
  auto it = used_.find(clean);
  if (it == used_.end()) {
    used_.emplace(clean, 1);
    return clean;
  }
  int n = it->second;
  std::string candidate;
  do {
    ++n;
    candidate = clean + " #" + std::to_string(n);
  } while (used_.contains(candidate));
  used_[clean] = n;
  used_.emplace(candidate, 1);
  return candidate;
}

// The prefix is joined before cleaning, so it counts toward the byte cap.
std::string Converter::uniqueName(std::string_view raw) {
  return uniqueClean(opts_.NamePrefix + std::string(raw));
}

std::string Converter::uniqueClean(std::string_view name) { return makeUnique(CleanName(name)); }

// Preferred name, else a non-generic tag, else protocol-server:port; host "2001:db8::1" with vless
// and 443 gives "vless-[2001:db8::1]:443".
std::string Converter::name(std::string_view preferred, std::string_view tag,
                            std::string_view protocolWord, std::string_view host, int64_t port) {
  std::string candidate(TrimSpace(preferred));
  if (candidate.empty()) {
    std::string_view t = TrimSpace(tag);
    if (!t.empty() && !isGenericTag(t)) candidate = std::string(t);
  }
  if (candidate.empty()) {
    const std::string_view h = Unbracket(TrimSpace(host));
    std::string server =
        h.find(':') != std::string_view::npos ? "[" + std::string(h) + "]" : std::string(h);
    candidate = std::string(protocolWord) + "-" + server + ":" + std::to_string(port);
  }
  return uniqueName(candidate);
}

void Converter::addDiagnostic(std::string message, bool fatal) {
  res_.Diagnostics.push_back(Diagnostic{src_, std::move(message), fatal});
}

// A skip is a fatal diagnostic plus one on the Skipped count.
void Converter::skip(std::string message) {
  addDiagnostic(std::move(message), true);
  ++res_.Skipped;
}

std::string Diagnostic::String() const {
  return Sprintf("%s: %s: %s", Fatal ? "skipped" : "warning", Source, Message);
}

}  // namespace ost::xrayconv::convert
