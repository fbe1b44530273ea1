// The runtime assets: the core executable, the Wintun driver DLL and the geo
// databases that the core loads from <dataDir>/core/bin. The installation
// ships "seed" copies under <appDir>/seed/core/bin, described by
// <appDir>/seed/core/asset-manifest.json. RuntimeAssets checks the runtime
// copies, reports their health, and restores broken or missing ones from the
// seed without overwriting files the user replaced after the last restore.
//
// Writes happen only under <dataDir>/core/bin (the copies and
// asset-state.json); the seed is only read. Repair steps are reported as
// "[runtimeassets] ..." lines on the diagnostic stream (standard error by
// default), not in the application log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::downloads {

using AssetKey = std::string;
using AssetErrorCode = std::string;

inline constexpr std::string_view kAssetMissing = "missing";
inline constexpr std::string_view kAssetIsDir = "is_dir";
inline constexpr std::string_view kAssetInvalidPE = "invalid_pe";

// The version text of a file whose version could not be learned.
inline constexpr std::string_view kVersionUnknown = "установлено, версия неизвестна";

struct RequiredAssetDef {
  std::string_view Key;
  std::string_view Name;  // file name in the seed and runtime directories
  std::string_view Label;
  bool Required;
};

// The core reads its ASN database as "ASN.mmdb" (any letter case), so that is
// the name it is kept under.
inline constexpr std::array<RequiredAssetDef, 6> RequiredAssets = {{
    {"core", foundation::kCoreExeName, "Ядро Mihomo", true},
    {"wintun", "wintun.dll", "DLL драйвера Wintun", true},
    {"geoip", "geoip.metadb", "GeoIP", false},
    {"geosite", "geosite.dat", "GeoSite", false},
    {"mmdb", "country.mmdb", "MMDB", false},
    {"asn", "ASN.mmdb", "ASN", false},
}};

struct Requirement {
  bool NeedCore = false;
  bool NeedWintun = false;
  bool NeedGeo = false;
};
inline constexpr Requirement RequireCoreOnly{.NeedCore = true};
inline constexpr Requirement RequireTun{.NeedCore = true, .NeedWintun = true};

enum class RepairMode {
  kForce,        // "force": copy every selected seed file
  kMissingOnly,  // "missing-only": copy when the runtime file does not exist
  kInvalid,      // "invalid": copy when the runtime file is broken
};

struct AssetHealth {
  AssetKey Key{};
  std::string Label{};
  std::string Path{};
  bool Exists = false;
  bool Valid = false;
  bool Ready = false;  // always equal to Valid
  bool Required = false;
  int64_t Size = 0;
  int64_t ModTime = 0;  // seconds since 1970
  std::string SHA256{};
  std::string Version{};
  bool VersionProbeOK = false;
  AssetErrorCode ErrorCode{};
  std::string Error{};
  std::string Hint{};

  // The record as the user interface receives it (empty texts and a false
  // VersionProbeOK are left out).
  json::OrderedJson ToJSON() const;
};

struct RuntimeAssetStatus {
  std::string AppDir{};
  std::string DataDir{};
  std::string CoreBinDir{};
  std::string SeedCoreBinDir{};
  std::map<AssetKey, AssetHealth> Assets{};  // the six keys of RequiredAssets
  bool CoreReady = false;
  bool WintunReady = false;
  bool Ready = false;  // core and Wintun
};

struct SeedAssetMeta {
  std::string Name{};  // canonical
  std::string Path{};
  std::string Source{};
  std::string Version{};
  int64_t Size = 0;
  std::string SHA256{};
};

// "asset-manifest.json" as the installation writes it.
struct SeedManifest {
  std::string GeneratedAt{};
  std::vector<SeedAssetMeta> Assets{};  // Name as written (not yet canonical)
};

struct SeedCatalog {
  std::string ManifestPath{};
  bool ManifestOK = false;
  std::string ManifestError{};
  std::map<std::string, SeedAssetMeta> Items{};  // by canonical file name
};

// "asset-state.json": what the last repairs copied.
struct CopiedAsset {
  std::string SHA256{};
  std::string Source = "seed";
};
struct AssetState {
  std::string SeedManifestSha256{};
  std::map<std::string, CopiedAsset> CopiedAssets{};  // by file name
};

