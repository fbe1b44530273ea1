/*
 * Tests the pure rule helpers with tables, and the file methods of `RuleLayers` against a sandbox
 * directory using a native environment and a real `ProfileStore`. The file tests check the exact
 * JSON written, when `.corrupt.bak` copies appear and that bad IDs are refused.
 */
#include "runtime/rule_layers.h"

#include <gtest/gtest.h>

#include "base/applog.h"
#include "platform/native_env.h"
#include "testing/sandbox.h"

namespace ost::runtime {
namespace {

using Rules = std::vector<std::string>;

// A parse failure is recorded as a non-fatal failure and an empty node is returned, so the test
// keeps running.
yaml::Node Doc(const char* text) {
  auto n = yaml::Parse(text);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? std::move(*n) : yaml::Node();
}

TEST(RuleLayersTest, NormalizeAndOverlay) {
  EXPECT_EQ(NormalizeRule(" domain-suffix, ads ,REJECT "), "DOMAIN-SUFFIX,ads,REJECT");
  const Rules base = {"DOMAIN-SUFFIX,ads,REJECT", "GEOIP,CN,DIRECT", "MATCH,PROXY"};
  // The duplicate add rule is kept twice, and the delete rule matches the base rule only after
  // both are normalised.
  EXPECT_EQ(ApplyRuleOverlay(base, {"DOMAIN,x,DIRECT", "DOMAIN,x,DIRECT"},
                             {"domain-suffix, ads ,REJECT"}),
            (Rules{"DOMAIN,x,DIRECT", "DOMAIN,x,DIRECT", "GEOIP,CN,DIRECT", "MATCH,PROXY"}));
}

TEST(RuleLayersTest, ExtractKeepsOnlyStrings) {
  // The unquoted flow sequence splits "MATCH,A" into two items; only the quoted rule stays whole,
  // and 12, the mapping and the nested list are dropped.
  EXPECT_EQ(ExtractRulesFromRootPublic(Doc("rules: [MATCH,A, 12, {a: b}, [x], 'GEOIP,CN,DIRECT']")),
            (Rules{"MATCH", "A", "GEOIP,CN,DIRECT"}));
  EXPECT_EQ(ExtractRulesFromRootPublic(Doc("rules: MATCH,A")), Rules{});
  EXPECT_EQ(ExtractRulesFromRootPublic(Doc("a: b")), Rules{});
}

TEST(RuleLayersTest, AppRouting) {
  // "x" is skipped because it is not a mapping and the blank name is skipped too, so "Main"
  // becomes the whitelist target.
  const yaml::Node root = Doc("proxy-groups:\n  - x\n  - {name: '  '}\n  - {name: Main}\n");
  const Rules rules = {"MATCH,Main"};
  struct Case {
    const char* name;
    AppRouting routing;
    Rules want;
  };
  const Case cases[] = {
      {"off", {"off", {"a.exe"}}, rules},
      {"unknown mode", {"Whitelist", {"a.exe"}}, rules},
      {"no apps", {"blacklist", {" ", ""}}, rules},
      {"blacklist",
       {"blacklist", {" Steam.EXE", "steam.exe", "b.exe"}},
       {"PROCESS-NAME,steam.exe,DIRECT", "PROCESS-NAME,b.exe,DIRECT", "MATCH,Main"}},
      {"whitelist",
       {"whitelist", {"Telegram.exe"}},
       {"PROCESS-NAME,telegram.exe,Main", "MATCH,DIRECT"}},
      // A name that would end the rule line early or start a new one.
      {"names that break a rule",
       {"blacklist", {"a,REJECT", "b\nMATCH", "c.exe"}},
       {"PROCESS-NAME,c.exe,DIRECT", "MATCH,Main"}},
      {"only names that break a rule", {"whitelist", {"a,REJECT"}}, rules},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(applyAppRouting(root, rules, tc.routing), tc.want) << tc.name;
  }
  // A whitelist whose only application cannot be routed is not active.
  EXPECT_FALSE(AppRoutingActive({"whitelist", {"a,REJECT"}}));
  EXPECT_TRUE(AppRoutingActive({"whitelist", {"a.exe"}}));

  // Without a usable group, and with a group name that would split the rule.
  EXPECT_EQ(applyAppRouting(Doc("a: b"), rules, {"whitelist", {"a.exe"}}),
            (Rules{"PROCESS-NAME,a.exe,GLOBAL", "MATCH,DIRECT"}));
  // The group name "A,REJECT" would split the rule, so GLOBAL is used.
  EXPECT_EQ(
      applyAppRouting(Doc("proxy-groups: [{name: 'A,REJECT'}]"), rules, {"whitelist", {"a.exe"}}),
      (Rules{"PROCESS-NAME,a.exe,GLOBAL", "MATCH,DIRECT"}));
}

TEST(RuleLayersTest, ServiceRoutes) {
  // "nope" is not in the catalog and is ignored; "ru" produces both a GEOSITE line in the direct
  // pass and the trailing GEOIP line.
  RouteConfig cfg{true,
                  {{"ads", "reject"}, {"youtube", "proxy"}, {"ru", "direct"}, {"nope", "direct"}}};
  EXPECT_EQ(buildServiceRoutes(cfg),
            (Rules{"GEOSITE,category-ads-all,REJECT", "GEOSITE,category-ru,DIRECT",
                   "GEOSITE,youtube,PROXY", "GEOIP,RU,DIRECT,no-resolve"}));
  // The trimmed existing youtube rule suppresses the generated one and keeps its own position.
  EXPECT_EQ(injectServiceRoutes(cfg, {" GEOSITE,youtube,PROXY ", "MATCH,PROXY"}),
            (Rules{"GEOSITE,category-ads-all,REJECT", "GEOSITE,category-ru,DIRECT",
                   "GEOIP,RU,DIRECT,no-resolve", " GEOSITE,youtube,PROXY ", "MATCH,PROXY"}));
  EXPECT_EQ(buildServiceRoutes({false, {{"ads", "reject"}}}), Rules{});
  // An unknown value gives no GEOSITE line, but the GEOIP line is still added, with PROXY.
  EXPECT_EQ(buildServiceRoutes({true, {{"ru", "whatever"}}}), (Rules{"GEOIP,RU,PROXY,no-resolve"}));
}

// The store lives under the sandbox's "app" and "data" directories, so layer files land in
// data/Subscriptions.
class RuleLayerFilesTest : public ::testing::Test {
 protected:
  testing::Sandbox sb;
  platform::NativeEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  RuleLayers layers{env, store};
};

TEST_F(RuleLayerFilesTest, OverlayFiles) {
  // Missing: empty lists.
  auto none = layers.LoadRuleOverlay("5");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Add.empty() && none->Delete.empty());

