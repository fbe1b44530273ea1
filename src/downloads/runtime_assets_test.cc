// The runtime assets over seed and data trees built in a temporary directory,
// with a real stand-in core (testing/fake_core_version) answering `-v`.
#include "downloads/runtime_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "platform/crypto.h"
#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
// The helper binary looked up next to the test executable; on Windows it carries the .exe suffix
// that the executable path includes.
constexpr char kFakeCoreName[] = "fake_core_version.exe";
#else
constexpr char kFakeCoreName[] = "fake_core_version";
#endif

// Equals the default Options::CoreMinSize, 5 << 20 = 5242880 bytes, the minimum quoted in the "4
// MiB" error text below.
constexpr int64_t kCoreMin = int64_t{5} << 20;

// The core's file name in the seed and core directories on this system.
const std::string kCore(foundation::kCoreExeName);

// The stand-in core padded to the smallest size a core may have. Appended
// bytes do not change how an ELF or PE executable runs.
const std::string& FakeCore() {
  // Built once on first use and shared by every test; later calls return the same bytes without
  // touching the disk again.
  static const std::string bytes = [] {
    platform::NativeEnv env;
    const std::string self = env.ExecutablePath().value_or("");
    // The directory of the running test executable: the text up to the last '/' or '\\', so either
    // separator works.
    const std::string path =
        platform::JoinPath(self.substr(0, self.find_last_of("/\\")), kFakeCoreName);
    std::string b = env.ReadFile(path).value_or("");
    // An empty read stays empty so SetUp can report the missing build; otherwise a 2 MiB binary is
    // zero-padded to exactly 5242880 bytes, and one already at or above the minimum is left as it
    // is.
    if (!b.empty() && static_cast<int64_t>(b.size()) < kCoreMin) b.resize(kCoreMin, '\0');
    return b;
  }();
  return bytes;
}

// "MZ" followed by 'w' up to `size`; the default 40 << 10 = 40960 bytes lies between WintunMinSize
// (32768) and WintunMaxSize (5 MiB), and the tests expect it to pass the DLL check.
std::string Wintun(size_t size = 40 << 10) {
  std::string b = "MZ";
  b.resize(size, 'w');
  return b;
}

// Hex SHA-256 for comparing with AssetHealth::SHA256 and the state file; value() assumes the
// digest can always be computed.
std::string Sha(std::string_view data) { return platform::Sha256Hex(data).value(); }

class RuntimeAssetsTest : public ::testing::Test {
 protected:
  // Every fixture test needs the real helper binary, so each one stops here when it was not found.
  void SetUp() override { ASSERT_FALSE(FakeCore().empty()) << "fake_core_version not built"; }

  foundation::Layout L() const { return {sb_.Path("app"), sb_.Path("data")}; }
  std::string SeedDir() const { return L().GetSeedCoreBinDir(); }
  std::string BinDir() const { return L().GetCoreBinDir(); }
  std::string Seed(const std::string& name) const { return platform::JoinPath(SeedDir(), name); }
  std::string Bin(const std::string& name) const { return platform::JoinPath(BinDir(), name); }

