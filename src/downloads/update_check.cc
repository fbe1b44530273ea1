/*
 * Decides whether a newer application release exists and which Windows installer to offer for it.
 * UpdateChecker fetches the release manifest from each configured address with each client the
 * downloader builds. ParseReleaseManifest decodes the manifest, CompareAppVersion compares its tag
 * through parseVersionParts, and selectWindowsAsset picks the installer. AppUpdateFlow runs that
 * check as a single named background job and turns the outcome into events. It keeps the last
 * usable result behind a mutex so that PendingUpdate can read it from other threads.
 */
#include "downloads/update_check.h"

#include <charconv>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"

namespace ost::downloads {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Yields an empty string both when the key is absent and when its value is not a string, so a
// manifest with a wrong type still decodes.
std::string OptString(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsHTTPSURL(std::string_view url) {
  auto u = net::ParseURL(url);
  return u && ToLowerASCII(u->Scheme) == "https" && !u->Host.empty();
}

}  // namespace

// OrderedJson keeps insertion order, so the keys are dumped in exactly this sequence.
json::OrderedJson AppUpdateInfo::ToJSON() const {
  json::OrderedJson j;
  j["hasUpdate"] = HasUpdate;
  j["version"] = Version;
  j["body"] = Body;
  j["releaseUrl"] = ReleaseURL;
  j["downloadUrl"] = DownloadURL;
  j["assetName"] = AssetName;
  return j;
}

Result<ReleaseManifest> ParseReleaseManifest(std::string_view body) {
  // The depth bound turns a deeply nested body into a parse error before any field is read.
  auto doc = json::Parse(body, {.maxDepth = kMaxUpdateManifestDepth});
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("манифест обновления: ожидается JSON-объект");
  ReleaseManifest m;
  m.TagName = OptString(*doc, "tag_name");
  m.Body = OptString(*doc, "body");
  m.HTMLURL = OptString(*doc, "html_url");
  if (auto it = doc->find("assets"); it != doc->end() && it->is_array()) {
    for (const json::Json& a : *it) {
      // A non-object entry in "assets" is skipped rather than failing the whole manifest.
      if (!a.is_object()) continue;
      m.Assets.push_back({OptString(a, "name"), OptString(a, "browser_download_url")});
    }
  }
  return m;
}

std::vector<int64_t> parseVersionParts(std::string_view s) {
  // The first match of (?i)(?:^|[^0-9])v?(\d+\.\d+(?:\.\d+)?(?:\.\d+)?): every
  // maximal run of digits may start it, the first that continues as "d.d" wins.
  for (size_t p = 0; p < s.size(); ++p) {
    // A candidate starts only at the first digit of a maximal digit run, so "12.3" is never read
    // again from "2".
    if (!IsDigit(s[p]) || (p > 0 && IsDigit(s[p - 1]))) continue;
    std::vector<std::string_view> runs;
    size_t j = p;
    while (runs.size() < 4) {
      const size_t start = j;
      while (j < s.size() && IsDigit(s[j])) ++j;
      runs.push_back(s.substr(start, j - start));
      // Stops at four runs, at the end of the text, or when the run is not followed by '.' plus a
      // digit. For example, "1.2.x" yields the runs "1" and "2".
      if (runs.size() == 4 || j + 1 >= s.size() || s[j] != '.' || !IsDigit(s[j + 1])) break;
      ++j;
    }
    // A lone number is no version, so the scan moves on. In "1..2.3", the run "1" fails and the
    // run starting at "2" gives {2, 3}.
    if (runs.size() < 2) continue;
    std::vector<int64_t> parts;
    for (std::string_view r : runs) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
      // An out-of-range run such as "99999999999999999999" makes from_chars fail, so that part
      // becomes 0.
      parts.push_back(ec == std::errc() && end == r.data() + r.size() ? v : 0);
    }
    return parts;
  }
  return {};
}

