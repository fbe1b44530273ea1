/*
 * Checks and repairs the runtime files a proxy core needs in the core bin directory: the core
 * executable, the Wintun DLL and data files. Each check fills an AssetHealth by examining the
 * path, validating the file format and hashing it; the core check also runs the core with -v to
 * read its version, caching that result per path. GetStatus runs these checks over RequiredAssets.
 * EnsureReady calls GetStatus and, if the requirement is unmet or repair is forced, runs
 * RepairFromSeed, which copies healthy seed files into place, and then checks again.
 * RepairFromSeed compares seed files against the seed manifest and keeps asset-state.json, which
 * records the manifest digest and each copied file's digest so that user-edited files survive an
 * app update.
 */
#include "downloads/runtime_assets.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "downloads/downloader.h"
#include "foundation/files.h"
#include "platform/crypto.h"
#include "platform/device_facts.h"

namespace ost::downloads {
namespace {

using Clock = std::chrono::steady_clock;

// User-facing hints placed in AssetHealth::Hint, telling the user how to recover from a missing,
// invalid or unprobeable core or Wintun file.
constexpr std::string_view kCoreMissingHint =
    "Используйте «Восстановить встроенные компоненты» или «Обновить ядро».";
constexpr std::string_view kCoreInvalidHint =
    "Файл ядра повреждён или не является исполняемым файлом для текущей ОС.";
constexpr std::string_view kCoreProbeHint =
    "Определение версии не удалось или превышен таймаут, но формат файла ядра корректен; можно "
    "попробовать запустить напрямую.";
constexpr std::string_view kWintunMissingHint =
    "Используйте «Восстановить встроенные компоненты» или «Установить драйвер».";
constexpr std::string_view kWintunInvalidHint =
    "Текущий wintun.dll повреждён или не является допустимой DLL Windows.";

// Bytes of the version query's output shown as a version or in a hint.
constexpr size_t kProbeShownBytes = 256;
// Read cap for asset-state.json (1 MiB); a larger or unreadable file makes LoadAssetState return
// an empty state.
constexpr int64_t kMaxAssetStateBytes = int64_t{1} << 20;
// Nesting limit passed to the JSON parser for both the seed manifest and asset-state.json.
constexpr int kMaxManifestDepth = 64;

// Working directory for the version probe. For example, "/opt/bin/core" gives "/opt/bin", "/core"
// keeps the root "/", and a bare "core" gives ".". Backslash also counts as a separator unless the
// platform separator is '/'.
std::string DirOf(const std::string& path) {
  const size_t pos = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

// `s` cut to at most `n` bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Text a child printed, made fit to show: valid UTF-8, line breaks and tabs
// as blanks, no other control characters, at most kProbeShownBytes bytes.
std::string Shown(std::string_view raw) {
  // Sanitizing runs first so that the later byte-wise replacement and the cut work on valid UTF-8.
  std::string s = utf8::Sanitize(raw);
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return CutUTF8(std::string(TrimSpace(utf8::StripControls(s))), kProbeShownBytes);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Go's \s: tab, line feed, form feed, carriage return, blank.
bool IsRESpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of a digit run at `i` (0 when none).
size_t Digits(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  return j - i;
}

// Returns an empty string when the key is absent or its value is not a string.
std::string OptString(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns 0 for a missing key, a non-integer value (including floats), or an unsigned value above
// INT64_MAX, so callers cannot tell 0 apart from "absent".
int64_t OptInt(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
  }
  return 0;
}

// Digest comparison ignores surrounding whitespace and ASCII case, so a manifest's uppercase hex
// matches a computed lowercase digest. Two empty digests also compare equal.
bool SameDigest(std::string_view a, std::string_view b) {
  return EqualFoldASCII(TrimSpace(a), TrimSpace(b));
}

}  // namespace

// Scans start positions left to right and returns the first match, always prefixed with 'v'. For
// example, "Mihomo Meta 1.18.5-alpha+x linux" gives "v1.18.5-alpha+x", and "1.2" gives "". A '-'
// or '+' suffix is taken only when a non-space character follows it.
std::string MatchCoreVersion(std::string_view out) {
  // The leftmost match of v?\d+\.\d+\.\d+(?:[-+][^\s]+)?
  for (size_t i = 0; i < out.size(); ++i) {
    size_t j = i;
    if (out[j] == 'v') ++j;
    size_t n = Digits(out, j);
    bool ok = n > 0;
    j += n;
    // Needs exactly two more ".digits" groups after the first number; an empty group fails the
    // match at this start position.
    for (int part = 0; ok && part < 2; ++part) {
      if (j >= out.size() || out[j] != '.') {
        ok = false;
        break;
      }
      n = Digits(out, j + 1);
      if (n == 0) ok = false;
      j += 1 + n;
    }
    // When no match starts at i, the scan retries at i+1, which gives the regex's leftmost-match
    // behaviour.
    if (!ok) continue;
    if (j + 1 < out.size() && (out[j] == '-' || out[j] == '+') && !IsRESpace(out[j + 1])) {
      ++j;
      while (j < out.size() && !IsRESpace(out[j])) ++j;
    }
    std::string v(out.substr(i, j - i));
    if (v[0] != 'v') v.insert(0, 1, 'v');
    return v;
  }
  return "";
}

// Maps a manifest name or path to the file name used in the bin directory. Only the last path
// component counts, compared in lowercase. For example, " bin/Mihomo.EXE " becomes "mihomo.exe",
// which maps to kCoreExeName. Unknown names give "", which the callers treat as "skip".
std::string canonicalAssetName(std::string_view name) {
  const std::string clean = foundation::CleanPath(TrimSpace(name), /*bothSeparators=*/true);
  const size_t slash = clean.find_last_of("/\\");
  const std::string base =
      ToLowerASCII(slash == std::string::npos ? clean : clean.substr(slash + 1));
  struct Alias {
    std::string_view from;
    std::string_view to;
  };
  static constexpr Alias kAliases[] = {
      {"clash", foundation::kCoreExeName},
      {"clash.exe", foundation::kCoreExeName},
      {"mihomo", foundation::kCoreExeName},
      {"mihomo.exe", foundation::kCoreExeName},
      {"mihomo-windows-amd64.exe", foundation::kCoreExeName},
      {"mihomo-linux-amd64", foundation::kCoreExeName},
      {"mihomo-linux-amd64-compatible", foundation::kCoreExeName},
      {"wintun.dll", "wintun.dll"},
      {"geoip.metadb", "geoip.metadb"},
      {"geosite.dat", "geosite.dat"},
      {"country.mmdb", "country.mmdb"},
      {"asn.dat", "ASN.mmdb"},
      {"asn.mmdb", "ASN.mmdb"},
      {"geolite2-asn.mmdb", "ASN.mmdb"},
      {"model.bin", "Model.bin"},
  };
  for (const Alias& a : kAliases) {
    if (base == a.from) return std::string(a.to);
  }
  return "";
}

// Required fields are always written; sha256, version, errorCode, error and hint are left out when
// empty, and versionProbeOK is written only when true.
json::OrderedJson AssetHealth::ToJSON() const {
  json::OrderedJson j;
  j["key"] = Key;
  j["label"] = Label;
  j["path"] = Path;
  j["exists"] = Exists;
  j["valid"] = Valid;
  j["ready"] = Ready;
  j["required"] = Required;
  j["size"] = Size;
  j["modTime"] = ModTime;
  if (!SHA256.empty()) j["sha256"] = SHA256;
  if (!Version.empty()) j["version"] = Version;
  if (VersionProbeOK) j["versionProbeOK"] = true;
  if (!ErrorCode.empty()) j["errorCode"] = ErrorCode;
  if (!Error.empty()) j["error"] = Error;
  if (!Hint.empty()) j["hint"] = Hint;
  return j;
}

// On Windows this defers to the PE validator. Elsewhere it requires the 4-byte ELF magic and then
// checks the size bounds. An empty file gives EOF and a file of 1 to 3 bytes gives unexpected EOF.
// A bound of zero or less is not checked.
Status ValidateHostExecutable(platform::Env& env, const std::string& path, int64_t minSize,
                              int64_t maxSize) {
#ifdef _WIN32
  return files::ValidateWindowsPE(env, path, minSize, maxSize);
#else
  auto head = env.ReadFileHead(path, 4);
  if (!head) return head.error();
  if (head->size() < 4) return Error(head->empty() ? kErrEOF : kErrUnexpectedEOF);
  if (*head != std::string_view("\x7f"
                                "ELF",
                                4)) {
    return Error("не является исполняемым файлом ELF (нет сигнатуры ELF)");
  }
  auto size = env.FileSize(path);
  if (!size) return size.error();
  if (minSize > 0 && *size < minSize) {
    return Errorf("файл слишком мал: %d байт (минимум %d байт)", *size, minSize);
  }
  if (maxSize > 0 && *size > maxSize) {
    return Errorf("файл слишком велик: %d байт (максимум %d байт)", *size, maxSize);
  }
  return OkStatus();
#endif
}

RuntimeAssets::RuntimeAssets(platform::Env& env, foundation::Layout layout)
    : RuntimeAssets(env, std::move(layout), Options{}) {}

RuntimeAssets::RuntimeAssets(platform::Env& env, foundation::Layout layout, Options opts)
    : env_(env), layout_(std::move(layout)), opts_(std::move(opts)) {}

// Sends diagnostics to Options::Diag when it is set; otherwise writes one newline-terminated line
// to stderr and flushes it.
void RuntimeAssets::diag(std::string_view line) const {
  if (opts_.Diag) {
    opts_.Diag(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string RuntimeAssets::assetStatePath() const {
  return platform::JoinPath(layout_.GetCoreBinDir(), "asset-state.json");
}

namespace {

// What every check does first: records whether something is at `h.Path`, and
// its size and age. Returns the file's facts, or nullopt after recording
// "missing", "is_dir" or the reason the path could not be examined.
std::optional<platform::FileStat> Look(platform::Env& env, AssetHealth& h,
                                       std::string_view missingError, std::string_view dirError,
                                       std::string_view missingHint) {
  // A PathExists error does not count as "missing"; the code goes on to StatFile, which then
  // reports the real failure.
  auto exists = env.PathExists(h.Path);
  if (exists && !*exists) {
    h.ErrorCode = kAssetMissing;
    h.Error = missingError;
    h.Hint = missingHint;
    return std::nullopt;
  }
  // Exists is set before the stat, so a file that exists but cannot be stat-ed reports Exists=true
  // with Error set and ErrorCode empty.
  h.Exists = true;
  auto st = env.StatFile(h.Path);
  if (!st) {
    h.Error = st.error().Text();
    return std::nullopt;
  }
  if (st->type == platform::FileType::kDirectory) {
    h.ErrorCode = kAssetIsDir;
    h.Error = dirError;
    return std::nullopt;
  }
  h.Size = st->size;
  // Nanoseconds are converted to whole seconds for ModTime; the full-precision modTimeNs stays in
  // the returned FileStat for the version cache.
  h.ModTime = st->modTimeNs / 1'000'000'000;
  return *st;
}

}  // namespace

AssetHealth RuntimeAssets::CheckCoreByPath(const Context& ctx, const std::string& path) {
  AssetHealth h{.Key = "core", .Label = "Ядро Mihomo", .Path = path, .Required = true};
  auto st = Look(env_, h, "файл ядра не найден",
                 "путь к ядру является каталогом, а не исполняемым файлом", kCoreMissingHint);
  if (!st) {
    // Look leaves ErrorCode empty only when the stat fails, and that case is reported as an
    // invalid file.
    if (h.ErrorCode.empty()) h.ErrorCode = kAssetInvalidPE;
    return h;
  }
  if (Status ok = ValidateHostExecutable(env_, path, opts_.CoreMinSize, opts_.CoreMaxSize); !ok) {
    h.ErrorCode = kAssetInvalidPE;
    h.Error = ok.error().Text();
    h.Hint = kCoreInvalidHint;
    return h;
  }
  // The core counts as ready once its format is valid; a failed version probe below only sets the
  // version to unknown and adds a hint, leaving Ready true and VersionProbeOK false.
  h.Valid = h.Ready = true;
  if (auto sum = FileSHA256(path)) h.SHA256 = *sum;
  ProbeResult probe = readCoreVersion(ctx, path, *st);
  if (!probe.err) {
    h.Version = kVersionUnknown;
    h.Hint = std::string(kCoreProbeHint) + " (" + probe.err.error().Text() + ")";
  } else {
    h.Version = probe.version;
    h.VersionProbeOK = true;
  }
  return h;
}

AssetHealth RuntimeAssets::CheckWintunByPath(const Context&, const std::string& path) {
  AssetHealth h{.Key = "wintun", .Label = "DLL драйвера Wintun", .Path = path, .Required = true};
  if (!Look(env_, h, "wintun.dll не найден", "путь wintun является каталогом, а не DLL-файлом",
            kWintunMissingHint)) {
    if (h.ErrorCode.empty()) h.ErrorCode = kAssetInvalidPE;
    return h;
  }
  // The driver is a Windows DLL on every host.
  if (Status ok = files::ValidateWindowsPE(env_, path, opts_.WintunMinSize, opts_.WintunMaxSize);
      !ok) {
    h.ErrorCode = kAssetInvalidPE;
    h.Error = ok.error().Text();
    h.Hint = kWintunInvalidHint;
    return h;
  }
  h.Valid = h.Ready = true;
  // An empty or unreadable version resource is reported as kVersionUnknown rather than as an
  // error.
  auto version = platform::FileVersionString(path);
  h.Version = version && !TrimSpace(*version).empty() ? std::string(TrimSpace(*version))
                                                      : std::string(kVersionUnknown);
  if (auto sum = FileSHA256(path)) h.SHA256 = *sum;
  return h;
}

// Data files are not Required, and a missing one gets no hint. A non-regular file such as a device
// or FIFO gets an Error but no ErrorCode.
AssetHealth RuntimeAssets::CheckDataFileByPath(const Context&, std::string_view key,
                                               std::string_view label, const std::string& path) {
  AssetHealth h{.Key = std::string(key), .Label = std::string(label), .Path = path};
  const std::string l(label);
  auto st = Look(env_, h, l + ": файл не найден", l + ": путь является каталогом", "");
  if (!st) return h;
  if (st->type != platform::FileType::kRegular) {
    h.Error = l + ": " + std::string(platform::kErrNotRegularFile.text);
    return h;
  }
  h.Valid = h.Ready = true;
  if (auto sum = FileSHA256(path)) h.SHA256 = *sum;
  return h;
}

// Dispatches on the definition key: "core" and "wintun" get their format checks, and every other
// key is checked as a plain data file.
AssetHealth RuntimeAssets::checkByKey(const Context& ctx, const RequiredAssetDef& def,
                                      const std::string& path) {
  if (def.Key == "core") return CheckCoreByPath(ctx, path);
  if (def.Key == "wintun") return CheckWintunByPath(ctx, path);
  return CheckDataFileByPath(ctx, def.Key, def.Label, path);
}

AssetHealth RuntimeAssets::CheckCore(const Context& ctx) {
  return CheckCoreByPath(ctx,
                         platform::JoinPath(layout_.GetCoreBinDir(), foundation::kCoreExeName));
}

AssetHealth RuntimeAssets::CheckWintun(const Context& ctx) {
  return CheckWintunByPath(ctx, platform::JoinPath(layout_.GetCoreBinDir(), "wintun.dll"));
}

AssetHealth RuntimeAssets::CheckDataFile(const Context& ctx, std::string_view key,
                                         std::string_view label, std::string_view name) {
  return CheckDataFileByPath(ctx, key, label, platform::JoinPath(layout_.GetCoreBinDir(), name));
}

// Serialized by versionMu_, so concurrent checks of the same path run the child at most once per
// cache miss.
RuntimeAssets::ProbeResult RuntimeAssets::readCoreVersion(const Context& ctx,
                                                          const std::string& path,
                                                          const platform::FileStat& st) {
  std::lock_guard lock(versionMu_);
  const auto now = Clock::now();
  if (auto it = versionCache_.find(path); it != versionCache_.end()) {
    const CachedVersion& c = it->second;
    // A cache entry is reused only while the file's size and nanosecond modification time are
    // unchanged and the entry is younger than ProbeCacheTTL; otherwise it is dropped and the core
    // is run again.
    if (c.size == st.size && c.modTimeNs == st.modTimeNs && now - c.at < opts_.ProbeCacheTTL) {
      return {.err = OkStatus(), .version = c.version};
    }
    versionCache_.erase(it);
  }
  // A context that is already cancelled or expired returns its error without starting a child.
  if (Status live = ctx.Err(); !live) return {.err = live, .version = ""};
  auto limit = opts_.ProbeTimeLimit;
  if (auto deadline = ctx.Deadline()) {
    // The time limit is the smaller of ProbeTimeLimit and the time left before the context
    // deadline, floored at 1 ms. For example, a 5000 ms limit with 300 ms left gives 300 ms, and a
    // deadline already passed gives 1 ms.
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
    limit = std::max(limit, std::chrono::milliseconds(1));
  }

  platform::ChildSpec spec;
  spec.program = path;
  spec.args = {"-v"};
  spec.workDir = DirOf(path);
  spec.captureLimit = opts_.ProbeCaptureLimit;
  files::HideCommandWindow(&spec);
  auto run = platform::RunCaptured(env_, std::move(spec), limit);
  if (!run)
    return {.err = Errorf("не удалось выполнить clash.exe -v: %w", run.error()), .version = ""};

  // Output is cleaned before the timeout and exit-code checks so that partial output can go into
  // the error text.
  const std::string shown = Shown(run->output.bytes);
  if (run->output.timedOut) {
    return {.err = Errorf("clash.exe -v не ответил за %d мс", static_cast<int64_t>(limit.count())),
            .version = ""};
  }
  if (run->exitCode != 0) {
    std::string text = Sprintf("clash.exe -v завершился с кодом %d", run->exitCode);
    if (!shown.empty()) text += ": " + shown;
    return {.err = Error(std::move(text)), .version = ""};
  }
  // Empty output counts as success with an unknown version and is not cached, so the next check
  // runs the core again.
  if (shown.empty()) return {.err = OkStatus(), .version = std::string(kVersionUnknown)};
  std::string version = MatchCoreVersion(utf8::Sanitize(run->output.bytes));
  // Matching runs on the full sanitized output rather than the trimmed Shown text, so a version
  // beyond the first 256 bytes is still found. When nothing matches, the cleaned output itself
  // becomes the version.
  version = version.empty() ? shown : CutUTF8(utf8::StripControls(version), kProbeShownBytes);
  versionCache_[path] = {.size = st.size, .modTimeNs = st.modTimeNs, .version = version, .at = now};
  return {.err = OkStatus(), .version = version};
}

// Checks every RequiredAssets entry at its bin-directory path and keys the results by definition
// key. Overall readiness needs only core and wintun; data files are reported but not required
// here.
RuntimeAssetStatus RuntimeAssets::GetStatus(const Context& ctx) {
  RuntimeAssetStatus s{.AppDir = layout_.AppDir(),
                       .DataDir = layout_.DataDir(),
                       .CoreBinDir = layout_.GetCoreBinDir(),
                       .SeedCoreBinDir = layout_.GetSeedCoreBinDir()};
  for (const RequiredAssetDef& def : RequiredAssets) {
    s.Assets[std::string(def.Key)] =
        checkByKey(ctx, def, platform::JoinPath(s.CoreBinDir, def.Name));
  }
  // Using operator[] here inserts a default, not-ready entry if a key was never checked, so a
  // missing definition reads as "not ready".
  s.CoreReady = s.Assets["core"].Ready;
  s.WintunReady = s.Assets["wintun"].Ready;
  s.Ready = s.CoreReady && s.WintunReady;
  return s;
}

namespace {

// The geo requirement needs the geoip, geosite, mmdb and asn entries to be present and ready; an
// absent key fails it.
bool RequirementSatisfied(const RuntimeAssetStatus& s, Requirement req) {
  if (req.NeedCore && !s.CoreReady) return false;
  if (req.NeedWintun && !s.WintunReady) return false;
  if (req.NeedGeo) {
    for (const char* key : {"geoip", "geosite", "mmdb", "asn"}) {
      auto it = s.Assets.find(key);
      if (it == s.Assets.end() || !it->second.Ready) return false;
    }
  }
  return true;
}

// Any key other than core and wintun counts as a geo data file for selection.
bool Selected(const RequiredAssetDef& def, Requirement req) {
  if (def.Key == "core") return req.NeedCore;
  if (def.Key == "wintun") return req.NeedWintun;
  return req.NeedGeo;
}

}  // namespace

// Whichever status the caller passes in is overwritten with the latest check, including after a
// repair. kForce always repairs, even when the requirement is already met.
Status RuntimeAssets::EnsureReady(const Context& ctx, Requirement req, RepairMode mode,
                                  RuntimeAssetStatus* status) {
  RuntimeAssetStatus local;
  RuntimeAssetStatus& s = status != nullptr ? *status : local;
  s = GetStatus(ctx);
  if (RequirementSatisfied(s, req) && mode != RepairMode::kForce) return OkStatus();
  Status repaired = RepairFromSeed(ctx, req, mode);
  s = GetStatus(ctx);
  // A repair error is returned before the readiness checks below; after a successful repair only
  // core and wintun readiness are rechecked, not the geo files.
  if (!repaired) return repaired;
  if (req.NeedCore && !s.CoreReady) {
    const AssetHealth& core = s.Assets["core"];
    return Errorf("ядро по-прежнему недоступно: %s (%s)", core.Error, core.Path);
  }
  if (req.NeedWintun && !s.WintunReady) {
    const AssetHealth& wintun = s.Assets["wintun"];
    return Errorf("wintun по-прежнему недоступен: %s (%s)", wintun.Error, wintun.Path);
  }
  return OkStatus();
}

Status RuntimeAssets::RepairFromSeed(const Context& ctx, Requirement req, RepairMode mode) {
  AssetState state = LoadAssetState();
  std::string manifestHash;
  if (auto bytes = env_.ReadFile(layout_.GetSeedAssetManifestPath(), kMaxSeedManifestBytes);
      bytes && !bytes->empty()) {
    manifestHash = platform::Sha256Hex(*bytes).value_or("");
  }
  // A manifest digest different from the recorded one marks an app update; an empty recorded
  // digest (no state yet) also counts as one when a manifest exists.
  const bool appUpdated = !manifestHash.empty() && manifestHash != state.SeedManifestSha256;
  const SeedCatalog catalog = LoadSeedCatalog();
  const std::string seedDir = layout_.GetSeedCoreBinDir();
  const std::string binDir = layout_.GetCoreBinDir();

  std::vector<std::string> errors;
  bool changed = false;
  for (const RequiredAssetDef& def : RequiredAssets) {
    if (!Selected(def, req)) continue;
    // Cancellation stops the loop and is reported with the collected errors; files copied before
    // it are still recorded in the state.
    if (Status live = ctx.Err(); !live) {
      errors.push_back(live.error().Text());
      break;
    }
    const std::string name(def.Name);
    const std::string seedPath = platform::JoinPath(seedDir, name);
    const std::string runtimePath = platform::JoinPath(binDir, name);

    AssetHealth seed = checkByKey(ctx, def, seedPath);
    // A seed file that differs from what the installation recorded for it is
    // damaged: copying it would install a broken file under a digest that is
    // not its own.
    if (auto item = catalog.Items.find(name); seed.Ready && item != catalog.Items.end()) {
      const SeedAssetMeta& meta = item->second;
      if (meta.Size > 0 && meta.Size != seed.Size) {
        seed.Ready = seed.Valid = false;
        seed.Error = Sprintf("размер %d байт не совпадает с манифестом seed (%d байт)", seed.Size,
                             meta.Size);
      } else if (!TrimSpace(meta.SHA256).empty() && !SameDigest(meta.SHA256, seed.SHA256)) {
        seed.Ready = seed.Valid = false;
        seed.Error = "SHA-256 не совпадает с манифестом seed";
      }
    }
    // A bad seed file is an error only for Required definitions; optional ones are logged and
    // skipped.
    if (!seed.Ready) {
      if (def.Required) {
        std::string msg = Sprintf("обязательный seed-ресурс недоступен: %s path=%s error=%s", name,
                                  seedPath, seed.Error);
        diag("[runtimeassets] " + msg);
        errors.push_back(std::move(msg));
      } else {
        diag(
            Sprintf("[runtimeassets] необязательный seed-ресурс недоступен, пропуск: %s path=%s "
                    "error=%s",
                    name, seedPath, seed.Error));
      }
      continue;
    }

    AssetHealth runtime = checkByKey(ctx, def, runtimePath);
    const bool isCoreAsset = def.Key == "core" || def.Key == "wintun";
    bool shouldCopy = false;
    switch (mode) {
      case RepairMode::kForce:
        shouldCopy = true;
        break;
      case RepairMode::kMissingOnly:
        shouldCopy = !runtime.Exists;
        break;
      case RepairMode::kInvalid:
        // In kInvalid mode, core and wintun are replaced when they are not ready or VersionProbeOK
        // is false; data files are replaced only when missing.
        shouldCopy = isCoreAsset ? (!runtime.Ready || !runtime.VersionProbeOK) : !runtime.Exists;
        break;
    }
    if (!shouldCopy) continue;
    // After an app update, a ready file whose digest differs from the one recorded at its last
    // copy counts as user-edited and is kept. A file with no record is overwritten. Without an app
    // update, this check is skipped.
    if (mode != RepairMode::kForce && runtime.Ready && appUpdated) {
      auto rec = state.CopiedAssets.find(name);
      if (rec != state.CopiedAssets.end()) {
        if (!SameDigest(rec->second.SHA256, runtime.SHA256)) {
          diag(
              Sprintf("[runtimeassets] ресурс %s изменён пользователем вручную, при обновлении "
                      "перезапись пропущена",
                      name));
          continue;
        }
      } else {
        diag(Sprintf(
            "[runtimeassets] для ресурса %s нет записи о копировании, синхронизация из seed",
            name));
      }
    }

    Status copied = env_.CreateDirs(binDir, 0755);
    if (copied) copied = files::CopyFile(env_, seedPath, runtimePath);
    if (!copied) {
      errors.push_back(Sprintf("не удалось скопировать seed-ресурс: %s -> %s: %v", seedPath,
                               runtimePath, copied.error()));
      continue;
    }
    diag("[runtimeassets] самовосстановление из seed успешно: " + name);
    std::string digest;
    // The recorded digest prefers the manifest's value, lowercased and trimmed, and falls back to
    // the digest computed from the seed file.
    if (auto item = catalog.Items.find(name); item != catalog.Items.end()) {
      digest = ToLowerASCII(TrimSpace(item->second.SHA256));
    }
    if (digest.empty()) digest = seed.SHA256;
    state.CopiedAssets[name] = CopiedAsset{.SHA256 = digest, .Source = "seed"};
    changed = true;
  }

  // State is saved whenever something was copied or the manifest changed, so the new manifest
  // digest is recorded even when no file needed copying. A save failure is added to the errors.
  if (changed || appUpdated) {
    state.SeedManifestSha256 = manifestHash;
    if (Status saved = SaveAssetState(state); !saved) {
      errors.push_back(Sprintf("не удалось сохранить asset-state: %v", saved.error()));
    }
  }
  if (errors.empty()) return OkStatus();
  std::string text;
  // All errors are joined with "; " into one message, so the caller sees every failed asset, not
  // only the first.
  for (const std::string& e : errors) {
    if (!text.empty()) text += "; ";
    text += e;
  }
  return Error(std::move(text));
}

// Reads the seed manifest under the size cap and requires a top-level object. Array entries that
// are not objects are skipped, and missing fields stay empty or 0.
Result<SeedManifest> RuntimeAssets::LoadSeedManifest() {
  auto bytes = env_.ReadFile(layout_.GetSeedAssetManifestPath(), kMaxSeedManifestBytes);
  if (!bytes) return bytes.error();
  auto doc = json::Parse(*bytes, {.maxDepth = kMaxManifestDepth});
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("asset-manifest.json: ожидается JSON-объект");
  SeedManifest m;
  m.GeneratedAt = OptString(*doc, "generatedAt");
  if (auto it = doc->find("assets"); it != doc->end() && it->is_array()) {
    for (const json::Json& a : *it) {
      if (!a.is_object()) continue;
      m.Assets.push_back(SeedAssetMeta{.Name = OptString(a, "name"),
                                       .Path = OptString(a, "path"),
                                       .Source = OptString(a, "source"),
                                       .Version = OptString(a, "version"),
                                       .Size = OptInt(a, "size"),
                                       .SHA256 = OptString(a, "sha256")});
    }
  }
  return m;
}

// Never fails: a manifest error is kept in ManifestError with ManifestOK false and no items. An
// entry is keyed by the canonical form of its name, or of its path when the name is not
// recognized. Unrecognized entries are dropped, and a later duplicate replaces an earlier one.
SeedCatalog RuntimeAssets::LoadSeedCatalog() {
  SeedCatalog c{.ManifestPath = layout_.GetSeedAssetManifestPath()};
  auto m = LoadSeedManifest();
  if (!m) {
    c.ManifestError = m.error().Text();
    return c;
  }
  c.ManifestOK = true;
  for (SeedAssetMeta& a : m->Assets) {
    std::string canon = canonicalAssetName(a.Name);
    if (canon.empty()) canon = canonicalAssetName(a.Path);
    if (canon.empty()) continue;
    a.Name = canon;
    c.Items[canon] = std::move(a);
  }
  return c;
}

// Any read or parse failure gives an empty state, which RepairFromSeed treats as having no copy
// records and no recorded manifest digest. A record without a source defaults to "seed".
AssetState RuntimeAssets::LoadAssetState() {
  AssetState s;
  auto bytes = env_.ReadFile(assetStatePath(), kMaxAssetStateBytes);
  if (!bytes) return s;
  auto doc = json::Parse(*bytes, {.maxDepth = kMaxManifestDepth});
  if (!doc || !doc->is_object()) return s;
  s.SeedManifestSha256 = OptString(*doc, "seedManifestSha256");
  if (auto it = doc->find("copiedAssets"); it != doc->end() && it->is_object()) {
    for (const auto& [name, rec] : it->items()) {
      if (!rec.is_object()) continue;
      std::string source = OptString(rec, "source");
      s.CopiedAssets[name] = CopiedAsset{.SHA256 = OptString(rec, "sha256"),
                                         .Source = source.empty() ? "seed" : source};
    }
  }
  return s;
}

Status RuntimeAssets::SaveAssetState(const AssetState& state) {
  json::OrderedJson j;
  j["seedManifestSha256"] = state.SeedManifestSha256;
  json::OrderedJson copied = json::OrderedJson::object();
  for (const auto& [name, rec] : state.CopiedAssets) {
    json::OrderedJson r;
    r["sha256"] = rec.SHA256;
    r["source"] = rec.Source;
    copied[name] = std::move(r);
  }
  j["copiedAssets"] = std::move(copied);
  // Written atomically with 2-space indentation, a trailing newline and mode 0644.
  return files::WriteFileAtomic(env_, assetStatePath(), json::Dump(j, 2) + "\n", 0644);
}

}  // namespace ost::downloads
