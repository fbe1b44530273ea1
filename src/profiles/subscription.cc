/*
 * Fetches a subscription profile and records it in the profile index. Helpers turn the server's
 * response headers (traffic and expiry, a name, fallback mirrors, a web page) into bounded values
 * and build the URL list and the per-URL headers handed to the downloader. DownloadSub picks a new
 * ID or sanitises the given one, keeps the previous origin in memory, and has the downloader write
 * the origin atomically after the optional Xray conversion (transform) and the checks (validate).
 * Under the rule storage lock it then copies the origin to the working file and makes sure an
 * overlay exists, and finally updates the index entry. A failure after the download puts back the
 * previous origin, and a new subscription whose entry cannot be saved has its files removed.
 */
#include "profiles/subscription.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "foundation/files.h"
#include "net/url.h"
#include "profiles/validate.h"
#include "xrayconv/xrayconv.h"

namespace ost::profiles {
namespace {

// Same 50 MiB bound as an imported file.
constexpr int64_t kMaxSubscriptionBytes = 52428800;

// Header text as stored: valid UTF-8, cut on a character boundary.
std::string Bounded(std::string_view s, size_t maxBytes) {
  // Sanitising first means the cut works on valid UTF-8 and can find a character boundary.
  const std::string clean = utf8::Sanitize(s);
  return std::string(utf8::TruncateAtBoundary(clean, maxBytes));
}

// Decimal with an optional sign; empty, sign-only or any non-digit gives 0, out-of-range values
// clamp, e.g. "99999999999999999999" gives INT64_MAX and "12a" gives 0.
int64_t ParseInt64Saturating(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return 0;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;  // unparsable as a whole
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // True when v * 10 + d would pass the uint64 maximum; v then stays at the maximum while the
    // remaining characters are still checked for non-digits.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
      v = std::numeric_limits<uint64_t>::max();
    } else if (!overflow) {
      v = v * 10 + d;
    }
  }
  const auto maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (overflow || v > maxPos + 1) return std::numeric_limits<int64_t>::min();
    // 2^63 cannot be negated as an int64, so exactly that value is mapped to INT64_MIN directly.
    return v == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (overflow || v > maxPos) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// The user info of a URL ("user:password" before "@"), as written; empty when none.
std::string UserInfoOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const std::string_view rest = url.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? "" : std::string(authority.substr(0, at));
}

