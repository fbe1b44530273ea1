/*
 * Tests for the file helpers against real files in a sandbox directory. FaultyEnv makes a chosen
 * operation fail, and StreamOnlyEnv, a NativeEnv that refuses whole-file reads and counts streamed
 * reads, shows that CopyFile streams. Each case checks both the returned error and what is left on
 * disk: the old content intact and no temporary file. One Windows-only case pins how CleanPath
 * keeps volumes.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::files {
namespace {

using ost::testing::FaultyEnv;

// Counts only the direct entries of `dir`, which is enough to see whether a temporary was left
// beside the target.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(FilesTest, WriteFileAtomic) {
  testing::Sandbox sb;
  FaultyEnv env;
  const std::string target = sb.Path("new/dir/x.json");
  // The target's parent directories do not exist yet, so this also covers the CreateDirs step.
  ASSERT_TRUE(WriteFileAtomic(env, target, "one", 0644)) << "missing directories are created";
  EXPECT_EQ(sb.ReadFile("new/dir/x.json"), "one");

  // The staged temporary is written, then the rename is made to fail, which exercises the removal
  // of the temporary.
  env.Fail(FaultyEnv::Op::kRename);
  auto st = WriteFileAtomic(env, target, "two", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "atomic rename failed: injected rename failure");
  EXPECT_EQ(sb.ReadFile("new/dir/x.json"), "one") << "old content intact";
  // A count of one means only x.json remains, so the temporary was removed after the failed
  // rename.
  EXPECT_EQ(CountEntries(sb.Path("new/dir")), 1u) << "no temporary left behind";

  env.Heal();
  // With writes failing, no temporary is created and the target keeps its first content.
  env.Fail(FaultyEnv::Op::kWrite);
  EXPECT_FALSE(WriteFileAtomic(env, target, "three", 0644).has_value());
  EXPECT_EQ(sb.ReadFile("new/dir/x.json"), "one");
}

TEST(FilesTest, CopyFileReplaces) {
  testing::Sandbox sb;
  FaultyEnv env;
  sb.WriteFile("src.bin", "payload");
  sb.WriteFile("out/dst.bin", "old");
  ASSERT_TRUE(files::CopyFile(env, sb.Path("src.bin"), sb.Path("out/dst.bin")));
  EXPECT_EQ(sb.ReadFile("out/dst.bin"), "payload");
  env.Fail(FaultyEnv::Op::kRename);
  auto st = files::CopyFile(env, sb.Path("src.bin"), sb.Path("out/dst.bin"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "replace " + sb.Path("out/dst.bin") + " failed: injected rename failure");
  // After the failed rename the fixed `dst.bin.tmp` must be gone.
  EXPECT_FALSE(env.Exists(sb.Path("out/dst.bin.tmp")));
  // A missing source fails when it is opened, before any output is created.
  EXPECT_FALSE(files::CopyFile(env, sb.Path("missing"), sb.Path("out/x")).has_value());
}

// An Env that refuses to read any file whole and records the pieces read, so
// a copy is shown to stream whatever the file's size.
class StreamOnlyEnv : public platform::NativeEnv {
 public:
  // Wraps a real sequential file, counting each Read and recording the largest size requested, not
  // the size returned.
  class Counted : public platform::SequentialFile {
   public:
    Counted(std::unique_ptr<platform::SequentialFile> f, StreamOnlyEnv& env)
        : f_(std::move(f)), env_(env) {}
    Result<std::string> Read(size_t n) override {
      env_.largestRead = std::max(env_.largestRead, n);
      ++env_.reads;
      // `reads` is already incremented, so failAtRead counts from one; the default 0 never
      // matches.
      if (env_.failAtRead == env_.reads) return Error("injected read failure");
      return f_->Read(n);
    }

   private:
    std::unique_ptr<platform::SequentialFile> f_;
    StreamOnlyEnv& env_;
  };

  Result<std::unique_ptr<platform::SequentialFile>> NewSequentialFile(
      const std::string& path) override {
    auto f = platform::NativeEnv::NewSequentialFile(path);
    if (!f) return f.error();
    return std::unique_ptr<platform::SequentialFile>(
        std::make_unique<Counted>(std::move(*f), *this));
  }
  // Any whole-file read fails with an error naming the path, so a copy that read the file whole
  // would fail this test.
  Result<std::string> readFile(const std::string& path, int64_t) override {
    return Error("whole read of " + path);
  }

  size_t largestRead = 0;
  int reads = 0;
  int failAtRead = 0;  // 0: never
};

TEST(FilesTest, CopyFileStreamsInPieces) {
  constexpr size_t kChunk = 1000;
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one short of a piece", kChunk - 1},
      {"one piece", kChunk},
      {"one over a piece", kChunk + 1},
      {"many pieces", 7 * kChunk + 13},
  };
  testing::Sandbox sb;
  for (const auto& tc : cases) {
    StreamOnlyEnv env;
    std::string data(tc.size, '\0');
    // Bytes follow i*131 mod 251, so the data includes NUL and differs from piece to piece, and a
    // lost, repeated or misplaced piece would change the copy.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    sb.WriteFile("src.bin", data);
    auto st = files::CopyFile(env, sb.Path("src.bin"), sb.Path("out/dst.bin"), kChunk);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
    EXPECT_EQ(sb.ReadFile("out/dst.bin"), data) << tc.name;
    // Even the empty file asks for a full piece, because the request size is recorded, not the
    // bytes returned.
    EXPECT_EQ(env.largestRead, kChunk) << tc.name;
    // Full pieces, plus one short piece when a remainder exists, plus the final empty read: 7013
    // bytes take 7 + 1 + 1 = 9 reads, 1000 bytes take 2 and 0 bytes take 1.
    EXPECT_EQ(env.reads, static_cast<int>(tc.size / kChunk) + 1 + (tc.size % kChunk ? 1 : 0))
        << tc.name;
    EXPECT_FALSE(std::filesystem::exists(sb.Path("out/dst.bin.tmp"))) << tc.name;
  }

  // A read that fails half-way leaves the old file and no temporary file.
  StreamOnlyEnv env;
  // The source is the 7013-byte file from the last case, so two pieces are appended before the
  // third read fails.
  env.failAtRead = 3;
  sb.WriteFile("out/dst.bin", "old");
  auto st = files::CopyFile(env, sb.Path("src.bin"), sb.Path("out/dst.bin"), kChunk);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "injected read failure");
  EXPECT_EQ(sb.ReadFile("out/dst.bin"), "old");
  EXPECT_FALSE(std::filesystem::exists(sb.Path("out/dst.bin.tmp")));

  // Something other than a regular file is not copied.
  std::filesystem::create_directories(sb.Path("dir"));
  // Opening a directory as the source fails before any read, with the kErrNotRegularFile kind.
  st = files::CopyFile(env, sb.Path("dir"), sb.Path("out/dst.bin"), kChunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::kErrNotRegularFile));
  EXPECT_EQ(sb.ReadFile("out/dst.bin"), "old");
}

TEST(FilesTest, ValidateWindowsPE) {
  testing::Sandbox sb;
  platform::NativeEnv env;
  // A single byte is too short for the signature, which gives kErrUnexpectedEOF rather than
  // kErrEOF.
  sb.WriteFile("one", "M");
  sb.WriteFile("text", "hello world");
  sb.WriteFile("small.exe", "MZ12345678");
  sb.WriteFile("big.exe", "MZ" + std::string(100, 'x'));
  EXPECT_TRUE(ValidateWindowsPE(env, sb.Path("one"), 0, 0).error().Is(kErrUnexpectedEOF));
  EXPECT_EQ(ValidateWindowsPE(env, sb.Path("text"), 0, 0).error().Text(),
            "не является допустимым PE-файлом Windows (нет сигнатуры MZ)");
  EXPECT_EQ(ValidateWindowsPE(env, sb.Path("small.exe"), 1000, 0).error().Text(),
            "файл слишком мал: 10 байт (минимум 1000 байт)");
  EXPECT_EQ(ValidateWindowsPE(env, sb.Path("big.exe"), 0, 50).error().Text(),
            "файл слишком велик: 102 байт (максимум 50 байт)");
  // A negative minimum is ignored like zero, so the 102-byte file passes.
  EXPECT_TRUE(ValidateWindowsPE(env, sb.Path("big.exe"), -1, 0).has_value());
  EXPECT_FALSE(ValidateWindowsPE(env, sb.Path("absent"), 0, 0).has_value());
}

// A core executable may be larger than ReadFile's bound; only its signature
// and size are looked at (a sparse file keeps the test cheap).
TEST(FilesTest, ValidateWindowsPEOfALargeFile) {
  testing::Sandbox sb;
  platform::NativeEnv env;
  sb.WriteFile("large.exe", "MZ");
  const int64_t size = platform::kMaxReadFileBytes + 1024;
  // resize_file extends the file past platform::kMaxReadFileBytes, leaving "MZ" at the start, so
  // the check succeeds only because it reads just the head and queries the size.
  std::filesystem::resize_file(std::filesystem::path(sb.Path("large.exe")), size);
  EXPECT_TRUE(ValidateWindowsPE(env, sb.Path("large.exe"), 5 << 20, 300 << 20).has_value());
  EXPECT_EQ(ValidateWindowsPE(env, sb.Path("large.exe"), 0, 1000).error().Text(),
            "файл слишком велик: " + std::to_string(size) + " байт (максимум 1000 байт)");
}

TEST(FilesTest, SanitizeFilename) {
  struct Case {
    std::string in;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"../../a.yaml", "a.yaml"},
      {"..\\..\\a.yaml", "a.yaml"},
      {"dir/x", "x"},
      {"plain", "plain"},
      {"", nullptr},
      {".", nullptr},
      {"\\", nullptr},
      {"/", nullptr},
      {"..", nullptr},
      {"a/..", nullptr},
      {std::string("a.yaml\0junk", 11), nullptr},
      {"a\nb", nullptr},
      {"a\x1b", nullptr},
  };
  for (const auto& tc : cases) {
    auto r = SanitizeFilename(tc.in);
    if (tc.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << tc.in;
      EXPECT_EQ(r.error().Text(), "недопустимое имя файла, доступ отклонён");
    } else {
      ASSERT_TRUE(r.has_value()) << tc.in;
      EXPECT_EQ(*r, tc.want) << tc.in;
    }
  }
}

#ifdef _WIN32
// Windows volumes stay whole: a data directory on a share (redirected
// application data) must keep its leading "\\".
TEST(FilesTest, CleanPathKeepsWindowsVolumes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"(C:\a\..\b\.\c)", R"(C:\b\c)"},
      {R"(C:)", R"(C:.)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(\\server\share\Users\u\AppData\Local\Ostrelune.Lite)",
       R"(\\server\share\Users\u\AppData\Local\Ostrelune.Lite)"},
      {R"(\\server\share\a\..\..\b)", R"(\\server\share\b)"},
      {R"(//server/share/x//y)", R"(\\server\share\x\y)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
      {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
      {R"(\a\\b)", R"(\a\b)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(foundation::CleanPath(tc.in), tc.want) << tc.in;
}
#endif

TEST(FilesTest, ThemeVersionAndHiddenWindow) {
  testing::Sandbox sb;
  platform::NativeEnv env;
  foundation::Layout layout(sb.Path("app"), sb.Path("data"));
  EXPECT_EQ(GetGlobalTheme(env, layout), "dark");
  sb.WriteFile("data/theme_setting.txt", "light\n");
  EXPECT_EQ(GetGlobalTheme(env, layout), "light");

  EXPECT_EQ(NormalizeVersion("  v1.19.3 "), "1.19.3");
  EXPECT_EQ(NormalizeVersion("vV2"), "2");
  // The `V` is checked only after the `v`, so "Vv2" keeps its `v`.
  EXPECT_EQ(NormalizeVersion("Vv2"), "v2");

  platform::ChildSpec spec;
  // A prior flag value must be overwritten, not combined, which the equality below checks.
  spec.creationFlags = 0x10;
  HideCommandWindow(&spec);
  EXPECT_TRUE(spec.hideWindow);
  EXPECT_EQ(spec.creationFlags, 0x08000000u);
  // A null spec is ignored rather than dereferenced.
  HideCommandWindow(nullptr);
}

}  // namespace
}  // namespace ost::files
