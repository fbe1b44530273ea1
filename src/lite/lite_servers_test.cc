#include "lite/lite_servers.h"

#include <gtest/gtest.h>

namespace ost::lite {
namespace {

TEST(LiteServersTest, Selector) {
  struct Case {
    const char* name;
    const char* rules;
    const char* want;
  };
  const Case cases[] = {
      {"final match", "rules:\n  - DOMAIN,a,DIRECT\n  - MATCH,PROXY\n", "PROXY"},
      {"lower case with blanks", "rules:\n  - ' match ,  Auto  '\n", "Auto"},
      {"no match", "rules:\n  - DOMAIN,a,DIRECT\n", ""},
      {"last match wins", "rules:\n  - MATCH,First\n  - MATCH,Second\n", "Second"},
      {"match later in the list than a one-part rule", "rules:\n  - MATCH,X\n  - MATCH\n", "X"},
      {"no rules", "mode: rule\n", ""},
  };
  for (const auto& tc : cases) {
    auto got = parseLiteServers("1", tc.rules, {});
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(got->selector, tc.want) << tc.name;
  }
}

TEST(LiteServersTest, GroupsNodesAndSelection) {
  const char* doc =
      "proxies:\n"
      "  - {name: A, type: ss, server: h, port: 1}\n"
      "  - {name: 1.0, type: vless}\n"
      "  - {name: '🇩🇪 Берлин', type: trojan}\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: select, proxies: [A, B]}\n"
      "  - {name: Auto, type: url-test, proxies: [A, 1.0]}\n"
      "  - {name: Prov, type: select, use: [p1, p2]}\n";
  auto got = parseLiteServers("7", doc, {{"PROXY", "B"}, {"Auto", "gone"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->nodes.size(), 3u);
  EXPECT_EQ(got->nodes[1].name, "1.0") << "a number-looking name keeps its text";
  EXPECT_EQ(got->nodes[2].name, "🇩🇪 Берлин");
  ASSERT_EQ(got->groups.size(), 3u);
  EXPECT_EQ(got->groups[0].selected, "B");
  EXPECT_EQ(got->groups[1].selected, "A") << "a stale choice falls back to the first member";
  EXPECT_EQ(got->groups[1].members, (std::vector<std::string>{"A", "1.0"}));
  EXPECT_TRUE(got->groups[2].members.empty());
  EXPECT_EQ(got->groups[2].providers, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(got->groups[2].selected, "");

  json::OrderedJson j = *got;
  EXPECT_EQ(json::Dump(j["groups"][2]),
            R"({"name":"Prov","type":"select","members":[],"providers":["p1","p2"],"selected":""})");
  auto empty = parseLiteServers("9", "", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Dump(json::OrderedJson(*empty)),
            R"({"profileId":"9","selector":"","groups":[],"nodes":[]})");
}

TEST(LiteServersTest, BadDocumentsAreErrors) {
  const std::string deep = "a: " + std::string(100000, '[');
  const char* cases[] = {
      "- a\n- b\n",
      "proxy-groups:\n  - {name: G, type: select, proxies: {A: 1}}\n",
      "proxies: {A: 1}\n",
      "proxies:\n  - just a name\n",
      "rules: {a: 1}\n",
      "proxies:\n  - {name: [x], type: ss}\n",
      "a: b\na: c\n",
      "key: [unclosed\n",
      deep.c_str(),
  };
  for (const char* doc : cases) {
    EXPECT_FALSE(parseLiteServers("1", doc, {}).has_value()) << doc;
  }
}

}  // namespace
}  // namespace ost::lite