  // Writes `data` as the whole file at `path`, creating parent directories first.
  static void Put(const std::string& path, std::string_view data) {
    fs::create_directories(fs::path(path).parent_path());
    // Removes whatever is at the path first, so a directory left by an "is_dir" case is replaced
    // by a file instead of making fopen fail.
    fs::remove_all(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // Executable bits are needed on POSIX so the version query can start the core written here.
    fs::permissions(path, fs::perms(0755));
  }
  // Returns "<absent>" rather than "" when unreadable, so an absent file never compares equal to
  // an expected empty file.
  static std::string Get(const std::string& path) {
    return platform::Default().ReadFile(path).value_or("<absent>");
  }
  // The stand-in core at `path`, behaving as `mode` says (empty: it answers).
  static std::string CoreBytes(const std::string& mode) {
    // A non-empty mode is appended after the padded binary as a trailing "FAKE_CORE_MODE=" line;
    // modes used here are hang, fail, silent, flood and "print <text>". The file then differs from
    // FakeCore() in size and digest.
    return mode.empty() ? FakeCore() : FakeCore() + "\nFAKE_CORE_MODE=" + mode + "\n";
  }
  static void PutCore(const std::string& path, const std::string& mode = "") {
    Put(path, CoreBytes(mode));
  }
  void PutManifest(const std::string& body) { Put(L().GetSeedAssetManifestPath(), body); }
  // A manifest describing the seed files present, with their true digests.
  void PutTrueManifest() {
    std::string assets;
    // Only the core and the Wintun DLL are listed, and only if present in the seed, so the geo
    // files never appear in this manifest; names and digests need no JSON escaping.
    for (const std::string& name : {kCore, std::string("wintun.dll")}) {
      auto data = platform::Default().ReadFile(Seed(name));
      if (!data) continue;
      if (!assets.empty()) assets += ",";
      assets += R"({"name":")" + name + R"(","size":)" + std::to_string(data->size()) +
                R"(,"sha256":")" + Sha(*data) + R"("})";
    }
    PutManifest(R"({"generatedAt":"2025-01-01","assets":[)" + assets + "]}");
  }

  // Short probe limits keep the "hang" cases quick; a stuck query costs at most this long before
  // it is abandoned.
  RuntimeAssets::Options Opts() {
    RuntimeAssets::Options o;
#ifdef _WIN32
    o.ProbeTimeLimit = 3000ms;  // process start-up is slow under Wine
#else
    o.ProbeTimeLimit = 700ms;
#endif
    // Collects diagnostic lines instead of writing to standard error; the lock guards lines_ for
    // Lines(), though some tests touch lines_ directly.
    o.Diag = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Holds the app and data trees that L() places under it.
  testing::Sandbox sb_;
  platform::NativeEnv env_;
  Context ctx_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One file per case, checked by path; each row gives the expected code, error prefix, readiness,
// version text and probe result.
TEST_F(RuntimeAssetsTest, CoreCheck) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string code;       // expected ErrorCode
    std::string errPrefix;  // expected start of Error
    bool ready;
    std::string version;
    bool probeOK;
  };
  // Version shown when the file is a valid core but its `-v` gave no usable answer.
  const std::string unknown(kVersionUnknown);
  // Rows with an empty errPrefix always match starts_with. "hangs" and "fails" stay Ready: a
  // failed query does not make the core invalid, only its version unknown. "prints nothing" counts
  // as a successful query with an unknown version, while output without a version number is used
  // as the version text itself.
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "missing", "файл ядра не найден", false, "", false},
      {"directory", [](const std::string& p) { fs::create_directories(p); }, "is_dir",
       "путь к ядру является каталогом", false, "", false},
      {"4 MiB", [](const std::string& p) { Put(p, FakeCore().substr(0, 4 << 20)); }, "invalid_pe",
       "файл слишком мал: 4194304 байт (минимум 5242880 байт)", false, "", false},
      {"not an executable", [](const std::string& p) { Put(p, std::string(kCoreMin, 'x')); },
       "invalid_pe", "не является", false, "", false},
      {"truncated to nothing", [](const std::string& p) { Put(p, ""); }, "invalid_pe", "EOF", false,
       "", false},
      {"answers", [](const std::string& p) { PutCore(p); }, "", "", true, "v1.19.31", true},
      {"hangs", [](const std::string& p) { PutCore(p, "hang"); }, "", "", true, unknown, false},
      {"fails", [](const std::string& p) { PutCore(p, "fail"); }, "", "", true, unknown, false},
      {"prints nothing", [](const std::string& p) { PutCore(p, "silent"); }, "", "", true, unknown,
       true},
      {"no version in output", [](const std::string& p) { PutCore(p, "print custom build\n"); }, "",
       "", true, "custom build", true},
      {"version with suffix",
       [](const std::string& p) { PutCore(p, "print Mihomo 1.2.3-alpha+x y"); }, "", "", true,
       "v1.2.3-alpha+x", true},
  };
  // One instance for every case, so its version cache sees all of them.
  RuntimeAssets ra(env_, L(), Opts());
  for (const Case& tc : cases) {
    // A directory per case name keeps files apart and gives each case its own cache entry, since
    // the cache is keyed by path.
    const std::string path = sb_.Path("cases/" + tc.name + "/clash.exe");
    fs::create_directories(fs::path(path).parent_path());
    tc.make(path);
    AssetHealth h = ra.CheckCoreByPath(ctx_, path);
    EXPECT_EQ(h.Key, "core") << tc.name;
    EXPECT_TRUE(h.Required) << tc.name;
    EXPECT_EQ(h.ErrorCode, tc.code) << tc.name;
    EXPECT_TRUE(h.Error.starts_with(tc.errPrefix)) << tc.name << ": " << h.Error;
    EXPECT_EQ(h.Ready, tc.ready) << tc.name;
    EXPECT_EQ(h.Valid, tc.ready) << tc.name;
    EXPECT_EQ(h.Version, tc.version) << tc.name;
    EXPECT_EQ(h.VersionProbeOK, tc.probeOK) << tc.name;
    // A directory at the path counts as existing; only the "missing" case reports false.
    EXPECT_EQ(h.Exists, tc.name != "missing") << tc.name;
    if (tc.ready) {
      // Size, time and digest are filled only for usable files; the time bound just shows a real
      // time in seconds was set.
      EXPECT_EQ(h.SHA256, Sha(Get(path))) << tc.name;
      EXPECT_GE(h.Size, kCoreMin) << tc.name;
      EXPECT_GT(h.ModTime, 1'500'000'000) << tc.name;
    }
  }
}

