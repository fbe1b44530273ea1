// Crypto and machine facts: the same expectations for the OpenSSL/POSIX and the
// BCrypt/Win32 implementations.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>

#include "platform/crypto.h"
#include "platform/device_facts.h"
#include "platform/env.h"

namespace ost::platform {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string name;
    std::string input;
    std::string hex;
  };
  // The empty case checks that a zero-length input still hashes. The 56-byte case needs two
  // 64-byte blocks, because 56 bytes, the 0x80 pad byte and the 8-byte length make 65. The binary
  // case is built with an explicit length so its leading NUL is kept.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"binary", std::string("\0\xff\x80", 3),
       "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
  };
  for (const auto& tc : cases) {
    auto got = Sha256Hex(tc.input);
    ASSERT_TRUE(got.has_value()) << tc.name;
    EXPECT_EQ(*got, tc.hex) << tc.name;
  }
}

// 4093 is not a multiple of 64, so pieces straddle block boundaries: 244 full pieces cover 998692
// bytes and substr clamps the 245th to 1308.
TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  const std::string million(1000000, 'a');
  Sha256 h;
  for (size_t i = 0; i < million.size(); i += 4093)
    h.Update(std::string_view(million).substr(i, 4093));
  auto got = h.HexDigest();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // After a digest the object refuses a second one instead of hashing on.
  EXPECT_FALSE(h.HexDigest().has_value()) << "a digest is taken once";
}

TEST(RandomBytesTest, LengthsAndFreshness) {
  // Zero must give an empty string, and 100000 bytes must come back whole.
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{100000}}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->size(), n);
  }
  // Two 32-byte draws must differ, and 4096 bytes must contain at least one non-zero byte.
  EXPECT_NE(RandomBytes(32).value(), RandomBytes(32).value());
  const std::string big = RandomBytes(4096).value();
  EXPECT_NE(big.find_first_not_of('\0'), std::string::npos) << "not all zero";
}

TEST(DeviceFactsTest, ValuesAreTrimmed) {
  const DeviceFacts f = ReadDeviceFacts();
  for (const std::string* v :
       {&f.machineGuid, &f.productName, &f.displayVersion, &f.currentBuildNumber,
        &f.systemManufacturer, &f.systemProductName}) {
    // Values may be empty where the source lacks them; only the ones present are checked for
    // trimming.
    if (v->empty()) continue;
    EXPECT_NE(v->front(), ' ') << *v;
    EXPECT_NE(v->back(), ' ') << *v;
  }
#ifdef _WIN32
  // Every Windows installation (and every Wine prefix) has these.
  EXPECT_FALSE(f.machineGuid.empty());
  EXPECT_FALSE(f.productName.empty());
  EXPECT_TRUE(std::regex_match(f.currentBuildNumber, std::regex("[0-9]+"))) << f.currentBuildNumber;
#endif
}

TEST(FileVersionTest, ReadsVersionResources) {
  Env& env = Default();
  // A random suffix keeps parallel or repeated runs out of each other's directories.
  const std::string dir =
      JoinPath(env.TempDir(), "ost-version-test-" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(env.CreateDirs(dir, 0755).has_value());
  const std::string plain = JoinPath(dir, "plain.dll");
  ASSERT_TRUE(env.WriteNewFileSynced(plain, "not a PE file", 0644).has_value());
  // Both a file with no version resource and a missing file must give no value.
  EXPECT_FALSE(FileVersionString(plain).has_value()) << "no version resource";
  EXPECT_FALSE(FileVersionString(JoinPath(dir, "missing.dll")).has_value());
#ifdef _WIN32
  const std::string kernel32 = JoinPath(JoinPath(GetEnv("SystemRoot"), "System32"), "kernel32.dll");
  auto v = FileVersionString(kernel32);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(std::regex_match(*v, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *v;
#endif
  EXPECT_TRUE(env.RemoveFile(plain).has_value());
  std::error_code ec;
  // Removes the directory, which should be empty once the file is gone, through the error_code
  // overload so a failure is reported instead of thrown.
  std::filesystem::remove(std::filesystem::path(dir), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ProcessFactsTest, ElevationAndWineAreAnswered) {
  // Either answer is right; the calls must not fail or crash.
  const bool elevated = ProcessElevated();
  const bool wine = RunningUnderWine();
  // Printed for whoever reads the log; only the non-Windows Wine answer has a fixed expectation.
  std::cout << "elevated=" << elevated << " wine=" << wine << "\n";
#ifndef _WIN32
  EXPECT_FALSE(wine);
#endif
}

}  // namespace
}  // namespace ost::platform
