/*
 * Exercises the stores against a sandbox directory through an environment whose writes can be made
 * to fail. The tests cover normalising on load, keeping good fields beside a bad one, rollback and
 * non-rollback on failed writes, the move of the legacy behaviour file, the exact desired-state
 * file text, and how offline node files of each shape are read. Each table case writes the file
 * first and then builds a fresh store, so the constructor's load is what gets checked.
 */
#include "appcore/stores.h"

#include <gtest/gtest.h>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::appcore {
namespace {

using ost::testing::FaultyEnv;

class StoresTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  FaultyEnv env;
  // Settings land under data/Settings and offline_nodes.json directly under data, as the paths
  // below show.
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
};

TEST_F(StoresTest, BehaviorNormalises) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const AppBehavior&)> check;
  };
  const Case cases[] = {
      {"empty mode", R"({"activeMode": ""})",
       [](const AppBehavior& b) {
         AppBehavior want = DefaultBehavior();
         EXPECT_EQ(b, want);
       }},
      {"interval kept while auto test off",
       R"({"autoDelayTest": false, "autoDelayTestInterval": 0})",
       [](const AppBehavior& b) { EXPECT_EQ(b.autoDelayTestInterval, 0); }},
      {"interval fixed while auto test on",
       R"({"autoDelayTest": true, "autoDelayTestInterval": 0})",
       [](const AppBehavior& b) { EXPECT_EQ(b.autoDelayTestInterval, 60); }},
      {"bounds", R"({"updateInterval": -5, "longConnectionMinSeconds": 0})",
       [](const AppBehavior& b) {
         EXPECT_EQ(b.updateInterval, 1);
         EXPECT_EQ(b.longConnectionMinSeconds, 60);
       }},
  };
  for (const auto& tc : cases) {
    // Overwrites the same settings file for each case; the store built next reads only this case's
    // text.
    sb.WriteFile("data/Settings/user_behavior.json", tc.file);
    BehaviorStore store(env, layout);
    SCOPED_TRACE(tc.name);
    tc.check(store.Get());
  }
}

TEST_F(StoresTest, BehaviorKeepsGoodFieldsBesideABadOne) {
  // updateInterval is a string, so it is not taken and keeps its default of 1, while activeConfig
  // and subUA are read.
  const std::string user = R"({"activeConfig": "42", "updateInterval": "12", "subUA": "mine"})";
  sb.WriteFile("data/Settings/user_behavior.json", user);
  BehaviorStore store(env, layout);
  EXPECT_EQ(store.Get().activeConfig, "42");
  EXPECT_EQ(store.Get().subUA, "mine");
  EXPECT_EQ(store.Get().updateInterval, 1);
  // Loading does not rewrite the file, even with a bad field in it.
  EXPECT_EQ(sb.ReadFile("data/Settings/user_behavior.json"), user);

  // A save that fails leaves memory as the file is.
  env.Fail(FaultyEnv::Op::kWrite);
  // has_value() false means the Status carries an error.
  EXPECT_FALSE(store.SetActiveConfig("7").has_value());
  EXPECT_EQ(store.Get().activeConfig, "42");
  env.Heal();
  ASSERT_TRUE(store.SetActiveConfig("7"));
  // The first successful save keeps the original text beside the file before writing over it.
  EXPECT_EQ(sb.ReadFile("data/Settings/user_behavior.json.corrupt.bak"), user);
  BehaviorStore reloaded(env, layout);
  // A fresh store reads the new file. subUA survives because SetActiveConfig replaced only one
  // field.
  EXPECT_EQ(reloaded.Get().activeConfig, "7");
  EXPECT_EQ(reloaded.Get().subUA, "mine");
}

TEST_F(StoresTest, LegacyBehaviorFileMoves) {
  sb.WriteFile("data/behavior.json", R"({"activeConfig": "42"})");
  BehaviorStore store(env, layout);
  EXPECT_EQ(store.Get().activeConfig, "42");
  // No Settings file existed, so the legacy file was renamed into place and its old path is gone.
  EXPECT_FALSE(env.Exists(sb.Path("data/behavior.json")));
}