// A failed query is reported in the hint, bounded and as valid UTF-8.
TEST_F(RuntimeAssetsTest, FailedProbeExplainsItselfInTheHint) {
  // Checks the Hint texts for the fail and hang modes, and how over-long and non-UTF-8 output is
  // kept.
  RuntimeAssets ra(env_, L(), Opts());
  PutCore(sb_.Path("fail/clash.exe"), "fail");
  AssetHealth failed = ra.CheckCoreByPath(ctx_, sb_.Path("fail/clash.exe"));
  // The fail mode exits with code 2 after printing "boom"; both the exit code and the output
  // appear in the hint.
  EXPECT_NE(failed.Hint.find("clash.exe -v завершился с кодом 2: boom"), std::string::npos)
      << failed.Hint;
  EXPECT_TRUE(failed.Hint.starts_with("Определение версии не удалось"));

  PutCore(sb_.Path("hang/clash.exe"), "hang");
  const auto start = std::chrono::steady_clock::now();
  AssetHealth hung = ra.CheckCoreByPath(ctx_, sb_.Path("hang/clash.exe"));
  // The bound is far above ProbeTimeLimit (700 ms, or 3000 ms on Windows), so passing shows the
  // hung child was stopped at the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // killed, not waited out
  EXPECT_NE(hung.Hint.find("не ответил"), std::string::npos) << hung.Hint;

  PutCore(sb_.Path("flood/clash.exe"), "flood");
  AssetHealth flood = ra.CheckCoreByPath(ctx_, sb_.Path("flood/clash.exe"));
  EXPECT_TRUE(flood.VersionProbeOK);
  // Flooding output still counts as an answer, but the version text is cut to 256 bytes.
  EXPECT_EQ(flood.Version.size(), 256u);

  // Output with bytes that are not valid UTF-8; the version must be valid UTF-8 yet still contain
  // the readable word.
  PutCore(sb_.Path("bytes/clash.exe"), "print \xff\xfe build \xd0");
  AssetHealth bytes = ra.CheckCoreByPath(ctx_, sb_.Path("bytes/clash.exe"));
  EXPECT_TRUE(utf8::Valid(bytes.Version)) << bytes.Version;
  EXPECT_NE(bytes.Version.find("build"), std::string::npos);
}

// The cache answers for the file it was filled from and nothing else: a core
// replaced by another (other size or time) is asked again.
TEST_F(RuntimeAssetsTest, VersionCacheFollowsTheFile) {
  // Exercises the cache key: path plus size plus modification time, all within the default 60 s
  // freshness.
  RuntimeAssets ra(env_, L(), Opts());
  const std::string path = sb_.Path("c/clash.exe");
  // "print v1.0.0" and "print v2.0.0" are the same length, so only the modification time can tell
  // the two files apart.
  PutCore(path, "print v1.0.0");
  const auto mtime = fs::last_write_time(path);
  EXPECT_EQ(ra.CheckCoreByPath(ctx_, path).Version, "v1.0.0");
  // Same size and time: the cached answer stands.
  PutCore(path, "print v2.0.0");
  // Restoring the old time makes size and time match the cached entry, so the stale v1.0.0 answer
  // is returned.
  fs::last_write_time(path, mtime);
  EXPECT_EQ(ra.CheckCoreByPath(ctx_, path).Version, "v1.0.0");
  // Same size, another time: asked again.
  fs::last_write_time(path, mtime + 5s);
  EXPECT_EQ(ra.CheckCoreByPath(ctx_, path).Version, "v2.0.0");
  // A longer mode line changes the size, which alone forces a new query.
  PutCore(path, "print v3.0.0 and more");
  EXPECT_EQ(ra.CheckCoreByPath(ctx_, path).Version, "v3.0.0");
  // A copy elsewhere with the same size and time gets its own answer.
  const std::string other = sb_.Path("d/clash.exe");
  PutCore(other, "print v4.0.0 and more");
  fs::last_write_time(other, fs::last_write_time(path));
  EXPECT_EQ(ra.CheckCoreByPath(ctx_, other).Version, "v4.0.0");
}

