// The user's Internet proxy settings: the same expectations for the JSON
// stand-in and for WinINet (on Windows, the test puts the user's settings
// back when it ends).
#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/device_facts.h"
#include "platform/env.h"

namespace ost::platform {
namespace {

// On Windows the fixture uses the real user settings and saves the default connection in SetUp so
// TearDown can restore it. Elsewhere each test gets a randomly named temporary directory whose
// settings file starts absent, so it reads as direct only.
class InternetSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    settings_ = SystemInternetSettings();
    auto saved = settings_->Query("");
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    saved_ = *saved;
#else
    dir_ = JoinPath(Default().TempDir(), "ost-inet-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    settings_ = NewFileInternetSettings(JoinPath(dir_, "settings.json"));
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    if (settings_) {
      // All fields are written back and applications are then notified, so the default connection
      // ends as it began even when a test changed only some fields.
      EXPECT_TRUE(settings_->Apply("", saved_, kProxyFieldsAll).has_value());
      settings_->NotifyChanged();
    }
#else
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
#endif
  }

  std::unique_ptr<InternetSettings> settings_;
  ConnectionProxy saved_;
  std::string dir_;
};

TEST_F(InternetSettingsTest, DefaultConnectionRoundTripAndRegistry) {
  ConnectionProxy on;
  on.flags = kProxyTypeDirect | kProxyTypeProxy;
  on.server = "127.0.0.1:7890";
  on.bypass = "localhost;<local>";
  ASSERT_TRUE(settings_->Apply("", on, kProxyFieldFlags | kProxyFieldServer | kProxyFieldBypass)
                  .has_value());
  settings_->NotifyChanged();
  auto got = settings_->Query("");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Wine answers the proxy bit without the direct one; Windows gives both back.
  EXPECT_EQ(got->flags & kProxyTypeProxy, kProxyTypeProxy);
  EXPECT_EQ(got->server, on.server);
  auto reg = settings_->ReadRegistry();
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  // ProxyEnable follows the kProxyTypeProxy bit of the merged flags (0x3 here), not the server
  // field.
  EXPECT_EQ(reg->proxyEnable, 1u);
  EXPECT_EQ(reg->proxyServer, on.server);

  // Only the flags: the server stays as it was, the registry says off.
  ConnectionProxy off;
  ASSERT_TRUE(settings_->Apply("", off, kProxyFieldFlags).has_value());
  got = settings_->Query("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->flags & kProxyTypeProxy, 0u);
  EXPECT_EQ(got->server, on.server);
  reg = settings_->ReadRegistry();
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->proxyEnable, 0u);
  EXPECT_EQ(reg->proxyServer, on.server);
}

TEST_F(InternetSettingsTest, BypassAutoDetectAndScriptAreKept) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps no bypass list, PAC script or auto-detect flag per connection";
  }
  ConnectionProxy user;
  user.flags = kProxyTypeDirect | kProxyTypeProxy | kProxyTypeAutoProxyURL | kProxyTypeAutoDetect;
  user.server = "corp.example:8080";
  user.bypass = "*.corp.example;<local>";
  user.autoConfigURL = "http://wpad.corp.example/proxy.pac";
  ASSERT_TRUE(settings_->Apply("", user, kProxyFieldsAll).has_value());
  auto got = settings_->Query("");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Comparing whole structs checks that all four flag bits (0xF) and every string survive the
  // round trip exactly.
  EXPECT_EQ(*got, user);
}

TEST_F(InternetSettingsTest, PhonebookIsListed) {
  // Either answer is right (most machines have no entries); the call must not fail.
  auto entries = settings_->PhonebookEntries();
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  // An entry with an empty name would clash with the default connection, which Query and Apply
  // address as "".
  for (const std::string& e : *entries) EXPECT_FALSE(e.empty());
}

#ifndef _WIN32
// Each case overwrites the same file and opens a new settings object on it. Every call must fail
// rather than read the file as empty; Apply therefore returns before it reaches store.
TEST(FileInternetSettingsTest, BrokenFilesFailEveryCall) {
  const std::string dir =
      JoinPath(Default().TempDir(), "ost-inet-bad-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"server of the wrong kind", R"({"connections": {"": {"server": 5}}})"},
      {"too deep", std::string(100000, '[')},
  };
  for (const auto& tc : cases) {
    const std::string path = JoinPath(dir, "s.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << tc.text;
    auto s = NewFileInternetSettings(path);
    EXPECT_FALSE(s->Query("").has_value()) << tc.name;
    EXPECT_FALSE(s->Apply("", {}, kProxyFieldsAll).has_value()) << tc.name;
    EXPECT_FALSE(s->ReadRegistry().has_value()) << tc.name;
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace ost::platform