  ASSERT_TRUE(layers.SaveRuleOverlay("5", {"DOMAIN,a,DIRECT"}, {}));
  // The exact compact text is checked; an empty delete list is written as [].
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/5_overlay.json"),
            R"({"add":["DOMAIN,a,DIRECT"],"delete":[]})");
  // `EnsureEmptyOverlay` leaves an existing overlay as it is.
  ASSERT_TRUE(store.EnsureEmptyOverlay("5"));  // an existing overlay stays
  EXPECT_EQ(layers.LoadRuleOverlay("5")->Add, Rules{"DOMAIN,a,DIRECT"});

  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // null, {} and a null element decode; an array, a number in a list and cut-short JSON fail and
  // leave a backup.
  const Case cases[] = {
      {"null", "null", true},
      {"missing lists", "{}", true},
      {"null element", R"({"add":[null,"x"]})", true},
      {"an array", "[]", false},
      {"a number in the list", R"({"delete":[1]})", false},
      {"cut short", R"({"add":["x")", false},
  };
  for (const Case& tc : cases) {
    sb.WriteFile("data/Subscriptions/6_overlay.json", tc.text);
    // The backup is removed before each case, so its existence reflects only that case.
    std::filesystem::remove(sb.Path("data/Subscriptions/6_overlay.json.corrupt.bak"));
    auto got = layers.LoadRuleOverlay("6");
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
    EXPECT_EQ(std::filesystem::exists(sb.Path("data/Subscriptions/6_overlay.json.corrupt.bak")),
              !tc.ok)
        << tc.name;
  }
  // An ID with a backslash is refused by the store's path check, so the load fails.
  EXPECT_FALSE(layers.LoadRuleOverlay("x\\5"));
}

TEST_F(RuleLayerFilesTest, AppRoutingFiles) {
  EXPECT_EQ(layers.LoadAppRouting("5")->Mode, "off");
  // The routing is saved normalised: trimmed, lower-cased and without the repeat.
  ASSERT_TRUE(layers.SaveAppRouting("5", {"whitelist", {" A.exe ", "a.exe"}}));
  auto got = layers.LoadAppRouting("5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Mode, "whitelist");
  EXPECT_EQ(got->Apps, Rules{"a.exe"});

  // `apps` given as a string does not decode: the result is "off" without an error, and the backup
  // holds the original text byte for byte.
  sb.WriteFile("data/Subscriptions/5_apps.json", "{\"apps\": \"a.exe\"}");
  got = layers.LoadAppRouting("5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Mode, "off");
  EXPECT_EQ(sb.ReadFile("data/Subscriptions/5_apps.json.corrupt.bak"), "{\"apps\": \"a.exe\"}");
  // An ID with a path separator is refused, so the load returns an error.
  EXPECT_FALSE(layers.LoadAppRouting("../5"));
}

}  // namespace
}  // namespace ost::runtime