// The Wintun and data-file checks through the runtime paths under <dataDir>/core/bin.
TEST_F(RuntimeAssetsTest, WintunAndDataFileChecks) {
  RuntimeAssets ra(env_, L(), Opts());
  AssetHealth missing = ra.CheckWintun(ctx_);
  EXPECT_EQ(missing.ErrorCode, "missing");
  EXPECT_EQ(missing.Error, "wintun.dll не найден");
  EXPECT_EQ(missing.Hint,
            "Используйте «Восстановить встроенные компоненты» или «Установить драйвер».");

  // 1000 bytes is below WintunMinSize (32768), so the size check rejects it before anything else.
  Put(Bin("wintun.dll"), Wintun(1000));
  AssetHealth small = ra.CheckWintun(ctx_);
  EXPECT_EQ(small.ErrorCode, "invalid_pe");
  EXPECT_EQ(small.Error, "файл слишком мал: 1000 байт (минимум 32768 байт)");
  EXPECT_EQ(small.Hint, "Текущий wintun.dll повреждён или не является допустимой DLL Windows.");

  // The default 40960-byte DLL passes; Wintun has no version query, so VersionProbeOK stays false
  // while Version is still filled.
  Put(Bin("wintun.dll"), Wintun());
  AssetHealth ok = ra.CheckWintun(ctx_);
  EXPECT_TRUE(ok.Ready);
  EXPECT_FALSE(ok.VersionProbeOK);
  EXPECT_FALSE(ok.Version.empty());

  fs::create_directories(Bin("wintun.dll.d"));
  fs::remove(Bin("wintun.dll"));
  // A directory at the DLL's own path reports "is_dir" rather than "missing".
  fs::create_directories(Bin("wintun.dll"));
  EXPECT_EQ(ra.CheckWintun(ctx_).ErrorCode, "is_dir");

  EXPECT_EQ(ra.CheckDataFile(ctx_, "geoip", "GeoIP", "geoip.metadb").Error,
            "GeoIP: файл не найден");
  fs::create_directories(Bin("geosite.dat"));
  AssetHealth dir = ra.CheckDataFile(ctx_, "geosite", "GeoSite", "geosite.dat");
  EXPECT_EQ(dir.ErrorCode, "is_dir");
  EXPECT_EQ(dir.Error, "GeoSite: путь является каталогом");
  // Data files have no size bounds, so even an empty file is ready; its digest is that of the
  // empty string.
  Put(Bin("country.mmdb"), "");
  AssetHealth empty = ra.CheckDataFile(ctx_, "mmdb", "MMDB", "country.mmdb");
  EXPECT_TRUE(empty.Ready);  // an empty file is ready
  EXPECT_FALSE(empty.Required);
  EXPECT_EQ(empty.SHA256, Sha(""));
}

// Only the core is present at runtime, so CoreReady holds but Ready, which needs Wintun too, does
// not.
TEST_F(RuntimeAssetsTest, StatusAndItsJSON) {
  PutCore(Bin(kCore));
  RuntimeAssets ra(env_, L(), Opts());
  RuntimeAssetStatus s = ra.GetStatus(ctx_);
  EXPECT_TRUE(s.CoreReady);
  EXPECT_FALSE(s.WintunReady);
  EXPECT_FALSE(s.Ready);
  // One entry per RequiredAssets row, six, whether or not the file exists.
  EXPECT_EQ(s.Assets.size(), 6u);
  // The ASN database keeps its mixed-case name in the runtime directory.
  EXPECT_EQ(s.Assets["asn"].Path, Bin("ASN.mmdb"));
  EXPECT_EQ(s.SeedCoreBinDir, SeedDir());

  // A healthy core has empty error texts, which ToJSON leaves out.
  const json::OrderedJson core = s.Assets["core"].ToJSON();
  EXPECT_EQ(core["version"], "v1.19.31");
  EXPECT_EQ(core["versionProbeOK"], true);
  EXPECT_FALSE(core.contains("error"));
  // A missing data file has no digest, a false VersionProbeOK and no hint, so all three keys are
  // absent.
  const json::OrderedJson geo = s.Assets["geoip"].ToJSON();
  EXPECT_EQ(geo["errorCode"], "missing");
  EXPECT_FALSE(geo.contains("sha256"));
  EXPECT_FALSE(geo.contains("versionProbeOK"));
  EXPECT_FALSE(geo.contains("hint"));
  // OrderedJson keeps insertion order, so this fixes the field order the user interface receives
  // for a healthy core.
  std::vector<std::string> keys;
  for (const auto& [k, v] : core.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "path", "exists", "valid", "ready",
                                            "required", "size", "modTime", "sha256", "version",
                                            "versionProbeOK"}));
}

