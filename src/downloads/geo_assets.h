// The geo databases the core loads from <dataDir>/core/bin: their names, the
// check every downloaded one must pass before it replaces anything, and the
// downloads that fill in missing ones at start and refresh one on request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "downloads/downloader.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::downloads {

// Where each database is downloaded from (the behaviour settings' links).
struct GeoLinks {
  std::string geoIpLink{};
  std::string geoSiteLink{};
  std::string mmdbLink{};
  std::string asnLink{};
};

inline constexpr ErrorKind kErrGeoLinkEmpty{"Ссылка для загрузки не настроена"};

// Keys, trimmed and compared in lower case: geoip → "geoip.metadb", geosite →
// "geosite.dat", mmdb → "country.mmdb", asn → "ASN.mmdb" (the name the core
// reads). Fails with "unknown geo database key: %s".
Result<std::string> GeoDBFileName(std::string_view key);
Result<std::string> GeoDBPath(const foundation::Layout& layout, std::string_view key);

// Judges a downloaded database at `tmpPath` that is to replace `destPath`:
// at least 1024 bytes; "mmdb" only to a ".mmdb" destination; and the file must
// have its format's mark (MaxMind DB metadata for geoip, mmdb and asn; a
// protocol-buffer list for geosite), so that an HTML page a captive portal
// answers with 200 is never installed.
Status ValidateGeoDBFile(platform::Env& env, std::string_view key, const std::string& tmpPath,
                         const std::string& destPath);

class GeoDatabases {
 public:
  struct Options {
    // The whole of EnsureRuntimeAssets, independent of the caller's deadline.
    std::chrono::milliseconds EnsureBudget{20000};
  };

  GeoDatabases(Downloader& downloader, platform::Env& env, foundation::Layout layout);
  GeoDatabases(Downloader& downloader, platform::Env& env, foundation::Layout layout, Options opts);

  // Downloads `url` to the database of `key` (resumable, at most 200 MiB,
  // checked by ValidateGeoDBFile) through `strategy`.
  Status UpdateGeoDB(const Context& ctx, std::string_view key, const std::string& url,
                     StrategyFunc strategy,
                     std::function<void(int64_t, int64_t, int64_t, int64_t)> progress);

  // Downloads each database whose runtime file is missing, a directory or
  // empty and whose link is not blank, directly (never through the core),
  // under a context of its own: a child of `ctx` limited to the budget. The
  // first failure ends the step with "Не удалось загрузить %s: %w".
  Status EnsureRuntimeAssets(const Context& ctx, const GeoLinks& links);

  // Refreshes the database of `key` ("geoip", "geosite", "mmdb", "asn",
  // matched exactly) from its link. Fails with "unknown geo key: %s" or
  // kErrGeoLinkEmpty before any network access.
  Status UpdateGeoDatabase(const Context& ctx, const GeoLinks& links, std::string_view key,
                           StrategyFunc strategy,
                           std::function<void(int64_t, int64_t, int64_t, int64_t)> progress);

 private:
  Downloader& downloader_;
  platform::Env& env_;
  foundation::Layout layout_;
  Options opts_;
};

}  // namespace ost::downloads
