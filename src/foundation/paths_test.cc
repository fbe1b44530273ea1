/*
 * Tests the path helpers: lexical path cleaning, the data-directory and native-lite command-line
 * switches, how the application directory is chosen from the executable and working directory,
 * which data-directory source wins, and InitDirs creating, locking and making private the data
 * layout. FakeFactsEnv pins the executable path, working directory and user cache directory, so
 * the resolution rules can be checked without the machine's real values. The InitDirs tests use
 * the real PosixEnv inside a Sandbox. Tests that set process environment variables set them back
 * to empty before they move on.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/posix/posix_env.h"
#include "testing/sandbox.h"

namespace ost::foundation {
namespace {

// An Env whose executable path, working directory and cache directory are set by
// the test; everything else is the real one.
class FakeFactsEnv : public platform::PosixEnv {
 public:
  // The default executable lies outside any build tree, so ResolveAppDir answers its parent
  // directory.
  std::string exe = "/opt/app/ostrelune-backend";
  std::string cwd = "/work";
  // Reset to nullopt to make UserCacheDir fail, which native-lite resolution must report as an
  // error.
  std::optional<std::string> cache = "/home/u/.cache";
  Result<std::string> ExecutablePath() override { return exe; }
  Result<std::string> WorkingDir() override { return cwd; }
  Result<std::string> UserCacheDir() override {
    if (!cache) return Error("no cache dir");
    return *cache;
  }
};

TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cases trace the cleaning rules: empty becomes ".", repeated separators and "." vanish,
  // ".." cancels the element before it, ".." above the root is dropped for absolute paths but kept
  // for relative ones, and a path that cancels out entirely becomes ".".
  const Case cases[] = {{"", "."},          {"a//b/./c/..", "a/b"},
                        {"/../x", "/x"},    {"../../a", "../../a"},
                        {"a/b/../..", "."}, {"/", "/"}};
  for (const auto& tc : cases) EXPECT_EQ(CleanPath(tc.in), tc.want) << tc.in;
  // With bothSeparators a backslash also separates, so "a\..\b" is cleaned as a/../b, giving b.
  EXPECT_EQ(CleanPath("a\\..\\b", /*bothSeparators=*/true), "b");
}

TEST(PathsTest, DataDirArgument) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want;
  };
  // The first --data-dir occurrence decides even when its value is empty, and empty then counts as
  // not given. A flag with no following value yields empty. Values are trimmed of ASCII blanks and
  // of Unicode blanks such as the no-break and ideographic spaces.
  const Case cases[] = {
      {"separate value", {"prog", "--data-dir", "/d/x"}, "/d/x"},
      {"equals form", {"prog", "--data-dir=/d/x"}, "/d/x"},
      {"first form decides, empty is not given", {"prog", "--data-dir=", "--data-dir", "/d/y"}, ""},
      {"trailing flag skipped", {"prog", "--data-dir"}, ""},
      {"trimmed", {"prog", "--data-dir", "  /d/z "}, "/d/z"},
      {"Unicode blanks trimmed", {"prog", "--data-dir=\u00a0/d/z\u3000"}, "/d/z"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseDataDirArg(tc.args), tc.want) << tc.name;
}

TEST(PathsTest, NativeLiteSwitchIsExact) {
  // Only an exact, case-sensitive match after the first argument turns the mode on; argv[0] is
  // skipped and a value suffix does not count.
  EXPECT_TRUE(NativeLiteMode({"p", "x", "--native-lite", "y"}));
  EXPECT_FALSE(NativeLiteMode({"--native-lite"})) << "the program path is not an argument";
  EXPECT_FALSE(NativeLiteMode({"p", "--Native-Lite"}));
  EXPECT_FALSE(NativeLiteMode({"p", "--native-lite=1"}));
}

TEST(PathsTest, AppDirRules) {
  FakeFactsEnv env;
  // With the default executable /opt/app/..., the answer is the executable's own directory.
  EXPECT_EQ(ResolveAppDir(env), "/opt/app");
  env.exe = "/src/proj/build/bin/ostrelune-backend";
  // An executable under build/bin maps two levels up, to the project root.
  EXPECT_EQ(ResolveAppDir(env), "/src/proj") << "build/bin resolves to the project";
  // An executable in a go-build folder under the temp directory is taken as a development run, so
  // the working directory is used instead.
  env.exe = env.TempDir() + "/go-build123/b001/exe/backend";
  env.cwd = "/src/proj";
  EXPECT_EQ(ResolveAppDir(env), "/src/proj") << "development location uses the working directory";
}