int CompareAppVersion(std::string_view remote, std::string_view current) {
  const std::vector<int64_t> r = parseVersionParts(remote);
  const std::vector<int64_t> c = parseVersionParts(current);
  // With no version on either side, the result is "equal", so the caller reports no update.
  if (r.empty() || c.empty()) return 0;
  // Missing parts read as 0, so "1.2" equals "1.2.0", and a fourth part never affects the result.
  for (size_t i = 0; i < 3; ++i) {
    const int64_t a = i < r.size() ? r[i] : 0;
    const int64_t b = i < c.size() ? c[i] : 0;
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

ReleaseAsset selectWindowsAsset(const std::vector<ReleaseAsset>& assets) {
  const ReleaseAsset* best = nullptr;
  int bestRank = 0;
  for (const ReleaseAsset& a : assets) {
    const std::string n = ToLowerASCII(a.Name);
    // Matching runs on the lowercased name, so "Ostrelune-Setup.EXE" qualifies.
    if (!n.ends_with(".exe") || n.find("ostrel") == std::string::npos) continue;
    bool excluded = false;
    for (const char* word : {"sha256", "checksum", "symbols", "debug"}) {
      excluded = excluded || n.find(word) != std::string::npos;
    }
    // Only an address that cannot be altered on the way is offered for download.
    if (excluded || !IsHTTPSURL(TrimSpace(a.URL))) continue;
    auto has = [&n](const char* w) { return n.find(w) != std::string::npos; };
    // Lower rank is better. For example, "ostrelune-amd64.exe" gets 2 and "ostrelune-win.exe" gets
    // 1, so the latter wins.
    int rank = 10;
    if (has("setup") || has("installer")) {
      rank = 0;
    } else if (has("windows") || has("win")) {
      rank = 1;
    } else if (has("x64") || has("amd64")) {
      rank = 2;
    }
    // Strict less-than keeps the earlier asset when ranks tie.
    if (best == nullptr || rank < bestRank) {
      best = &a;
      bestRank = rank;
    }
  }
  if (best == nullptr) return {};
  // The returned URL is the trimmed one that passed the https check, not the raw manifest string.
  return {best->Name, std::string(TrimSpace(best->URL))};
}

UpdateChecker::UpdateChecker(Downloader& downloader, UpdateCheckConfig config)
    : downloader_(downloader), config_(std::move(config)) {}

Result<AppUpdateInfo> UpdateChecker::CheckAppUpdate(const Context& ctx,
                                                    std::string_view currentVersion,
                                                    const StrategyFunc& strategy) {
  // Every address is tried with the same ordered client list, and each client has the configured
  // timeout.
  const std::vector<net::Client> clients =
      downloader_.BuildOrderedClients(strategy, config_.ClientTimeout);
  std::optional<Error> lastErr;
  std::optional<ReleaseManifest> found;
  for (const std::string& url : config_.ManifestURLs) {
    for (const net::Client& client : clients) {
      // Checked before every attempt, so a cancelled or expired context stops the retries and
      // returns its own error.
      if (Status live = ctx.Err(); !live) return live.error();
      net::Request req{.URL = url,
                       .Header = {{"User-Agent", "Ostrelune-Updater"}},
                       .MaxBodyBytes = kMaxUpdateManifestBytes};
      Result<net::Response> resp = client.Do(ctx, std::move(req));
      if (!resp) {
        lastErr = resp.error();
        continue;
      }
      // Any non-2xx status is recorded as the latest error, and the next client or address is
      // tried.
      if (resp->StatusCode < 200 || resp->StatusCode > 299) {
        lastErr = Errorf("GitHub API вернул HTTP %d", resp->StatusCode);
        continue;
      }
      Result<ReleaseManifest> m = ParseReleaseManifest(resp->Body);
      if (!m) {
        lastErr = m.error();
        continue;
      }
      // A decoded manifest clears earlier failures. If its tag is empty, the search continues, and
      // only a later failure can produce an error again.
      lastErr.reset();
      if (!m->TagName.empty()) {
        found = std::move(*m);
        break;
      }
    }
    if (found) break;
  }
  // An error is returned only when the last recorded attempt failed. A success that was never
  // followed by a failure yields a result instead.
  if (lastErr) return *lastErr;
  AppUpdateInfo info;
  // When no manifest carried a tag, the result is an empty info with HasUpdate false.
  if (!found) return info;
  info.Version = found->TagName;
  info.Body = found->Body;
  info.ReleaseURL = found->HTMLURL;
  // For example, tag "v1.4.0" against "1.3.9" compares {1,4,0} with {1,3,9}, giving 1.
  info.HasUpdate = CompareAppVersion(found->TagName, currentVersion) > 0;
  const ReleaseAsset installer = selectWindowsAsset(found->Assets);
  info.AssetName = installer.Name;
  info.DownloadURL = installer.URL;
  return info;
}

AppUpdateFlow::AppUpdateFlow(UpdateChecker& checker, tasks::Manager& tasks, EventSink& events,
                             StrategyFunc strategy, std::chrono::milliseconds checkTimeout)
    : checker_(checker),
      tasks_(tasks),
      events_(events),
      strategy_(std::move(strategy)),
      checkTimeout_(checkTimeout) {}

void AppUpdateFlow::CheckAppUpdateAsync(const Context& ctx, std::string currentVersion,
                                        bool manual) {
  // The job name lets RunIfIdle refuse a second check while one is running. The lambda owns a copy
  // of the version because the job may outlive the caller's string.
  const bool started = tasks_.RunIfIdle(
      ctx, "app-update-flow", /*autoSuccess=*/false,
      [this, currentVersion = std::move(currentVersion), manual](const Context& jobCtx) {
        run(jobCtx, currentVersion, manual);
        // The outcome is reported only through events, so the job itself always succeeds.
        return OkStatus();
      });
  // A refused automatic check stays silent. Only a manual one tells the user that a check is
  // already running.
  if (!started && manual) events_.Emit("app-update-busy", {});
}

void AppUpdateFlow::run(const Context& ctx, const std::string& currentVersion, bool manual) {
  if (manual) events_.Emit("app-update-check-start", {});
  // The timeout bounds the whole check, across all addresses and clients, not each single request.
  const Context checkCtx = Context::WithTimeout(ctx, checkTimeout_);
  Result<AppUpdateInfo> info = checker_.CheckAppUpdate(checkCtx, currentVersion, strategy_);
  checkCtx.Cancel();
  if (!info) {
    if (manual) {
      events_.Emit("app-update-error", {json::Json("Не удалось проверить обновления программы: " +
                                                   info.error().Text())});
    }
    return;
  }
  if (!info->HasUpdate) {
    if (manual) {
      events_.Emit("app-update-none", {json::Json{{"message", "Установлена последняя версия."}}});
    }
    return;
  }
  if (info->DownloadURL.empty()) {
    if (manual) {
      events_.Emit("app-update-error",
                   {json::Json(Sprintf("Найдена новая версия %s, но в Release нет подходящего "
                                       "установочного пакета программы",
                                       info->Version))});
    }
    return;
  }
  {
    // pending_ is written on the job's thread and read by PendingUpdate from others, so both sides
    // take mu_.
    std::lock_guard lock(mu_);
    pending_ = *info;
  }
  events_.Emit("app-update-available",
               {json::Json{{"version", info->Version}, {"manual", manual}}});
}

std::optional<AppUpdateInfo> AppUpdateFlow::PendingUpdate() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace ost::downloads
