// GitHub specifics of the downloader: the published SHA-256 digests of release
// assets, the host check of the transfer limiter, and the removal of signed
// download addresses from error texts.
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "downloads/downloader.h"
#include "downloads/internal.h"
#include "net/url.h"

namespace ost::downloads {
namespace {

using internal::AsciiLower;
using internal::TrimSpace;

// Longer sanitized texts are cut at a UTF-8 boundary, and "..." is appended.
constexpr size_t kMaxErrorText = 360;
// A 16 MiB cap on the release JSON read from the API.
constexpr int64_t kMaxReleaseJSON = 16 << 20;

// Keyed per release, so one API answer serves every asset of that release.
struct DigestCache {
  std::mutex mu;
  // "<api host>/<owner>/<repo>/<tag>" → asset name → digest.
  std::map<std::string, std::map<std::string, std::string>> entries;
};

DigestCache& digestCache() {
  // The object is created on first use and never destroyed, so it stays usable during static
  // destruction at exit.
  static auto* cache = new DigestCache();  // process-wide, never freed
  return *cache;
}

// True iff `s` could be parsed as a URL by Go: no control bytes, every "%"
// starts a valid escape.
bool validEscapes(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes are rejected before unescaping is even tried.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return static_cast<bool>(net::PathUnescape(s));
}

bool isSpace(char c) {
  // The C-locale white-space set, checked without any locale lookup.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Rewrites every "https://" address (up to white space or a double quote)
// through `fn`, which returns the replacement or nullopt to keep it.
template <class Fn>
std::string rewriteAddresses(const std::string& text, Fn fn) {
  static constexpr std::string_view kScheme = "https://";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(kScheme, pos);
    if (at == std::string::npos) break;
    size_t end = at + kScheme.size();
    while (end < text.size() && !isSpace(text[end]) && text[end] != '"') ++end;
    const std::string_view addr(text.data() + at, end - at);
    const std::string_view rest = addr.substr(kScheme.size());
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // Copies the untouched text between the previous address and this one.
    out.append(text, pos, at - pos);
    if (std::optional<std::string> repl = fn(addr, AsciiLower(host))) {
      out.append(*repl);
    } else {
      out.append(addr);
    }
    // Scanning resumes after the original address, so replacement text is never scanned again.
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool isSignedParam(std::string_view name) {
  // An exact, case-sensitive match against this fixed list of names.
  for (std::string_view p :
       {"sp", "sv", "se", "sr", "sig", "skoid", "sktid", "skt", "ske", "sks", "skv"}) {
    if (name == p) return true;
  }
  return false;
}

// Works on the whole text, not only on addresses. A "?" or "&" that starts a listed name with a
// non-blank value is removed together with everything up to the next white space. For example,
// "x?sig=abc&k=1 tail" becomes "x tail", which also loses the unlisted k.
std::string dropSignedParams(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '?' || c == '&') {
      const size_t eq = text.find('=', i + 1);
      if (eq != std::string::npos && eq + 1 < text.size() && !isSpace(text[eq + 1]) &&
          isSignedParam(std::string_view(text).substr(i + 1, eq - i - 1))) {
        size_t end = eq + 1;
        while (end < text.size() && !isSpace(text[end])) ++end;
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

bool Downloader::isGitHubHost(std::string_view url) const {
  // URLHostPort already lower-cases the host, so only the configured names need lowering.
  const std::string host = internal::URLHostPort(url);
  if (host.empty()) return false;
  const std::string web = AsciiLower(config_.GitHub.Web);
  const std::string uc = AsciiLower(config_.GitHub.UserContentDomain);
  // A substring match: a configured domain d matches any host containing d, including its
  // subdomains and host:port forms. Empty settings never match.
  return (!web.empty() && host.find(web) != std::string::npos) ||
         (!uc.empty() && host.find(uc) != std::string::npos);
}

Status Downloader::SanitizeDownloadError(const Status& err) const {
  // Success and cancellation pass through unchanged. Every other error goes through three passes
  // and a length cap.
  if (err) return err;
  if (err.error().Is(kErrCanceled)) return err;
  std::string text = err.error().Text();
  const GitHubHosts& gh = config_.GitHub;

  text = rewriteAddresses(
      text, [&](std::string_view, const std::string& host) -> std::optional<std::string> {
        // Asset-storage hosts must equal the address host exactly after lowering. The whole
        // address is then replaced by a fixed phrase, query and all.
        for (const std::string& h : gh.AssetStorage) {
          if (!h.empty() && host == AsciiLower(h)) return "адрес загрузки ассета GitHub Release";
        }
        return std::nullopt;
      });
  const std::string web = AsciiLower(gh.Web);
  text = rewriteAddresses(
      text, [&](std::string_view addr, const std::string& host) -> std::optional<std::string> {
        // Only release-download addresses on exactly the web host are trimmed. Other addresses
        // there stay as they are.
        if (web.empty() || host != web) return std::nullopt;
        const size_t q = addr.find('?');
        const size_t frag = addr.find('#');
        const std::string_view path = addr.substr(0, std::min(q, frag));
        if (path.find("/releases/download/") == std::string_view::npos) return std::nullopt;
        // An address with control bytes or broken escapes is replaced by a fixed phrase instead of
        // being trimmed.
        if (!validEscapes(addr)) return std::string("адрес загрузки GitHub Release");
        // With no query, or with "#" before "?" so that the "?" belongs to the fragment, the
        // address is kept as it stands.
        if (q == std::string_view::npos || (frag != std::string_view::npos && frag < q)) {
          return std::string(addr);
        }
        // The query is dropped and the fragment is kept, so ".../file?token=x#f" becomes
        // ".../file#f".
        std::string out(addr.substr(0, q));
        if (frag != std::string_view::npos) out.append(addr.substr(frag));
        return out;
      });
  // The final pass removes signed parameters wherever they remain, including in addresses on hosts
  // the passes above skipped.
  text = dropSignedParams(text);
  if (text.size() > kMaxErrorText) {
    text = std::string(utf8::TruncateAtBoundary(text, kMaxErrorText)) + "...";
  }
  return Error(std::move(text));
}

Result<std::map<std::string, std::string>> Downloader::fetchReleaseDigests(
    const Context& ctx, const net::Client& client, const std::string& owner,
    const std::string& repo, const std::string& tag, std::string_view userAgent) {
  const GitHubHosts& gh = config_.GitHub;
  // "latest" uses the latest-release endpoint. Any other tag is path-escaped into the tags
  // endpoint.
  std::string path =
      tag == "latest" ? Sprintf("/repos/%s/%s/releases/latest", owner, repo)
                      : Sprintf("/repos/%s/%s/releases/tags/%s", owner, repo, net::PathEscape(tag));
  const std::string url = gh.APIScheme + "://" + gh.API + path;
  net::Request req{.URL = url,
                   .Header = {{"User-Agent", userAgent.empty() ? std::string("Ostrelune/1.0")
                                                               : std::string(userAgent)},
                              {"Accept", "application/vnd.github+json"}},
                   .MaxBodyBytes = kMaxReleaseJSON};
  Result<net::Response> resp = client.Do(ctx, std::move(req));
  // Transport failures, including a body over kMaxReleaseJSON, are returned as the client reported
  // them.
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return Errorf("GitHub API вернул HTTP %d", resp->StatusCode);
  Result<json::Json> doc = json::Parse(resp->Body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("GitHub API: ответ не является объектом JSON");
  std::map<std::string, std::string> out;
  auto assets = doc->find("assets");
  // Missing or null "assets" yields an empty map rather than an error, and callers then report the
  // asset as having no digest.
  if (assets == doc->end() || assets->is_null()) return out;
  if (!assets->is_array()) return Error("GitHub API: поле \"assets\" не является массивом");
  for (const json::Json& a : *assets) {
    if (!a.is_object()) continue;
    auto name = a.find("name");
    auto digest = a.find("digest");
    if (name == a.end() || !name->is_string() || digest == a.end() || !digest->is_string()) {
      continue;
    }
    // The digest is trimmed and lower-cased, and its "sha256:" prefix is dropped. Only
    // 64-character values are kept, without a hex check. A duplicate asset name keeps the later
    // entry.
    std::string d = AsciiLower(TrimSpace(digest->get<std::string>()));
    if (d.starts_with("sha256:")) d.erase(0, 7);
    if (d.size() == 64) out[name->get<std::string>()] = d;
  }
  return out;
}

Result<std::string> Downloader::ResolveGitHubAssetSHA256(const Context& ctx,
                                                         const net::Client& client,
                                                         std::string_view assetURL,
                                                         std::string_view userAgent) {
  std::string_view s = TrimSpace(assetURL);
  const std::string prefix = "https://" + config_.GitHub.Web + "/";
  if (const size_t at = s.find(prefix); at != std::string_view::npos) s = s.substr(at);
  const std::string original(s);
  auto notAsset = [&] { return Errorf("не является URL ассета GitHub release: %s", original); };
  if (!s.starts_with(prefix)) return notAsset();
  s.remove_prefix(prefix.size());
  // owner / repo / "releases" / "download" / tag / file
  std::string_view seg[5];
  for (std::string_view& part : seg) {
    const size_t slash = s.find('/');
    // A missing slash or an empty segment, as from "//", rejects the address.
    if (slash == std::string_view::npos || slash == 0) return notAsset();
    part = s.substr(0, slash);
    s.remove_prefix(slash + 1);
  }
  if (seg[2] != "releases" || seg[3] != "download") return notAsset();
  // The file part ends at "?" or "#" and may still contain slashes. Only its last element names
  // the asset.
  const std::string_view file = s.substr(0, s.find_first_of("?#"));
  if (file.empty()) return notAsset();
  // The last element of the file part (path.Base).
  std::string_view base = file;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (const size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base = base.substr(slash + 1);
  }
  Result<std::string> name = net::PathUnescape(base);
  if (!name) return name.error();

  const std::string owner(seg[0]), repo(seg[1]), tag(seg[4]);
  // The API host is part of the key, so different configured API hosts never share entries.
  const std::string key = config_.GitHub.API + "/" + owner + "/" + repo + "/" + tag;
  DigestCache& cache = digestCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      // An empty cached digest counts as a miss.
      if (auto d = it->second.find(*name); d != it->second.end() && !d->second.empty()) {
        return d->second;
      }
    }
  }
  Result<std::map<std::string, std::string>> digests =
      fetchReleaseDigests(ctx, client, owner, repo, tag, userAgent);
  if (!digests) return digests.error();
  std::string found;
  if (auto d = digests->find(*name); d != digests->end()) found = d->second;
  {
    std::lock_guard lock(cache.mu);
    // The whole release map is stored even when this asset is missing from it, so lookups of other
    // assets in the release skip the request. A missing asset is refetched on each call.
    cache.entries[key] = std::move(*digests);
  }
  if (found.empty()) {
    return Errorf("для ассета GitHub release %s не предоставлен digest, проверка SHA256 невозможна",
                  *name);
  }
  return found;
}

}  // namespace ost::downloads
