/*
 * Names, locates, checks and downloads the geo databases kept in the core's bin directory.
 * GeoDBFileName maps a trimmed, lower-cased key to a fixed file name, and GeoDBPath joins that
 * name to the layout's core bin directory. UpdateGeoDB and EnsureRuntimeAssets build downloader
 * Options with a 200 MiB cap, three attempts per endpoint and a validator that runs
 * ValidateGeoDBFile on the temporary file before DownloadLargeAssetAtomic replaces the
 * destination. UpdateGeoDatabase picks the link for an exactly matched key, while
 * EnsureRuntimeAssets walks all four keys under one timeout and downloads only missing or empty
 * files.
 */
#include "downloads/geo_assets.h"

#include <fstream>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "downloads/fs_util.h"

namespace ost::downloads {
namespace {

// 200 << 20 = 209715200 bytes.
constexpr int64_t kMaxGeoBytes = int64_t{200} << 20;
// Anything smaller is rejected before its format is examined.
constexpr int64_t kMinGeoBytes = 1024;
// MaxMind DB files end with their metadata, introduced by this mark, within
// the last 128 KiB.
constexpr std::string_view kMaxMindMark =
    "\xAB\xCD\xEF"
    "MaxMind.com";
// 128 << 10 = 131072 bytes, the span searched for the mark.
constexpr int64_t kMaxMindMetadataWindow = int64_t{128} << 10;

// The last `n` bytes of the file (all of it when shorter).
Result<std::string> ReadTail(const std::string& path, int64_t size, int64_t n) {
  // Takes size from the caller instead of measuring again. If the file is shorter than that, the
  // gcount check turns the short read into an error. Example: size 200000 with n 131072 reads from
  // offset 68928; size 1500 reads from 0.
  std::ifstream in(internal::FsPath(path), std::ios::binary);
  if (!in) return Errorf("не удалось открыть файл %s", path);
  const int64_t from = size > n ? size - n : 0;
  in.seekg(from);
  std::string out(static_cast<size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.gcount() != static_cast<std::streamsize>(out.size())) {
    return Errorf("не удалось прочитать файл %s", path);
  }
  return out;
}

}  // namespace

// Trims and lower-cases first, so " GeoIP " gives "geoip.metadb". The error quotes the key as
// given.
Result<std::string> GeoDBFileName(std::string_view key) {
  const std::string k = ToLowerASCII(TrimSpace(key));
  if (k == "geoip") return std::string("geoip.metadb");
  if (k == "geosite") return std::string("geosite.dat");
  if (k == "mmdb") return std::string("country.mmdb");
  if (k == "asn") return std::string("ASN.mmdb");
  return Errorf("unknown geo database key: %s", key);
}

// An unknown key fails here before any path is built.
Result<std::string> GeoDBPath(const foundation::Layout& layout, std::string_view key) {
  auto name = GeoDBFileName(key);
  if (!name) return name.error();
  return platform::JoinPath(layout.GetCoreBinDir(), *name);
}

// Checks the key against the same four names as GeoDBFileName, so an unknown key fails before any
// file access.
Status ValidateGeoDBFile(platform::Env& env, std::string_view key, const std::string& tmpPath,
                         const std::string& destPath) {
  const std::string k = ToLowerASCII(TrimSpace(key));
  if (k != "geoip" && k != "geosite" && k != "mmdb" && k != "asn") {
    return Errorf("unknown geo database key: %s", key);
  }
  auto size = env.FileSize(tmpPath);
  if (!size) return size.error();
  if (*size < kMinGeoBytes) return Errorf("%s: аномальный размер файла: %d bytes", key, *size);
  // Only the mmdb key checks the destination's extension, compared in lower case, so ".MMDB"
  // passes.
  if (k == "mmdb" && !ToLowerASCII(destPath).ends_with(".mmdb")) {
    return Errorf("mmdb: некорректное расширение целевого пути: %s", destPath);
  }
  // Geosite is judged by its first byte alone. An empty read is rejected as well.
  if (k == "geosite") {
    // A GeoSiteList message: its first field is a length-delimited entry.
    auto head = env.ReadFileHead(tmpPath, 1);
    if (!head) return head.error();
    if (head->empty() || (*head)[0] != '\x0A') {
      return Errorf("%s: файл не является базой GeoSite", key);
    }
    return OkStatus();
  }
  // geoip, mmdb and asn must carry the MaxMind mark within the last 131072 bytes.
  auto tail = ReadTail(tmpPath, *size, kMaxMindMetadataWindow);
  if (!tail) return tail.error();
  if (tail->find(kMaxMindMark) == std::string::npos) {
    return Errorf("%s: файл не является базой MaxMind DB", key);
  }
  return OkStatus();
}

// Delegates with default Options, giving EnsureBudget 20000 ms.
GeoDatabases::GeoDatabases(Downloader& downloader, platform::Env& env, foundation::Layout layout)
    : GeoDatabases(downloader, env, std::move(layout), Options{}) {}

GeoDatabases::GeoDatabases(Downloader& downloader, platform::Env& env, foundation::Layout layout,
                           Options opts)
    : downloader_(downloader), env_(env), layout_(std::move(layout)), opts_(opts) {}

// Fails on an unknown key before any network access. The validator captures this to reach env_, so
// this object must outlive the download.
Status GeoDatabases::UpdateGeoDB(const Context& ctx, std::string_view key, const std::string& url,
                                 StrategyFunc strategy,
                                 std::function<void(int64_t, int64_t, int64_t, int64_t)> progress) {
  auto dest = GeoDBPath(layout_, key);
  if (!dest) return dest.error();
  const std::string k(key);
  downloads::Options o;
  o.URLs = {url};
  o.DestPath = *dest;
  o.UserAgent = "Ostrelune-GeoUpdater";
  o.MaxBytes = kMaxGeoBytes;
  o.AttemptsPerEndpoint = 3;
  o.Strategy = std::move(strategy);
  o.OnProgress = std::move(progress);
  o.Validator = [this, k, d = *dest](const std::string& tmp) {
    return ValidateGeoDBFile(env_, k, tmp, d);
  };
  return downloader_.DownloadLargeAssetAtomic(ctx, std::move(o));
}

Status GeoDatabases::EnsureRuntimeAssets(const Context& ctx, const GeoLinks& links) {
  // Its own budget: a slow mirror must not eat the deadline of the start that
  // called it, and a stalled one must not hold the start for minutes.
  const Context own = Context::WithTimeout(ctx, opts_.EnsureBudget);
  // Pointers into links avoid copies. Downloads run in this order, and the first failure stops the
  // rest.
  const std::pair<const char*, const std::string*> items[] = {
      {"geoip", &links.geoIpLink},
      {"geosite", &links.geoSiteLink},
      {"mmdb", &links.mmdbLink},
      {"asn", &links.asnLink},
  };
  for (const auto& [key, link] : items) {
    // Every key in items is one that GeoDBFileName maps, so the result always holds a value.
    const std::string name = *GeoDBFileName(key);
    const std::string dest = platform::JoinPath(layout_.GetCoreBinDir(), name);
    const std::string url(TrimSpace(*link));
    // A blank link means this database is not managed and is skipped.
    if (url.empty()) continue;
    auto st = env_.StatFile(dest);
    // Only a regular file with at least one byte counts as present; a directory or an empty file
    // is downloaded again.
    const bool present = st && st->type == platform::FileType::kRegular && st->size > 0;
    if (present) continue;
    // Something we cannot examine is left alone rather than replaced blindly.
    if (!st && env_.PathExists(dest).value_or(true)) continue;
    downloads::Options o;
    o.URLs = {url};
    o.DestPath = dest;
    o.UserAgent = "Ostrelune-EnvUpdater";
    o.MaxBytes = kMaxGeoBytes;
    o.AttemptsPerEndpoint = 3;
    // An empty strategy is used here for a direct download.
    o.Strategy = [] { return DownloadStrategy{}; };
    o.Validator = [this, k = std::string(key), dest](const std::string& tmp) {
      return ValidateGeoDBFile(env_, k, tmp, dest);
    };
    // Every item shares own, so the budget bounds the whole loop, not each download.
    if (Status got = downloader_.DownloadLargeAssetAtomic(own, std::move(o)); !got) {
      return Errorf("Не удалось загрузить %s: %w", name, got.error());
    }
  }
  return OkStatus();
}

Status GeoDatabases::UpdateGeoDatabase(
    const Context& ctx, const GeoLinks& links, std::string_view key, StrategyFunc strategy,
    std::function<void(int64_t, int64_t, int64_t, int64_t)> progress) {
  // Keys are matched exactly here, with no trimming or case folding.
  const std::string* link = nullptr;
  if (key == "asn") {
    link = &links.asnLink;
  } else if (key == "mmdb") {
    link = &links.mmdbLink;
  } else if (key == "geoip") {
    link = &links.geoIpLink;
  } else if (key == "geosite") {
    link = &links.geoSiteLink;
  } else {
    return Errorf("unknown geo key: %s", key);
  }
  // A blank link fails with kErrGeoLinkEmpty before any network access. Otherwise the trimmed link
  // is passed on.
  if (TrimSpace(*link).empty()) return kErrGeoLinkEmpty;
  return UpdateGeoDB(ctx, key, std::string(TrimSpace(*link)), std::move(strategy),
                     std::move(progress));
}

}  // namespace ost::downloads