// Version extraction from `-v` output, without running any process.
TEST(CoreVersionTest, MatchCoreVersion) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "1.2.3- x" drops the dangling hyphen; "go1.24" is skipped because a version needs three
  // numbers; "vv1.2.3" yields a single leading v; two numbers or no text give "".
  const Case cases[] = {
      {"Mihomo Meta v1.19.31 linux amd64 with go1.24.0", "v1.19.31"},
      {"Mihomo Meta v1.19.3 windows amd64", "v1.19.3"},
      {"version 1.2.3", "v1.2.3"},
      {"1.2.3-alpha.1 built", "v1.2.3-alpha.1"},
      {"1.2.3- x", "v1.2.3"},
      {"go1.24 then 2.0.1", "v2.0.1"},
      {"vv1.2.3", "v1.2.3"},
      {"1.2", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(MatchCoreVersion(tc.in), tc.want) << tc.in;
}

// Name canonicalization on its own, with no files involved.
TEST(SeedCatalogTest, CanonicalNames) {
  struct Case {
    const char* in;
    std::string want;
  };
  // Spaces, directories (either separator), letter case and platform suffixes all reduce to the
  // runtime name; two ASN spellings map to "ASN.mmdb"; names not known give "".
  const Case cases[] = {
      {"mihomo-windows-amd64.exe", kCore},
      {" bin/Mihomo.EXE ", kCore},
      {"..\\x\\clash", kCore},
      {"mihomo-linux-amd64-compatible", kCore},
      {"Wintun.dll", "wintun.dll"},
      {"asn.dat", "ASN.mmdb"},
      {"GeoLite2-ASN.mmdb", "ASN.mmdb"},
      {"model.bin", "Model.bin"},
      {"readme.txt", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(canonicalAssetName(tc.in), tc.want) << tc.in;
}

TEST_F(RuntimeAssetsTest, SeedCatalog) {
  RuntimeAssets ra(env_, L(), Opts());
  // No manifest file yet: the catalog is not OK and carries an error text.
  SeedCatalog none = ra.LoadSeedCatalog();
  EXPECT_FALSE(none.ManifestOK);
  EXPECT_FALSE(none.ManifestError.empty());

  // Entries: a renamed core, an empty name that falls back to its path, a file not ours, a
  // non-object and a size of the wrong type.
  PutManifest(R"({"generatedAt":"g","assets":[
      {"name":"mihomo-windows-amd64.exe","path":"bin/clash.exe","size":7,"sha256":"AB"},
      {"name":"","path":"bin/wintun.dll","version":"0.14"},
      {"name":"notes.txt"},
      "junk",
      {"name":"geosite.dat","size":"big"}]})");
  SeedCatalog c = ra.LoadSeedCatalog();
  ASSERT_TRUE(c.ManifestOK) << c.ManifestError;
  // The core, the DLL found by path and geosite; "notes.txt" and "junk" are dropped.
  EXPECT_EQ(c.Items.size(), 3u);
  EXPECT_EQ(c.Items[kCore].Size, 7);
  EXPECT_EQ(c.Items[kCore].SHA256, "AB");
  EXPECT_EQ(c.Items["wintun.dll"].Version, "0.14");
  // A size of the wrong type reads as 0 but the entry is kept.
  EXPECT_EQ(c.Items["geosite.dat"].Size, 0);

  // Deeply nested arrays are refused rather than parsed.
  std::string deep(100, '[');
  PutManifest(deep + std::string(100, ']'));
  EXPECT_FALSE(ra.LoadSeedCatalog().ManifestOK);
  // Over 2 MiB of padding exceeds kMaxSeedManifestBytes (1 MiB), so the manifest is refused before
  // parsing.
  PutManifest(R"({"assets":[)" + std::string(2 << 20, ' ') + "]}");
  EXPECT_FALSE(ra.LoadSeedCatalog().ManifestOK);
}

// The repair paths of the core: each broken runtime core is replaced by the
// seed's in "invalid" mode, and the copy is recorded.
TEST_F(RuntimeAssetsTest, RepairReplacesABrokenCore) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  // Each way the runtime core can be unusable: absent, too small, not an executable, or failing
  // its version query.
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}},
      {"4 MiB", [](const std::string& p) { Put(p, FakeCore().substr(0, 4 << 20)); }},
      {"not executable", [](const std::string& p) { Put(p, std::string(kCoreMin, 'x')); }},
      {"does not answer -v", [](const std::string& p) { PutCore(p, "hang"); }},
      {"fails -v", [](const std::string& p) { PutCore(p, "fail"); }},
  };
  for (const Case& tc : cases) {
    // Both trees are rebuilt for every case so no state file or earlier copy carries over.
    fs::remove_all(sb_.Path("data"));
    fs::remove_all(sb_.Path("app"));
    PutCore(Seed(kCore));
    PutTrueManifest();
    tc.make(Bin(kCore));
    RuntimeAssets ra(env_, L(), Opts());
    // The seed core is asked first; its answer must not stand for the runtime core.
    ASSERT_TRUE(ra.RepairFromSeed(ctx_, RequireCoreOnly, RepairMode::kInvalid)) << tc.name;
    // The runtime core now holds exactly the seed's bytes.
    EXPECT_EQ(Get(Bin(kCore)), FakeCore()) << tc.name;
    AssetHealth h = ra.CheckCore(ctx_);
    EXPECT_TRUE(h.Ready && h.VersionProbeOK) << tc.name;
    AssetState st = ra.LoadAssetState();
    EXPECT_EQ(st.CopiedAssets[kCore].SHA256, Sha(FakeCore())) << tc.name;
    EXPECT_EQ(st.CopiedAssets[kCore].Source, "seed") << tc.name;
    // The state records the digest of the manifest in force at the copy, which later repairs
    // compare to detect an installation update.
    EXPECT_EQ(st.SeedManifestSha256, Sha(Get(L().GetSeedAssetManifestPath()))) << tc.name;
  }
  // The success line appears for at least one of the cases.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "[runtimeassets] самовосстановление из seed успешно: " + kCore),
            lines_.end());
}