// The canonical file name of a seed asset named `name` (or given by a path):
// trimmed, cleaned, last element, lower-cased and mapped through the known
// spellings; empty when the name is not one of ours.
std::string canonicalAssetName(std::string_view name);

// The version in the output of the core's `-v`: the first "1.2.3" with an
// optional leading "v" and "-..."/"+..." suffix, given a leading "v"; empty
// when there is none.
std::string MatchCoreVersion(std::string_view output);

// The seed manifest is read up to this size; a larger one is refused.
inline constexpr int64_t kMaxSeedManifestBytes = int64_t{1} << 20;

class RuntimeAssets {
 public:
  struct Options {
    // Where "[runtimeassets] ..." lines go, one call per line (without the
    // line break). Empty: standard error.
    std::function<void(std::string_view line)> Diag;
    // The version query's time limit.
    std::chrono::milliseconds ProbeTimeLimit{5000};
    // How long a successful version answer is reused for an unchanged file.
    std::chrono::milliseconds ProbeCacheTTL{60000};
    // Output of the version query kept; the rest is dropped.
    size_t ProbeCaptureLimit = size_t{64} << 10;
    // Size bounds of the core executable and the Wintun DLL.
    int64_t CoreMinSize = int64_t{5} << 20;
    int64_t CoreMaxSize = int64_t{300} << 20;
    int64_t WintunMinSize = int64_t{32} << 10;
    int64_t WintunMaxSize = int64_t{5} << 20;
  };

  RuntimeAssets(platform::Env& env, foundation::Layout layout);
  RuntimeAssets(platform::Env& env, foundation::Layout layout, Options opts);

  // The health of every runtime copy. Never fails.
  RuntimeAssetStatus GetStatus(const Context& ctx);

  // Makes the assets that `req` asks for usable, repairing from the seed when
  // they are not (or always, in kForce). Returns the final status through
  // `status` (may be null) and an error naming the asset that is still
  // unusable, or the repair's error.
  Status EnsureReady(const Context& ctx, Requirement req, RepairMode mode,
                     RuntimeAssetStatus* status = nullptr);

  // Copies seed files over runtime files as `mode` decides, sparing files the
  // user changed after an installation update. Continues after each failing
  // asset; the error joins every failure's text with "; ".
  Status RepairFromSeed(const Context& ctx, Requirement req, RepairMode mode);

  // Health of one runtime file.
  AssetHealth CheckCore(const Context& ctx);
  AssetHealth CheckWintun(const Context& ctx);
  AssetHealth CheckDataFile(const Context& ctx, std::string_view key, std::string_view label,
                            std::string_view name);
  // The same checks for any path.
  AssetHealth CheckCoreByPath(const Context& ctx, const std::string& path);
  AssetHealth CheckWintunByPath(const Context& ctx, const std::string& path);
  AssetHealth CheckDataFileByPath(const Context& ctx, std::string_view key, std::string_view label,
                                  const std::string& path);

  Result<SeedManifest> LoadSeedManifest();
  SeedCatalog LoadSeedCatalog();
  // A missing or unreadable state reads as empty.
  AssetState LoadAssetState();
  Status SaveAssetState(const AssetState& state);

  const foundation::Layout& Layout() const { return layout_; }

 private:
  struct ProbeResult {
    Status err;
    std::string version;
  };
  // `-v` of the executable at `path`, answered from the cache while the file
  // is unchanged (same size and modification time) and the answer is fresh.
  ProbeResult readCoreVersion(const Context& ctx, const std::string& path,
                              const platform::FileStat& st);
  AssetHealth checkByKey(const Context& ctx, const RequiredAssetDef& def, const std::string& path);
  std::string assetStatePath() const;
  void diag(std::string_view line) const;

  platform::Env& env_;
  foundation::Layout layout_;
  Options opts_;

  struct CachedVersion {
    int64_t size = 0;
    int64_t modTimeNs = 0;
    std::string version;
    std::chrono::steady_clock::time_point at;
  };
  // Held for a whole query, so concurrent queries queue.
  std::mutex versionMu_;
  std::map<std::string, CachedVersion> versionCache_;  // by path
};

// The check of the host's executable format with the given size bounds: a
// Windows image (files::ValidateWindowsPE) on Windows, an ELF image elsewhere.
Status ValidateHostExecutable(platform::Env& env, const std::string& path, int64_t minSize,
                              int64_t maxSize);

}  // namespace ost::downloads