TEST(PathsTest, DataDirRules) {
  testing::Sandbox sb;
  FakeFactsEnv env;
  const std::string app = sb.Path("app");
  testing::SetEnvVar("HARROWIT_DATA_DIR", "");

  // Native lite mode ignores every other source.
  testing::SetEnvVar("HARROWIT_DATA_DIR", "/env/dir");
  // Precedence: --native-lite beats both --data-dir and the environment variable and gives a
  // folder under the user cache. Otherwise --data-dir wins and is cleaned ("/x//y" gives "/x/y"),
  // while an empty --data-dir= falls through to the environment variable.
  EXPECT_EQ(*ResolveStableDataDir(env, {"p", "--native-lite", "--data-dir", "/x"}, app),
            "/home/u/.cache/Ostrelune.Lite");
  EXPECT_EQ(*ResolveStableDataDir(env, {"p", "--data-dir", "/x//y"}, app), "/x/y");
  EXPECT_EQ(*ResolveStableDataDir(env, {"p", "--data-dir="}, app), "/env/dir");
  testing::SetEnvVar("HARROWIT_DATA_DIR", "");

  testing::SetEnvVar("OST_TEST_LOCAL", "/loc");
  // With no argument or environment override, install-profile.json beside the app decides, and
  // ${VAR} references in its dataDir are expanded: ${OST_TEST_LOCAL}/X becomes /loc/X.
  sb.WriteFile("app/install-profile.json",
               R"({"mode":"standard","dataDir":"${OST_TEST_LOCAL}/X"})");
  EXPECT_EQ(*ResolveStableDataDir(env, {"p"}, app), "/loc/X");
  sb.WriteFile("app/install-profile.json", R"({"mode":"weird","dataDir":"/q"})");
  // An unknown mode, like a blank dataDir, falls back to a folder under the user cache directory.
  EXPECT_EQ(*ResolveStableDataDir(env, {"p"}, app), "/home/u/.cache/Harrowit");
  sb.WriteFile("app/install-profile.json", R"({"mode":"portable","dataDir":"  "})");
  EXPECT_EQ(*ResolveStableDataDir(env, {"p"}, app), "/home/u/.cache/Harrowit") << "blank dataDir";
  sb.WriteFile("app/install-profile.json", "{broken");
  // A profile that does not parse is ignored, and a .portable marker in the app directory puts
  // data under <app>/data.
  sb.WriteFile("app/.portable", "");
  EXPECT_EQ(*ResolveStableDataDir(env, {"p"}, app), app + "/data");
  testing::SetEnvVar("OST_TEST_LOCAL", "");

  // Without a user cache directory, native-lite mode reports an error instead of falling back to
  // another source.
  env.cache.reset();
  auto r = ResolveStableDataDir(env, {"p", "--native-lite"}, app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "native data directory unavailable");
}

TEST(PathsTest, InitDirsLocksAndCreatesLayout) {
  testing::Sandbox sb;
  platform::PosixEnv env;
  // InitDirs resolves the directory, creates every subdirectory checked below and takes an
  // ownership lock held in dataOwnership.
  auto first = InitDirs(env, {"p", "--native-lite"});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const Layout& l = first->layout;
  EXPECT_EQ(l.DataDir(), sb.NativeDataDir());
  for (const char* sub : {"profiles", "Subscriptions", "Settings", "runtime", "core/bin", "logs",
                          "updates", "backups"}) {
    EXPECT_TRUE(env.Exists(l.DataPath(sub))) << sub;
  }
  EXPECT_EQ(l.GetPidFilePath(), sb.NativeDataDir() + "/runtime/clash.pid");
  // While the first lock is held, a second InitDirs on the same directory fails.
  auto second = InitDirs(env, {"p", "--native-lite"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "data directory is already in use or inaccessible");
  // Releasing dataOwnership frees the lock; the lock file may stay on disk without blocking the
  // next InitDirs.
  first->dataOwnership.reset();
  EXPECT_TRUE(InitDirs(env, {"p", "--native-lite"}).has_value())
      << "lock file left on disk is fine";
}

// The data directory holds subscription tokens: one left open to other users
// (an older install, a restored backup) is made private at start-up.
TEST(PathsTest, InitDirsMakesAnOpenDataDirPrivate) {
  testing::Sandbox sb;
  platform::PosixEnv env;
  std::filesystem::create_directories(sb.NativeDataDir());
  // The directory is created beforehand and made world-readable, so the test checks that InitDirs
  // tightens an existing directory and not only a new one.
  std::filesystem::permissions(sb.NativeDataDir(), std::filesystem::perms(0755));
  auto dirs = InitDirs(env, {"p", "--native-lite"});
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(sb.NativeDataDir().c_str(), &st), 0);
  // Only the permission bits are compared: owner rwx, no group or other access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dirs->layout.GetSubscriptionsDir().c_str(), &st), 0);
  // Here only the group and other bits must be clear; the owner bits are not checked.
  EXPECT_EQ(st.st_mode & 077, 0u) << "new subdirectories are private too";
}

}  // namespace
}  // namespace ost::foundation