TEST_F(RuntimeAssetsTest, EnsureReady) {
  PutCore(Seed(kCore));
  Put(Seed("wintun.dll"), Wintun());
  PutTrueManifest();
  // A runtime core cut to 4 MiB is too small, so kInvalid mode repairs it.
  Put(Bin(kCore), FakeCore().substr(0, 4 << 20));
  RuntimeAssets ra(env_, L(), Opts());

  RuntimeAssetStatus s;
  // Only the core is asked for, so Wintun is neither checked nor copied.
  ASSERT_TRUE(ra.EnsureReady(ctx_, RequireCoreOnly, RepairMode::kInvalid, &s));
  EXPECT_TRUE(s.CoreReady);
  EXPECT_FALSE(s.WintunReady);  // not asked for, not looked at
  EXPECT_FALSE(fs::exists(Bin("wintun.dll")));

  // Asking for TUN now copies the seed DLL too.
  ASSERT_TRUE(ra.EnsureReady(ctx_, RequireTun, RepairMode::kInvalid, &s));
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(Get(Bin("wintun.dll")), Wintun());

  // Satisfied: nothing is copied.
  lines_.clear();
  // Every asked-for asset is usable, so no repair runs and no line is written.
  ASSERT_TRUE(ra.EnsureReady(ctx_, RequireTun, RepairMode::kInvalid, &s));
  EXPECT_TRUE(Lines().empty());

  // Neither seed nor runtime usable: the repair's error, then the status.
  fs::remove(Seed(kCore));
  // With neither copy present the repair fails first, and that error is returned, not a separate
  // "still unusable" one.
  fs::remove(Bin(kCore));
  Status st = ra.EnsureReady(ctx_, RequireCoreOnly, RepairMode::kInvalid, &s);
  ASSERT_FALSE(st);
  // The error text names the seed path and the seed check's own error.
  EXPECT_EQ(st.error().Text(), "обязательный seed-ресурс недоступен: " + kCore +
                                   " path=" + Seed(kCore) + " error=файл ядра не найден");
  EXPECT_FALSE(s.CoreReady);
}

// No manifest is written here; the runtime core is already valid, so only Wintun needs the seed.
TEST_F(RuntimeAssetsTest, MissingSeedWintun) {
  PutCore(Seed(kCore));
  PutCore(Bin(kCore));
  RuntimeAssets ra(env_, L(), Opts());
  // The seed DLL is missing and Wintun is required for TUN, so the repair fails.
  Status tun = ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid);
  ASSERT_FALSE(tun);
  const std::string want =
      "обязательный seed-ресурс недоступен: wintun.dll path=" + Seed("wintun.dll") +
      " error=wintun.dll не найден";
  EXPECT_EQ(tun.error().Text(), want);
  // The failure is also reported as exactly one diagnostic line with the same text.
  EXPECT_EQ(Lines(), std::vector<std::string>{"[runtimeassets] " + want});

  lines_.clear();
  // Without Wintun in the request, nothing needs the absent seed file, so the repair succeeds
  // silently.
  EXPECT_TRUE(ra.RepairFromSeed(ctx_, RequireCoreOnly, RepairMode::kInvalid));
  EXPECT_TRUE(Lines().empty());
}

// A seed file that differs from the manifest (cut short, or other bytes) is
// refused and the runtime file stays as it was.
TEST_F(RuntimeAssetsTest, DamagedSeedIsNotInstalled) {
  // The manifest describes the undamaged seed core.
  PutCore(Seed(kCore));
  PutTrueManifest();
  const std::string runtime = std::string(100, 'r');
  struct Case {
    std::string name;
    std::string seed;
    std::string want;
  };
  // The first seed is 4 bytes longer than the manifest says; the second has the same size with one
  // byte changed, so only the digest catches it.
  const std::vector<Case> cases = {
      {"truncated", FakeCore() + "tail", "не совпадает с манифестом seed"},
      {"wrong hash",
       [] {
         std::string b = FakeCore();
         b[b.size() - 1] = 'x';
         return b;
       }(),
       "SHA-256 не совпадает с манифестом seed"},
  };
  for (const Case& tc : cases) {
    Put(Seed(kCore), tc.seed);
    // A 100-byte runtime core is invalid, so kInvalid mode does try to replace it.
    Put(Bin(kCore), runtime);
    RuntimeAssets ra(env_, L(), Opts());
    Status st = ra.RepairFromSeed(ctx_, RequireCoreOnly, RepairMode::kInvalid);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_NE(st.error().Text().find(tc.want), std::string::npos) << st.error().Text();
    // The refused seed leaves the runtime file untouched.
    EXPECT_EQ(Get(Bin(kCore)), runtime) << tc.name;
  }
}