// The `filename` parameter of a Content-Disposition value; `filename*`
// (charset'lang'percent-encoded) wins when it decodes.
std::string DispositionFilename(std::string_view value) {
  // Parsing starts after the first ';', skipping the disposition type; each parameter is key=value
  // with the key lower-cased, so "FileName" matches.
  std::string plain, extended;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = ToLowerASCII(TrimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash inside quotes takes the next character literally.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      // After the closing quote anything up to the next ';' is skipped.
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v = TrimSpace(
          value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    if (key == "filename") {
      plain = v;
    } else if (key == "filename*") {
      // Only the part after the second quote is percent-decoded; the charset is not applied, e.g.
      // "UTF-8''my%20sub.yaml" gives "my sub.yaml". A '%' without two hex digits drops the
      // extended value.
      const size_t q1 = v.find('\'');
      const size_t q2 = q1 == std::string::npos ? std::string::npos : v.find('\'', q1 + 1);
      if (q2 != std::string::npos) {
        std::string decoded;
        bool bad = false;
        for (size_t k = q2 + 1; k < v.size(); ++k) {
          if (v[k] == '%' && k + 2 < v.size() && HexDigitValue(v[k + 1]) >= 0 &&
              HexDigitValue(v[k + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(HexDigitValue(v[k + 1]) << 4 | HexDigitValue(v[k + 2])));
            k += 2;
          } else if (v[k] == '%') {
            bad = true;
            break;
          } else {
            decoded.push_back(v[k]);
          }
        }
        if (!bad) extended = decoded;
      }
    }
  }
  // The plain filename is used only when filename* was absent, undecodable or empty.
  return extended.empty() ? plain : extended;
}

// Tried in this order, so URLs from earlier headers come first.
const char* const kFallbackHeaders[] = {"x-sub-fallback", "x-fallback-url", "profile-fallback-url"};
const char* const kWebPageHeaders[] = {"x-renew-url", "x-subscription-web-page",
                                       "profile-web-page-url"};

bool IsHTTP(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// Only the scheme is compared, without regard to case or surrounding space.
bool IsHTTPS(std::string_view url) {
  return ToLowerASCII(TrimSpace(url).substr(0, 8)) == "https://";
}

// Host and port of `url` in lower case; empty when it does not parse.
std::string HostPort(std::string_view url) {
  // Used to tell whether two URLs point at the same host and port.
  const Result<net::URL> u = net::ParseURL(TrimSpace(url));
  if (!u || u->Host.empty()) return "";
  return ToLowerASCII(u->HostPort());
}

}  // namespace

// Semicolon-separated key=value pairs; pieces without '=' and unknown keys are skipped, e.g.
// "upload=10; download=-5; total=abc" gives Upload 10, Download 0, Total 0.
SubUserInfo parseSubUserInfo(std::string_view text) {
  SubUserInfo info;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = TrimSpace(text.substr(pos, end - pos));
    // For the last piece end equals the size, so pos passes it and the loop ends.
    pos = end + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ToLowerASCII(TrimSpace(piece.substr(0, eq)));
    // Traffic and expiry are never negative; a server that says so means nothing.
    const int64_t v = std::max<int64_t>(0, ParseInt64Saturating(piece.substr(eq + 1)));
    if (key == "upload")
      info.Upload = v;
    else if (key == "download")
      info.Download = v;
    else if (key == "total")
      info.Total = v;
    else if (key == "expire")
      info.Expire = v;
  }
  return info;
}

// profile-title wins; a "base64:" prefix in any case is decoded, and when decoding fails the title
// is returned as sent, prefix included.
std::string parseSubProfileName(const net::Response& resp) {
  const std::string title(TrimSpace(resp.Get("profile-title")));
  if (!title.empty()) {
    if (HasPrefixFoldASCII(title, "base64:")) {
      if (auto decoded = DecodeBase64(std::string_view(title).substr(7))) {
        return std::string(TrimSpace(*decoded));
      }
    }
    return title;
  }
  const std::string cd = resp.Get("Content-Disposition");
  if (cd.empty()) return "";
  // Otherwise the Content-Disposition file name without its extension, e.g. "my.sub.yaml" gives
  // "my.sub"; a dot only in a directory part is not cut.
  const std::string file(TrimSpace(DispositionFilename(cd)));
  if (file.empty()) return "";
  const size_t sep = file.find_last_of("/\\");
  const size_t dot = file.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    return file.substr(0, dot);
  return file;
}

// Each value of each header is split on white space, commas and semicolons; only http(s) fields
// are kept, once each, in the order found.
std::vector<std::string> parseSubFallbacks(const net::Response& resp) {
  std::vector<std::string> out;
  for (const char* h : kFallbackHeaders) {
    for (const std::string& value : resp.Values(h)) {
      size_t i = 0;
      while (i < value.size()) {
        size_t j = value.find_first_of("\n\r \t,;", i);
        if (j == std::string::npos) j = value.size();
        const std::string field(TrimSpace(std::string_view(value).substr(i, j - i)));
        i = j + 1;
        if (IsHTTP(field) && std::find(out.begin(), out.end(), field) == out.end()) {
          out.push_back(field);
        }
      }
    }
  }
  return out;
}

// Only the first value of each header is looked at; a header whose value is not http(s) passes to
// the next header.
std::string parseSubWebPage(const net::Response& resp) {
  for (const char* h : kWebPageHeaders) {
    const std::vector<std::string> values = resp.Values(h);
    if (values.empty()) continue;
    const std::string v(TrimSpace(values.front()));
    if (IsHTTP(v)) return v;
  }
  return "";
}

std::string resolveFallbackURL(std::string_view primary, std::string_view fallback) {
  const Result<net::URL> fb = net::ParseURL(fallback);
  if (!fb || fb->Host.empty()) return "";
  // A path of slashes only counts as no path.
  const bool ownPath = fb->Path.find_first_not_of('/') != std::string::npos;
  if (ownPath || !fb->RawQuery.empty()) return std::string(fallback);
  const Result<net::URL> pr = net::ParseURL(primary);
  // A main URL of "/" with a query ("https://h/?token=…") still has something
  // the mirror must be given.
  if (!pr || pr->Path.empty() || (pr->Path == "/" && pr->RawQuery.empty())) {
    return std::string(fallback);
  }
  std::string out = fb->Scheme + "://";
  // The fallback's user info is kept as written, so the rebuilt URL still carries its credentials.
  if (const std::string user = UserInfoOf(TrimSpace(fallback)); !user.empty()) out += user + "@";
  out += fb->HostPort() + pr->Path;
  if (!pr->RawQuery.empty()) out += "?" + pr->RawQuery;
  return out;
}

// The main URL first, then each resolved fallback that is not already listed.
std::vector<std::string> subFetchURLs(std::string_view url,
                                      const std::vector<std::string>& fallbacks) {
  std::vector<std::string> out;
  if (std::string main(TrimSpace(url)); !main.empty()) out.push_back(main);
  // A subscription fetched over https never goes over plain http: a fallback
  // would carry its path and query (the access token) in clear text, and its
  // answer, which anyone on the path can forge, could win the race.
  const bool secure = IsHTTPS(url);
  for (const auto& f : fallbacks) {
    const std::string r(TrimSpace(resolveFallbackURL(url, TrimSpace(f))));
    if (r.empty() || (secure && !IsHTTPS(r))) continue;
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

// Any https candidate may receive them; a plain-http one only when its host and port equal those
// of the main URL, which must itself parse.
bool deviceHeadersAllowed(std::string_view url, std::string_view candidate) {
  if (IsHTTPS(candidate)) return true;
  const std::string own = HostPort(url);
  return !own.empty() && HostPort(candidate) == own;
}

// Custom headers override device ones of exactly the same trimmed name; a blank name is dropped.
std::map<std::string, std::string> subFetchHeaders(
    const std::map<std::string, std::string>& device,
    const std::map<std::string, std::string>& custom) {
  std::map<std::string, std::string> out = device;
  for (const auto& [k, v] : custom) {
    const std::string name(TrimSpace(k));
    if (!name.empty()) out[name] = v;
  }
  return out;
}

// Runs only when conversion is asked for; a file that already passes the strict check, or does not
// look like Xray, is left as it is for the validator to judge.
Status SubscriptionFetcher::transform(const std::string& tmpPath) const {
  auto data = d_.env->ReadFile(tmpPath);
  if (!data) return data.error();
  if (StrictVerifyClashConfig(*data)) return {};
  if (!xrayconv::LooksLikeXray(*data)) return {};  // the validator rejects it
  auto converted = xrayconv::ToMihomoYAML(*data);
  if (!converted) return Errorf("конвертация Xray→mihomo не удалась: %w", converted.error());
  return files::WriteFileAtomic(*d_.env, tmpPath, *converted, files::kUserFilePerm);
}

// Both checks must pass; the first failure, wrapped, becomes the download's error.
Status SubscriptionFetcher::validate(const std::string& tmpPath) const {
  auto data = d_.env->ReadFile(tmpPath);
  if (!data) return data.error();
  if (auto st = StrictVerifyClashConfig(*data); !st) {
    return Errorf(
        "проверка конфигурации подписки не пройдена: %v (возможно, скачалась веб-страница, HTML "
        "или мусор)",
        st.error());
  }
  if (auto st = ValidateClashReferencesBytes(*data); !st) {
    return Errorf("проверка ссылок конфигурации подписки не пройдена: %v", st.error());
  }
  return {};
}

Result<std::string> SubscriptionFetcher::DownloadSub(const Context& ctx, const std::string& name,
                                                     const std::string& url,
                                                     const std::string& existingID,
                                                     const SubFetchOptions* optsIn,
                                                     const std::string& userAgent) {
  // No options means defaults: no fallbacks, no custom headers, no conversion.
  const SubFetchOptions opts = optsIn ? *optsIn : SubFetchOptions{};
  platform::Env& env = *d_.env;
  ProfileStore& store = *d_.store;
  (void)env.CreateDirs(store.layout().GetSubscriptionsDir(), 0755);
  // A blank existing ID means a new subscription; otherwise the refreshed ID is only sanitised,
  // not looked up in the index.
  const bool isNew = existingID.empty();
  std::string id;
  if (isNew) {
    // A free ID, never one whose files or entry exist (a clock stepped back
    // would otherwise hand out an ID in use and overwrite that profile).
    auto fresh = store.NewProfileID();
    if (!fresh) return fresh.error();
    id = *fresh;
  } else {
    auto clean = files::SanitizeFilename(existingID);
    if (!clean) return clean.error();
    id = *clean;
  }
  // Releases the reservation on every return path, and only for an ID that NewProfileID reserved.
  struct Release {
    ProfileStore& store;
    std::string id;
    bool active;
    ~Release() {
      if (active) store.ReleaseProfileID(id);
    }
  } release{store, id, isNew};
  auto originPath = store.OriginConfigPath(id);
  auto workingPath = store.WorkingConfigPath(id);
  if (!originPath) return originPath.error();
  if (!workingPath) return workingPath.error();
  (void)env.CreateDirs(store.OriginDir(), 0755);

  // The previous origin is kept in memory (the downloader owns "<origin>.bak"
  // and removes it on a successful swap), so a later failure can put it back.
  // One that exists but cannot be read could not be put back: the refresh
  // stops here rather than risk it.
  std::optional<std::string> previousOrigin;
  // If the read fails and the origin is missing, previousOrigin stays empty and a restore removes
  // the new origin; if it exists or its existence cannot be checked, the refresh stops.
  if (auto prev = env.ReadFile(*originPath)) {
    previousOrigin = std::move(*prev);
  } else if (auto there = env.PathExists(*originPath); !there || *there) {
    return prev.error();
  }
  // Errors here are ignored: the caller already returns the error that led to the restore.
  auto restoreOrigin = [&] {
    if (previousOrigin) {
      (void)files::WriteFileAtomic(env, *originPath, *previousOrigin, files::kUserFilePerm);
    } else {
      (void)env.RemoveFile(*originPath);
    }
  };

  SubAnnouncement ann;
  downloads::Options dl;
  dl.URLs = subFetchURLs(url, opts.FallbackURLs);
  dl.DestPath = *originPath;
  dl.UserAgent = userAgent;
  // The device headers identify the user's machine: they go to the
  // subscription's own host and to https addresses only.
  dl.Headers = subFetchHeaders({}, opts.Headers);
  // The default headers carry only the custom ones; each allowed URL gets its own merged set, so
  // the device headers never reach a URL refused by deviceHeadersAllowed.
  const auto device = d_.deviceHeaders ? d_.deviceHeaders() : std::map<std::string, std::string>{};
  if (!device.empty()) {
    for (const std::string& u : dl.URLs) {
      if (deviceHeadersAllowed(url, u)) dl.URLHeaders[u] = subFetchHeaders(device, opts.Headers);
    }
  }
  dl.MaxBytes = kMaxSubscriptionBytes;
  dl.Strategy = d_.strategy;
  // Each response overwrites the name and web page; traffic values are set only when
  // Subscription-Userinfo is present.
  dl.OnResponse = [&ann](const net::Response& resp) {
    if (!resp.Values("Subscription-Userinfo").empty()) {
      const SubUserInfo u = parseSubUserInfo(resp.Get("Subscription-Userinfo"));
      ann.hasUserInfo = true;
      ann.Upload = u.Upload, ann.Download = u.Download, ann.Total = u.Total, ann.Expire = u.Expire;
    }
    // Controls are stripped before bounding, so the cut counts only what is stored.
    ann.Name = Bounded(utf8::StripControls(parseSubProfileName(resp)), kMaxAnnouncedName);
    for (const auto& f : parseSubFallbacks(resp)) {
      if (ann.FallbackURLs.size() >= kMaxFallbackURLs) break;
      // An over-long fallback URL is skipped, not cut, and collection stops at kMaxFallbackURLs.
      if (f.size() <= kMaxAnnouncedURL) ann.FallbackURLs.push_back(utf8::Sanitize(f));
    }
    if (std::string page = parseSubWebPage(resp); page.size() <= kMaxAnnouncedURL) {
      ann.WebPageURL = utf8::Sanitize(page);
    }
  };
  // Conversion is opt-in; validation always runs.
  if (opts.Convert) dl.Transform = [this](const std::string& p) { return transform(p); };
  dl.Validator = [this](const std::string& p) { return validate(p); };

  // The downloader has already replaced the origin or not; either way the previous one is put
  // back.
  if (auto st = d_.downloader->FetchSmallFileAtomic(ctx, std::move(dl)); !st) {
    restoreOrigin();
    return st.error();
  }

  // The working file is a copy of the origin just written; an existing overlay is kept, so rule
  // edits survive a refresh.
  Status stored = store.WithRuleStorageLock([&]() -> Status {
    auto data = env.ReadFile(*originPath);
    if (!data) return data.error();
    if (auto st = files::WriteFileAtomic(env, *workingPath, *data, files::kUserFilePerm); !st) {
      return Errorf("не удалось перезаписать рабочий файл: %w", st.error());
    }
    if (auto st = store.EnsureEmptyOverlay(id); !st) {
      return Errorf("не удалось инициализировать конфигурацию правил: %w", st.error());
    }
    return {};
  });
  // The origin goes back; the working file may already hold the new content.
  if (!stored) {
    restoreOrigin();
    return stored.error();
  }

  const std::string announced(TrimSpace(ann.Name));
  // A name over the pipe is stored as shown: no control or bidi characters.
  const std::string givenName(TrimSpace(utf8::StripControls(name)));
  // The index stores seconds.
  const int64_t nowSec = store.NowMs() / 1000;
  Status saved = store.UpdateIndex([&](std::vector<SubIndexItem>& items) {
    // For an existing entry traffic values are always overwritten (zeros without the header); the
    // name changes only when none was given, and title, fallbacks and web page only when
    // announced; URL and type stay.
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& e) { return e.ID == id; });
    if (it != items.end()) {
      it->Upload = ann.Upload, it->Download = ann.Download, it->Total = ann.Total,
      it->Expire = ann.Expire;
      it->Updated = nowSec;
      if (givenName.empty() && !announced.empty()) it->Name = announced;
      if (!announced.empty()) it->Title = announced;
      if (!ann.FallbackURLs.empty()) it->FallbackURLs = ann.FallbackURLs;
      if (!ann.WebPageURL.empty()) it->WebPageURL = ann.WebPageURL;
      it->Convert = opts.Convert;
      it->Headers = opts.Headers;
      return;
    }
    SubIndexItem e;
    e.ID = id;
    // Given name first (bounded), then the announced one, which is already bounded, then a fixed
    // default.
    e.Name = !givenName.empty()   ? BoundedProfileName(givenName)
             : !announced.empty() ? announced
                                  : "Подписка";
    e.Title = announced;
    e.URL = url;
    e.Type = "remote";
    e.Upload = ann.Upload, e.Download = ann.Download, e.Total = ann.Total, e.Expire = ann.Expire;
    e.Updated = nowSec;
    e.FallbackURLs = ann.FallbackURLs;
    e.WebPageURL = ann.WebPageURL;
    e.Headers = opts.Headers;
    e.Convert = opts.Convert;
    items.push_back(std::move(e));
  });
  // The index is unchanged after a failed save, so a new ID has no entry pointing at its files.
  if (!saved) {
    // A new subscription's files are not left behind without an entry; a
    // refreshed one keeps its new files under its old entry.
    if (isNew) {
      (void)store.WithRuleStorageLock([&]() -> Status {
        (void)env.RemoveFile(*workingPath);
        (void)env.RemoveFile(*originPath);
        // The overlay is removed too, since EnsureEmptyOverlay may have created it above.
        if (auto overlay = store.RuleOverlayPath(id)) (void)env.RemoveFile(*overlay);
        return {};
      });
    }
    return saved.error();
  }
  // For a refresh this is the sanitised form of existingID.
  return id;
}

}  // namespace ost::profiles
