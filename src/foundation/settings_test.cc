/*
 * Tests LoadSetting and SaveSetting against a Sandbox data directory through FaultyEnv, which can
 * force writes to fail and records the calls made to it. Tun's from_json uses RequireObject and
 * ReadField, so missing keys keep their defaults and, during a load, a field of the wrong type is
 * skipped and counted. The cases cover the fallback from user file to defaults file to the
 * caller's default, normalised write-back, the .corrupt.bak copy kept for files that do not decode
 * whole, the name checks on save, and concurrent saves and loads under the settings lock.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::foundation {
namespace {

using ost::testing::FaultyEnv;

// A record shaped like the engine's settings records.
struct Tun {
  // Non-default-looking defaults let each test tell a field read from a file apart from one left
  // at its default.
  bool enable = false;
  std::string stack = "mixed";
  int64_t mtu = 9000;
  std::vector<std::string> routes;
};

void to_json(json::OrderedJson& j, const Tun& t) {
  j = json::OrderedJson{
      {"enable", t.enable}, {"stack", t.stack}, {"mtu", t.mtu}, {"routes", t.routes}};
}
// Every field goes through ReadField, so a load can drop one mistyped field and keep the rest.
// RequireObject makes a non-object such as [1,2] fail the whole decode.
void from_json(const json::OrderedJson& j, Tun& t) {
  RequireObject(j);
  ReadField(j, "enable", t.enable);
  ReadField(j, "stack", t.stack);
  ReadField(j, "mtu", t.mtu);
  ReadField(j, "routes", t.routes);
}

class SettingsTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  FaultyEnv env;
  // Both the app and data directories live inside the sandbox, and settings files go under
  // data/Settings.
  Layout layout{sb.Path("app"), sb.Path("data")};
  std::string File(const std::string& name) { return sb.ReadFile("data/Settings/" + name); }
  void Put(const std::string& name, const std::string& text) {
    sb.WriteFile("data/Settings/" + name, text);
  }
};

TEST_F(SettingsTest, NoFilesGivesDefaultAndWritesDefaultsFile) {
  EXPECT_TRUE(LoadSetting(env, layout, "close_conn_on_switch", true));
  // With neither file present, the default is returned and written to the defaults file only; only
  // a save creates the user file.
  EXPECT_EQ(File("default_close_conn_on_switch.json"), "true");
  EXPECT_FALSE(env.Exists(UserSettingPath(layout, "close_conn_on_switch")));
}

TEST_F(SettingsTest, UserFileMergesOverDefaultAndIsNormalised) {
  // mtu replaces its default and missing keys keep theirs. Because the file decodes whole, it is
  // rewritten in normalised two-space form with every field, and the unknown key is dropped.
  Put("user_tun.json", R"({"mtu": 1400, "unknown": 1})");
  Tun t = LoadSetting(env, layout, "tun", Tun{});
  EXPECT_EQ(t.mtu, 1400);
  EXPECT_EQ(t.stack, "mixed");
  EXPECT_EQ(
      File("user_tun.json"),
      "{\n  \"enable\": false,\n  \"stack\": \"mixed\",\n  \"mtu\": 1400,\n  \"routes\": []\n}");
}

TEST_F(SettingsTest, UndecodableUserFileFallsBackAndStaysUntouched) {
  struct Case {
    const char* name;
    const char* user;
  };
  const Case cases[] = {
      {"broken JSON", "{\"mtu\": "},
      {"not an object", "[1,2]"},
  };
  // The defaults file supplies stack but not mtu, so the fallback value is gvisor with mtu 9000.
  Put("default_tun.json", R"({"stack": "gvisor"})");
  for (const auto& tc : cases) {
    Put("user_tun.json", tc.user);
    Tun t = LoadSetting(env, layout, "tun", Tun{});
    EXPECT_EQ(t.stack, "gvisor") << tc.name;
    EXPECT_EQ(t.mtu, 9000) << tc.name;
    EXPECT_EQ(File("user_tun.json"), tc.user) << tc.name << ": the user's file is left as it was";
    EXPECT_EQ(File("user_tun.json.corrupt.bak"), tc.user) << tc.name << ": and a copy kept";
  }
  // The defaults file decoded whole but its text differs from the normalised encoding, so it is
  // rewritten with every field.
  EXPECT_NE(File("default_tun.json").find("\"mtu\": 9000"), std::string::npos)
      << "the defaults file is normalised";
}

TEST_F(SettingsTest, WrongFieldTypeCostsOnlyThatField) {
  // Two fields are mistyped, mtu as a string and stack as a number, so the decode is partial with
  // two fields dropped.
  const std::string user = R"({"enable": true, "mtu": "12", "stack": 5, "routes": ["10.0.0.0/8"]})";
  Put("user_tun.json", user);
  Put("default_tun.json", R"({"stack": "gvisor"})");
  Tun t = LoadSetting(env, layout, "tun", Tun{});
  EXPECT_TRUE(t.enable) << "the good fields are kept";
  EXPECT_EQ(t.routes, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(t.mtu, 9000) << "a bad field takes its default";
  // stack takes Tun's own default, not the defaults file's gvisor: a partly decoded user file is
  // still the source, and the defaults file is not read.
  EXPECT_EQ(t.stack, "mixed");
  EXPECT_EQ(File("user_tun.json"), user) << "not rewritten until something changes";
  EXPECT_EQ(File("user_tun.json.corrupt.bak"), user);

  // Loading again writes nothing new; a save then drops the bad fields, and
  // the raw text is still kept aside.
  env.ClearCalls();
  (void)LoadSetting(env, layout, "tun", Tun{});
  // A second load writes nothing, because a partly decoded file is not rewritten and
  // KeepCorruptCopy skips a backup that already holds the same text.
  for (const auto& call : env.Calls()) EXPECT_FALSE(call.starts_with("write")) << call;
  t.mtu = 1400;
  // The save writes the whole record without the mistyped values, while the backup keeps the
  // original text.
  ASSERT_TRUE(SaveSetting(env, layout, "tun", &t));
  EXPECT_NE(File("user_tun.json").find("\"mtu\": 1400"), std::string::npos);
  EXPECT_EQ(File("user_tun.json.corrupt.bak"), user);
  EXPECT_EQ(LoadSetting(env, layout, "tun", Tun{}).routes, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(SettingsTest, FailedWriteBackStillAnswersAndLosesNothing) {
  Put("user_tun.json", R"({"mtu": 1300, "extra": true})");
  // Write-back fails, yet the value is still returned, and the user's file keeps its text, extra
  // key included.
  env.Fail(FaultyEnv::Op::kWrite);
  EXPECT_EQ(LoadSetting(env, layout, "tun", Tun{}).mtu, 1300);
  EXPECT_EQ(File("user_tun.json"), R"({"mtu": 1300, "extra": true})");
}

TEST_F(SettingsTest, SaveErrors) {
  Tun t;
  struct Case {
    const char* name;
    std::string setting;
    const Tun* value;
    std::string error;
  };
  // Errors come in SaveSettingImpl's order: a null value, then SanitizeFilename's own error (as
  // for ".."), then a name that sanitises differently because it holds a separator.
  const Case cases[] = {
      {"absent value", "behavior", nullptr, "setting \"behavior\" cannot be nil"},
      {"backslash path", "..\\x", &t, "недопустимое имя файла настроек: \"..\\\\x\""},
      {"slash path", "a/b", &t, "недопустимое имя файла настроек: \"a/b\""},
      {"dot-dot", "..", &t, "недопустимое имя файла, доступ отклонён"},
  };
  for (const auto& tc : cases) {
    auto st = SaveSetting(env, layout, tc.setting, tc.value);
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.error) << tc.name;
  }
  // No failing case may leave a file behind, inside or outside the Settings directory.
  EXPECT_FALSE(env.Exists(layout.GetSettingsDir() + "/user_behavior.json"));
  EXPECT_FALSE(env.Exists(sb.Path("data/x.json")));
}

TEST_F(SettingsTest, SaveWritesUserFileAndKeepsOldOneOnFailure) {
  Tun t;
  t.enable = true;
  ASSERT_TRUE(SaveSetting(env, layout, "user_desired_state", &t));
  // The user_ prefix is added even when the name already begins with it.
  EXPECT_TRUE(env.Exists(sb.Path("data/Settings/user_user_desired_state.json")));
  EXPECT_TRUE(LoadSetting(env, layout, "user_desired_state", Tun{}).enable);

  const std::string before = File("user_user_desired_state.json");
  // With writes failing, the save reports an error and the earlier file is left exactly as it was.
  env.Fail(FaultyEnv::Op::kWrite);
  t.mtu = 1;
  EXPECT_FALSE(SaveSetting(env, layout, "user_desired_state", &t).has_value());
  EXPECT_EQ(File("user_user_desired_state.json"), before);
}

TEST_F(SettingsTest, ConcurrentSavesAndLoadsNeverSeeAHalfFile) {
  // std::jthread joins in its destructor, so the test waits for every thread when the vector goes
  // out of scope.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int k = 0; k < 10; ++k) {
        Tun t;
        // Each thread saves its own mtu, 1000 to 1003, and every load must see one of those values
        // whole, because loads and saves share one lock and writes are atomic.
        t.mtu = 1000 + i;
        ASSERT_TRUE(SaveSetting(env, layout, "tun", &t));
        const int64_t got = LoadSetting(env, layout, "tun", Tun{}).mtu;
        EXPECT_TRUE(got >= 1000 && got < 1004) << got;
      }
    });
  }
}

}  // namespace
}  // namespace ost::foundation