// After an installation update, a file the user replaced since the last
// restore is left alone; one without a record is restored.
TEST_F(RuntimeAssetsTest, UserChangedFilesSurviveAnUpdate) {
  // The first repair copies both files and records their digests.
  Put(Seed("wintun.dll"), Wintun());
  PutCore(Seed(kCore));
  PutTrueManifest();
  RuntimeAssets ra(env_, L(), Opts());
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid));

  // The user puts their own DLL and core (one that does not answer -v) in place.
  const std::string own = Wintun(50 << 10);
  // A different but valid DLL, 50 KiB, and a core that hangs on `-v`, which still counts as valid.
  Put(Bin("wintun.dll"), own);
  PutCore(Bin(kCore), "hang");
  const std::string ownCore = Get(Bin(kCore));
  // The installation is updated: a new manifest.
  Put(Seed("wintun.dll"), Wintun(60 << 10));
  // The seed DLL changed to 60 KiB, so the manifest and its digest differ from the recorded one:
  // the installation was updated.
  PutTrueManifest();
  lines_.clear();
  // The new manifest digest makes the repair consider both files; their digests differ from the
  // recorded copies, so both are spared.
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid));
  EXPECT_EQ(Get(Bin("wintun.dll")), own);
  EXPECT_EQ(Get(Bin(kCore)), ownCore);
  // One line per spared file, the core before Wintun.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[runtimeassets] ресурс " + kCore +
                             " изменён пользователем вручную, при обновлении перезапись пропущена",
                         "[runtimeassets] ресурс wintun.dll изменён пользователем вручную, при "
                         "обновлении перезапись пропущена"}));

  // A file never restored before has no record: synced from the seed.
  AssetState st = ra.LoadAssetState();
  // Dropping the DLL's record and changing the manifest digest gives another update with no record
  // for the DLL.
  st.CopiedAssets.erase("wintun.dll");
  st.SeedManifestSha256 = "old";
  ASSERT_TRUE(ra.SaveAssetState(st));
  lines_.clear();
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid));
  // A file with no copy record is taken from the seed, while the core, whose record differs, is
  // still spared.
  EXPECT_EQ(Get(Bin("wintun.dll")), Wintun(60 << 10));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[runtimeassets] ресурс " + kCore +
                             " изменён пользователем вручную, при обновлении перезапись пропущена",
                         "[runtimeassets] для ресурса wintun.dll нет записи о копировании, "
                         "синхронизация из seed",
                         "[runtimeassets] самовосстановление из seed успешно: wintun.dll"}));
  // Force overrides the protection.
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kForce));
  // Force copies regardless of the record, replacing the user's core.
  EXPECT_EQ(Get(Bin(kCore)), FakeCore());
}

TEST_F(RuntimeAssetsTest, ModesAndOptionalAssets) {
  // Seed has the core and geoip only; no manifest is written.
  PutCore(Seed(kCore));
  Put(Seed("geoip.metadb"), "seed-geoip");
  RuntimeAssets ra(env_, L(), Opts());
  const Requirement all{.NeedCore = true, .NeedGeo = true};

  // An empty geoip file exists, and kMissingOnly copies only absent files.
  Put(Bin("geoip.metadb"), "");  // exists: only force replaces it
  PutCore(Bin(kCore), "hang");
  // The hanging core also exists, so it is kept too.
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, all, RepairMode::kMissingOnly));
  EXPECT_EQ(Get(Bin("geoip.metadb")), "");
  EXPECT_NE(Get(Bin(kCore)), FakeCore());
  // Missing optional seed files are skipped with a line each, no error.
  const auto lines = Lines();
  // The three other optional geo files (geosite, mmdb, asn) are absent from the seed: one skip
  // line each and no error.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "[runtimeassets] необязательный seed-ресурс недоступен, пропуск: ");
                          }),
            3);

  // Force replaces every selected file that the seed has.
  ASSERT_TRUE(ra.RepairFromSeed(ctx_, all, RepairMode::kForce));
  EXPECT_EQ(Get(Bin("geoip.metadb")), "seed-geoip");
  EXPECT_EQ(Get(Bin(kCore)), FakeCore());
}