TEST_F(StoresTest, DesiredStateFileAndUpdatedAt) {
  DesiredStateStore store(env, layout);
  DesiredState d;
  d.tun = true;
  d.activeConfig = "7";
  d.updatedAt = 5;
  ASSERT_TRUE(store.SetAndSave(d));
  // Shows the passed 5 was replaced by the clock.
  EXPECT_GT(store.Get().updatedAt, 1700000000);
  const std::string text = sb.ReadFile("data/Settings/user_user_desired_state.json");
  // rfind(..., 0) == 0 is a prefix test, since the text after updatedAt depends on the clock.
  EXPECT_EQ(text.rfind("{\n  \"coreRunning\": false,\n  \"systemProxy\": false,\n  \"tun\": true,\n"
                       "  \"activeConfig\": \"7\",\n  \"mode\": \"rule\",\n  \"updatedAt\": ",
                       0),
            0u)
      << text;

  env.Fail(FaultyEnv::Op::kWrite);
  d.tun = false;
  EXPECT_FALSE(store.SetAndSave(d).has_value());
  // Unlike the behaviour store, the desired-state cache is not put back when the write fails.
  EXPECT_FALSE(store.Get().tun) << "the cache keeps the new value";
}

TEST_F(StoresTest, OfflineNodes) {
  struct Case {
    const char* name;
    const char* file;
    const char* activeProfile;
    // The profile ID passed to Snapshot; an empty one reads "default".
    const char* readAs;
    OfflineNodeStore::Choices want;
  };
  const Case cases[] = {
      {"nested", R"({"p1": {"G": "N"}})", "", "p1", {{"G", "N"}}},
      {"legacy flat with active profile", R"({"G": "N"})", "p9", "p9", {{"G", "N"}}},
      {"legacy flat without one", R"({"G": "N"})", "", "", {{"G", "N"}}},
      {"null", "null", "", "", {}},
      {"unrelated", "[1, 2]", "", "", {}},
      {"broken", "{", "", "", {}},
      {"one bad entry among good ones",
       R"({"p1": {"G": "N", "H": 5}, "p2": 7, "p3": {"G": "M"}})",
       "",
       "p3",
       {{"G", "M"}}},
      {"the good choices of a profile with a bad one",
       R"({"p1": {"G": "N", "H": [1]}, "p2": 7})",
       "",
       "p1",
       {{"G", "N"}}},
  };
  for (const auto& tc : cases) {
    sb.WriteFile("data/offline_nodes.json", tc.file);
    OfflineNodeStore store(env, layout, tc.activeProfile);
    EXPECT_EQ(store.Snapshot(tc.readAs), tc.want) << tc.name;
  }
  sb.WriteFile("data/offline_nodes.json", R"({"G": "N"})");
  OfflineNodeStore migrated(env, layout, "p9");
  // The migration rewrote the file in the nested form with two-space indentation.
  EXPECT_EQ(sb.ReadFile("data/offline_nodes.json"), "{\n  \"p9\": {\n    \"G\": \"N\"\n  }\n}");

  ASSERT_TRUE(migrated.Mark("", "PROXY", "A"));
  EXPECT_EQ(migrated.Snapshot(""), (OfflineNodeStore::Choices{{"PROXY", "A"}}));
  EXPECT_EQ(migrated.Snapshot("default"), (OfflineNodeStore::Choices{{"PROXY", "A"}}));
  // Keys are sorted, so "default" comes before "p9".
  EXPECT_EQ(
      sb.ReadFile("data/offline_nodes.json"),
      "{\n  \"default\": {\n    \"PROXY\": \"A\"\n  },\n  \"p9\": {\n    \"G\": \"N\"\n  }\n}");

  env.Fail(FaultyEnv::Op::kWrite);
  EXPECT_FALSE(migrated.Mark("p9", "G", "M").has_value()) << "a lost choice is reported";
  // The failed Mark on an existing profile restores its earlier choices.
  EXPECT_EQ(migrated.Snapshot("p9"), (OfflineNodeStore::Choices{{"G", "N"}}))
      << "and not kept in memory either";
  EXPECT_FALSE(migrated.Mark("p10", "G", "M").has_value());
  // A failed Mark on a new profile leaves no entry for it.
  EXPECT_TRUE(migrated.Snapshot("p10").empty());
  env.Heal();
  ASSERT_TRUE(migrated.Forget("p9"));
  EXPECT_TRUE(migrated.Snapshot("p9").empty());
}

TEST_F(StoresTest, OfflineNodesKeepTheRawFileBeforeDroppingAnEntry) {
  const std::string raw = R"({"p1": {"G": "N"}, "p2": {"G": 5}})";
  sb.WriteFile("data/offline_nodes.json", raw);
  OfflineNodeStore store(env, layout, "");
  ASSERT_TRUE(store.Mark("p1", "H", "M"));
  EXPECT_EQ(store.Snapshot("p1"), (OfflineNodeStore::Choices{{"G", "N"}, {"H", "M"}}));
  // The backup was written during Load, before Mark's save overwrote the file.
  EXPECT_EQ(sb.ReadFile("data/offline_nodes.json.corrupt.bak"), raw);
}

}  // namespace
}  // namespace ost::appcore
