// The downloader's parts that need no server: error sanitising, the swap with
// its backup, digests, destination lock keys, client order, argument checks.
#include "downloads/downloader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::downloads {
namespace {

// Turns success into the text "OK", so each table below can compare one string whether it expects
// success or an error.
std::string ErrText(const Status& st) { return st ? std::string("OK") : st.error().Text(); }

TEST(SanitizeDownloadErrorTest, RemovesSignedAddressesAndCuts) {
  platform::NativeEnv env;
  Downloader dl(env);
  // Builds "a" followed by 500 two-byte "ж", 1001 bytes in all. A 360-byte prefix would end on
  // byte 359, which is the first byte of the 180th "ж". The cut must therefore step back to 359
  // bytes: "a" plus 179 whole letters.
  const std::string cyr = "a" + [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string name, in, want;
  };
  // The cases cover several rules. A signed asset host is replaced by a placeholder. A release
  // download URL keeps its path and loses only the query, unless it does not parse. Other GitHub
  // pages stay as they are. Elsewhere, only the signed parameters go: x=1 survives. A parameter
  // with an empty value is kept.
  const std::vector<Case> cases = {
      {"signed asset address",
       "Get \"https://objects.githubusercontent.com/github-production-release-asset/1/2"
       "?sp=r&sv=2018-11-09&sig=abc\": EOF",
       "Get \"адрес загрузки ассета GitHub Release\": EOF"},
      {"new asset host", "Get https://release-assets.githubusercontent.com/x?sig=1 failed",
       "Get адрес загрузки ассета GitHub Release failed"},
      {"release download keeps its path",
       "Get \"https://github.com/o/r/releases/download/v1/geo.dat?token=t\": timeout",
       "Get \"https://github.com/o/r/releases/download/v1/geo.dat\": timeout"},
      {"release download that does not parse",
       "Get https://github.com/o/r/releases/download/v1/%zz?token=t: x",
       "Get адрес загрузки GitHub Release x"},
      {"other GitHub pages untouched", "see https://github.com/o/r?tab=1 now",
       "see https://github.com/o/r?tab=1 now"},
      {"signed parameters elsewhere", "failed https://cdn.example/f?x=1&se=2024&sig=abc rest",
       "failed https://cdn.example/f?x=1 rest"},
      {"parameter without value kept", "a?sig= b", "a?sig= b"},
      {"1000 bytes", std::string(1000, 'e'), std::string(360, 'e') + "..."},
      {"cut on a character boundary", cyr, cyr.substr(0, 359) + "..."},
      {"short text untouched", "HTTP 404", "HTTP 404"},
  };
  // Every result must still be an error, match the expected text, and be valid UTF-8 even after
  // the cut.
  for (const Case& tc : cases) {
    const Status got = dl.SanitizeDownloadError(Error(tc.in));
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.name;
    EXPECT_TRUE(utf8::Valid(got.error().Text())) << tc.name;
  }

  // Success passes through as success. A cancellation keeps its kind and its full text, even
  // though the text contains sig=.
  EXPECT_TRUE(dl.SanitizeDownloadError(OkStatus()));
  const Error canceled = Errorf("Get \"https://x/?sig=1\": %w", Error(kErrCanceled));
  const Status kept = dl.SanitizeDownloadError(canceled);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(kErrCanceled));
  EXPECT_EQ(kept.error().Text(), canceled.Text());
  // Any other error comes back as a new error with only its text, so kind checks such as
  // Is(kErrTooLarge) no longer match.
  const Status plain = dl.SanitizeDownloadError(Error(kErrTooLarge));
  EXPECT_FALSE(plain.error().Is(kErrTooLarge)) << "the result carries only the text";
}

TEST(SanitizeDownloadErrorTest, HostsAreSettings) {
  platform::NativeEnv env;
  DownloaderConfig cfg;
  cfg.GitHub.Web = "mirror.example";
  cfg.GitHub.AssetStorage = {"blobs.mirror.example"};
  Downloader dl(env, cfg);
  EXPECT_EQ(ErrText(dl.SanitizeDownloadError(Error(
                "a https://blobs.mirror.example/x b https://objects.githubusercontent.com/y"))),
            "a адрес загрузки ассета GitHub Release b https://objects.githubusercontent.com/y");
  EXPECT_EQ(ErrText(dl.SanitizeDownloadError(
                Error("https://mirror.example/o/r/releases/download/t/f?q=1"))),
            "https://mirror.example/o/r/releases/download/t/f");
}

