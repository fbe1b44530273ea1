// Checks for a newer version of the application: the release manifest from
// the update host (or its mirror), version comparison, the choice of the
// Windows installer, and the background flow that reports what it found as
// events. Nothing is downloaded or installed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json/json.h"
#include "base/task_manager.h"
#include "downloads/downloader.h"

namespace ost::downloads {

struct AppUpdateInfo {
  bool HasUpdate = false;
  std::string Version{};      // the manifest's tag
  std::string Body{};         // release notes
  std::string ReleaseURL{};   // release page
  std::string DownloadURL{};  // the chosen installer; empty when none
  std::string AssetName{};

  // Keys "hasUpdate", "version", "body", "releaseUrl", "downloadUrl", "assetName".
  json::OrderedJson ToJSON() const;
};

struct ReleaseAsset {
  std::string Name{};
  std::string URL{};  // "browser_download_url"
};

// The keys of a release manifest (GitHub's release layout) that are read.
struct ReleaseManifest {
  std::string TagName{};
  std::string Body{};
  std::string HTMLURL{};
  std::vector<ReleaseAsset> Assets{};
};

// Bounds of a manifest answer.
inline constexpr int64_t kMaxUpdateManifestBytes = int64_t{1} << 20;
inline constexpr int kMaxUpdateManifestDepth = 64;

// Decodes a manifest (at most kMaxUpdateManifestDepth levels deep). Fields of
// another type than expected read as empty.
Result<ReleaseManifest> ParseReleaseManifest(std::string_view body);

// The numeric parts of the first version in `text` ("v1.2.10" → 1, 2, 10):
// two to four parts; a part too large to represent counts as 0. Empty when
// the text holds no version.
std::vector<int64_t> parseVersionParts(std::string_view text);

// 1 when `remote` is newer than `current`, -1 when older, 0 when equal or when
// either holds no version. The first three parts decide; a fourth is ignored.
int CompareAppVersion(std::string_view remote, std::string_view current);

// The installer among `assets`: an https address, a name ending in ".exe"
// with the product word and without checksum/symbol/debug words; "setup" or
// "installer" first, then "windows"/"win", then "x64"/"amd64", then the rest,
// the manifest's order among equals. Empty name and URL when none fits.
ReleaseAsset selectWindowsAsset(const std::vector<ReleaseAsset>& assets);

struct UpdateCheckConfig {
  // Tried in order: the update host, then its mirror.
  std::vector<std::string> ManifestURLs = {
      "https://update.ostrelune.app/ostrel/update.json",
      "https://mirror.ostrelune.app/ostrel/update.json",
  };
  std::chrono::milliseconds ClientTimeout{60000};
};

class UpdateChecker {
 public:
  explicit UpdateChecker(Downloader& downloader, UpdateCheckConfig config = {});

  // Reads the manifest from the first address and client that answer one with
  // a tag (each client of `strategy` in turn, per address), then compares its
  // tag with `currentVersion` and picks the installer. Fails with the last
  // recorded error (an HTTP status, a transport error, a malformed or
  // oversized manifest) when no address gave a manifest.
  Result<AppUpdateInfo> CheckAppUpdate(const Context& ctx, std::string_view currentVersion,
                                       const StrategyFunc& strategy);

 private:
  Downloader& downloader_;
  UpdateCheckConfig config_;
};

// The application-update flow: runs the check as the background job
// "app-update-flow" and reports the outcome as events (see CheckAppUpdateAsync).
// Its jobs use it until they end, so the task runner that runs them is
// destroyed (joining them) before it.
class AppUpdateFlow {
 public:
  AppUpdateFlow(UpdateChecker& checker, tasks::Manager& tasks, EventSink& events,
                StrategyFunc strategy,
                std::chrono::milliseconds checkTimeout = std::chrono::seconds(15));

  // Starts a check of `currentVersion` unless one runs ("app-update-busy" when
  // `manual`). Events, all only when `manual` except the first:
  //   "app-update-available" {"version", "manual"}  newer version with an installer
  //   "app-update-check-start"                      the check begins
  //   "app-update-error" text                       the check failed, or no installer
  //   "app-update-none" {"message"}                 no newer version
  void CheckAppUpdateAsync(const Context& ctx, std::string currentVersion, bool manual);

  // The last newer version with an installer that a check found.
  std::optional<AppUpdateInfo> PendingUpdate() const;

 private:
  void run(const Context& ctx, const std::string& currentVersion, bool manual);

  UpdateChecker& checker_;
  tasks::Manager& tasks_;
  EventSink& events_;
  StrategyFunc strategy_;
  std::chrono::milliseconds checkTimeout_;
  mutable std::mutex mu_;
  std::optional<AppUpdateInfo> pending_;
};

}  // namespace ost::downloads