TEST_F(RuntimeAssetsTest, AssetStateFile) {
  RuntimeAssets ra(env_, L(), Opts());
  // Malformed JSON in the state file reads as an empty state.
  Put(Bin("asset-state.json"), "{not json");
  EXPECT_TRUE(ra.LoadAssetState().CopiedAssets.empty());
  // Source is not set, so the default "seed" is written.
  AssetState st;
  st.SeedManifestSha256 = "abc";
  st.CopiedAssets["clash.exe"] = {.SHA256 = "d1"};
  ASSERT_TRUE(ra.SaveAssetState(st));
  // Two-space indentation, the manifest digest before copiedAssets, and a trailing newline.
  EXPECT_EQ(Get(Bin("asset-state.json")),
            "{\n  \"seedManifestSha256\": \"abc\",\n  \"copiedAssets\": {\n    \"clash.exe\": {\n"
            "      \"sha256\": \"d1\",\n      \"source\": \"seed\"\n    }\n  }\n}\n");
  EXPECT_EQ(ra.LoadAssetState().CopiedAssets["clash.exe"].SHA256, "d1");
}

// Failures of the copy and of the state file are reported, every asset is
// still tried, and nothing outside the data directory is written.
TEST_F(RuntimeAssetsTest, CopyAndSaveFailures) {
  // FaultyEnv runs the real operations but lets chosen ones fail.
  PutCore(Seed(kCore));
  Put(Seed("wintun.dll"), Wintun());
  testing::FaultyEnv env;
  // Renames whose source mentions the core's name or "asset-state" fail, hitting both the core
  // copy and the state save while Wintun's copy goes through.
  env.Fail(testing::FaultyEnv::Op::kRename, [](const std::string& from, const std::string&) {
    return from.find(kCore) != std::string::npos || from.find("asset-state") != std::string::npos;
  });
  RuntimeAssets ra(env, L(), Opts());
  // The repair does not stop at the core: Wintun is still copied and the state save is still
  // tried.
  Status st = ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid);
  ASSERT_FALSE(st);
  const std::string& text = st.error().Text();
  EXPECT_TRUE(text.starts_with("не удалось скопировать seed-ресурс: " + Seed(kCore) + " -> " +
                               Bin(kCore) + ": "))
      << text;
  // The state-save failure is appended after the copy failure, joined by "; ".
  EXPECT_NE(text.find("; не удалось сохранить asset-state: "), std::string::npos) << text;
  EXPECT_EQ(Get(Bin("wintun.dll")), Wintun());
  // Every recorded write and rename targets the runtime directory; the seed is never written.
  for (const std::string& call : env.Calls()) {
    if (call.starts_with("write ") || call.starts_with("rename ")) {
      EXPECT_NE(call.find(BinDir()), std::string::npos) << call;
    }
  }
}

// The repair lines reach the real standard error of a process: the test runs
// its own binary again as a child that repairs with the default sink.
TEST_F(RuntimeAssetsTest, RepairLinesOnStandardError) {
  // In the child run the variable is set: repair with default Options, so lines go to standard
  // error, then return without assertions.
  if (const std::string dir = platform::GetEnv("OST_ASSETS_REPAIR_DIR"); !dir.empty()) {
    // No Options argument: Diag stays empty, which selects standard error.
    RuntimeAssets ra(
        env_, foundation::Layout(platform::JoinPath(dir, "app"), platform::JoinPath(dir, "data")));
    (void)ra.RepairFromSeed(ctx_, RequireTun, RepairMode::kInvalid);
    // Only the parent checks results; the child's repair error for the missing Wintun is expected
    // and ignored.
    return;
  }
  // Only the seed core exists, so the child repairs the core and reports the missing required DLL.
  PutCore(Seed(kCore));
  platform::ChildSpec spec;
  spec.program = env_.ExecutablePath().value();
  // Runs just this test in the child so no other test writes to the shared sandbox.
  spec.args = {"--gtest_filter=RuntimeAssetsTest.RepairLinesOnStandardError"};
  spec.env = {{"OST_ASSETS_REPAIR_DIR", sb_.Root()}};
  // Runs the child with its output captured, and waits up to 60 s for it to exit.
  auto run = platform::RunCaptured(env_, spec, 60s);
  ASSERT_TRUE(run) << run.error().Text();
  // The child returns before any assertion, so a non-zero exit means it crashed or gtest failed.
  EXPECT_EQ(run->exitCode, 0);
  std::string out = run->output.bytes;
  std::erase(out, '\r');  // text-mode streams on Windows
  EXPECT_NE(out.find("[runtimeassets] самовосстановление из seed успешно: " + kCore + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[runtimeassets] обязательный seed-ресурс недоступен: wintun.dll path=" +
                     Seed("wintun.dll") + " error=wintun.dll не найден\n"),
            std::string::npos)
      << out;
  // The child repaired the core inside the parent's sandbox.
  EXPECT_EQ(Get(Bin(kCore)), FakeCore());
}

}  // namespace
}  // namespace ost::downloads