// The swap's failure paths, seen through failed renames.
class ReplaceFileTest : public ::testing::Test {
 protected:
  using Op = ost::testing::FaultyEnv::Op;
  // Matches only renames whose source ends in ".tmp", the last step of the swap. No message is
  // given, so the error carries the text expected in FailuresKeepThePreviousFile.
  void FailFinalRename() {
    env_.Fail(Op::kRename,
              [](const std::string& from, const std::string&) { return from.ends_with(".tmp"); });
  }
  // Matches renames onto ".bak", the first step that moves the old file aside. Its message appears
  // after the prefix in the expected error.
  void FailBackupRename() {
    env_.Fail(
        Op::kRename, [](const std::string&, const std::string& to) { return to.ends_with(".bak"); },
        "injected backup failure");
  }

  // Members are built in declaration order. This puts env_ before dl_, which holds a reference to
  // it, and sb_ before dest_, which asks it for a path.
  ost::testing::Sandbox sb_;
  ost::testing::FaultyEnv env_;
  Downloader dl_{env_};
  std::string dest_ = sb_.Path("d/file.dat");
  std::string tmp_ = dest_ + ".tmp";
  std::string bak_ = dest_ + ".bak";
};

// The first swap has no previous file. The second finds a stale ".bak" beforehand, yet afterwards
// neither ".bak" nor ".tmp" is left behind.
TEST_F(ReplaceFileTest, SwapsAndKeepsNoBackup) {
  sb_.WriteFile("d/file.dat.tmp", "new");
  ASSERT_TRUE(dl_.ReplaceFile(tmp_, dest_)) << "no previous file";
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "new");
  sb_.WriteFile("d/file.dat.tmp", "newer");
  sb_.WriteFile("d/file.dat.bak", "stale backup");
  ASSERT_TRUE(dl_.ReplaceFile(tmp_, dest_));
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "newer");
  EXPECT_FALSE(env_.Exists(bak_));
  EXPECT_FALSE(env_.Exists(tmp_));
}

// When the final rename fails, the old content is back at the destination and no ".bak" remains,
// so the backup was moved back. Heal clears the injected fault before the second failure is set
// up.
TEST_F(ReplaceFileTest, FailuresKeepThePreviousFile) {
  sb_.WriteFile("d/file.dat", "old");
  sb_.WriteFile("d/file.dat.tmp", "new");
  FailFinalRename();
  EXPECT_EQ(ErrText(dl_.ReplaceFile(tmp_, dest_)),
            "не удалось заменить целевой файл: injected rename failure");
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "old");
  EXPECT_FALSE(env_.Exists(bak_));

  env_.Heal();
  FailBackupRename();
  EXPECT_EQ(ErrText(dl_.ReplaceFile(tmp_, dest_)),
            "не удалось создать резервную копию старого файла: injected backup failure");
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "old");
}

// Only ".bak" exists here. Even though the final rename fails, the destination ends up holding
// "old", so the backup was restored before the swap was attempted.
TEST_F(ReplaceFileTest, BackupLeftByACrashIsRestoredFirst) {
  // A crash between the two renames leaves only the backup.
  sb_.WriteFile("d/file.dat.bak", "old");
  sb_.WriteFile("d/file.dat.tmp", "new");
  FailFinalRename();
  EXPECT_FALSE(dl_.ReplaceFile(tmp_, dest_));
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "old") << "the backup must not be deleted as stale";

  env_.Heal();
  ASSERT_TRUE(env_.RemoveFile(dest_));
  sb_.WriteFile("d/file.dat.bak", "old");
  Options o;
  o.URLs = {"file:///nowhere"};
  o.DestPath = dest_;
  EXPECT_FALSE(dl_.FetchSmallFileAtomic(Context(), o));
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "old") << "a failed fetch leaves the restored file";
  EXPECT_FALSE(env_.Exists(bak_));

  ASSERT_TRUE(env_.RemoveFile(dest_));
  sb_.WriteFile("d/file.dat.bak", "old");
  o.DestPath = dest_;
  // A zero timeout gives a context that has already expired. The large download fails, yet the
  // backup has still been restored.
  EXPECT_FALSE(
      dl_.DownloadLargeAssetAtomic(Context::WithTimeout(Context(), std::chrono::seconds(0)), o));
  EXPECT_EQ(sb_.ReadFile("d/file.dat"), "old");
}

TEST(VerifySHA256Test, ComparesHexDigests) {
  ost::testing::Sandbox sb;
  sb.WriteFile("f", "abc");
  const std::string path = sb.Path("f");
  // The digest expected for the three-byte file "abc", as the "match" case confirms.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string name, path, expected, want;
  };
  std::string upper = abc;
  // An upper-case copy, which together with the surrounding spaces checks that the comparison
  // ignores case and trims the input.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // " " trims to empty, so the missing file is never opened and the result is OK. With a real
  // digest the same missing path reports the open error instead.
  const std::vector<Case> cases = {
      {"match", path, abc, "OK"},
      {"upper case and spaces", path, "  " + upper + "\n", "OK"},
      {"mismatch", path, std::string(64, '0'), "SHA256 не совпадает"},
      {"empty expected never reads", sb.Path("missing"), " ", "OK"},
      {"missing file", sb.Path("missing"), abc, "не удалось открыть файл " + sb.Path("missing")},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ErrText(VerifySHA256(tc.path, tc.expected)), tc.want) << tc.name;
  }
}

// Case differences, including Cyrillic ones, "." and ".." segments, and relative paths all map to
// the same key. Different file names still map to different keys.
TEST(DestLockKeyTest, SpellingsOfOnePathShareAKey) {
  EXPECT_EQ(DestLockKey("/data/Subs/Profile.yaml"), DestLockKey("/data/subs/PROFILE.yaml"));
  EXPECT_EQ(DestLockKey("/data/./a/../Profile.yaml"), DestLockKey("/data/profile.yaml"));
  EXPECT_EQ(DestLockKey("/data/Подписка.yaml"), DestLockKey("/data/подписка.yaml"));
  EXPECT_EQ(DestLockKey("rel/x"), DestLockKey(std::filesystem::absolute("rel/x").string()));
  EXPECT_NE(DestLockKey("/data/one.yaml"), DestLockKey("/data/two.yaml"));
}

// Without a usable proxy address, only the direct client is returned. The proxy client always has
// a 30 s overall timeout, whatever timeout is passed in, while the direct one gets the requested
// 60 s. No client reuses connections.
TEST(ClientsTest, OrderFollowsTheStrategy) {
  platform::NativeEnv env;
  Downloader dl(env);
  struct Case {
    std::string name;
    std::optional<DownloadStrategy> strategy;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no strategy", std::nullopt, {"direct"}},
      {"no proxy address", DownloadStrategy{"", true}, {"direct"}},
      {"proxy preferred", DownloadStrategy{"http://127.0.0.1:7890", true}, {"proxy", "direct"}},
      {"proxy as fallback", DownloadStrategy{"http://127.0.0.1:7890", false}, {"direct", "proxy"}},
  };
  for (const Case& tc : cases) {
    StrategyFunc fn;
    // A missing strategy leaves fn empty, which is a different case from a strategy whose ProxyURL
    // is empty.
    if (tc.strategy) fn = [s = *tc.strategy] { return s; };
    std::vector<std::string> got;
    for (const net::Client& client : dl.BuildOrderedClients(fn, std::chrono::seconds(60))) {
      const net::ClientOptions& c = client.Options();
      got.push_back(c.Name);
      EXPECT_FALSE(c.ReuseConnections) << tc.name;
      if (c.Name == "proxy") {
        EXPECT_EQ(c.ProxyURL, "http://127.0.0.1:7890") << tc.name;
        EXPECT_EQ(c.Timeout, std::chrono::seconds(30)) << tc.name;
      } else {
        EXPECT_EQ(c.Timeout, std::chrono::seconds(60)) << tc.name;
      }
    }
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

// A DestPath made only of whitespace counts as empty for both operations. The large download also
// rejects an empty URL list and any non-http(s) scheme, quoting the URL in the error.
TEST(ArgumentsTest, MissingDestinationOrAddresses) {
  platform::NativeEnv env;
  Downloader dl(env);
  Options o;
  o.URLs = {"http://127.0.0.1:1/x"};
  o.DestPath = " \t";
  EXPECT_TRUE(dl.FetchSmallFileAtomic(Context(), o).error().Is(kErrDestPathEmpty));
  EXPECT_TRUE(dl.DownloadLargeAssetAtomic(Context(), o).error().Is(kErrDestPathEmpty));
  o.DestPath = "/nonexistent/x";
  o.URLs.clear();
  EXPECT_TRUE(dl.DownloadLargeAssetAtomic(Context(), o).error().Is(kErrNoDownloadURL));
  o.URLs = {"ftp://127.0.0.1/x"};
  EXPECT_EQ(ErrText(dl.DownloadLargeAssetAtomic(Context(), o)),
            "адрес загрузки должен начинаться с http:// или https://: \"ftp://127.0.0.1/x\"");

  // A default client is enough, since all three cases fail on the URL before any request: a host
  // other than GitHub, a path without releases/download, and an escape that does not parse.
  const net::Client client;
  struct Case {
    std::string url, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"https://example.com/o/r/releases/download/v1/f",
            "не является URL ассета GitHub release: "
            "https://example.com/o/r/releases/download/v1/f"},
           {"https://github.com/o/r/releases/v1/f",
            "не является URL ассета GitHub release: https://github.com/o/r/releases/v1/f"},
           {"https://github.com/o/r/releases/download/v1/bad%zz", "invalid URL escape \"%zz\""},
       }) {
    auto r = dl.ResolveGitHubAssetSHA256(Context(), client, tc.url, "");
    ASSERT_FALSE(r) << tc.url;
    EXPECT_EQ(r.error().Text(), tc.want) << tc.url;
  }
}

}  // namespace
}  // namespace ost::downloads
