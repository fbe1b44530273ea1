/*
 * Checks parseLiteServers and LiteServersCache against the YAML tree parse and json::Dump.
 * Table-driven cases cover the selector taken from MATCH rules, group and node reading with stored
 * choices, and documents that must fail to decode. The cache tests compare GetEncoded with
 * json::Dump of parseLiteServersTree after each change of file, profile or choices. They also
 * check that the limit is inclusive on both parse paths and that decoding errors are answered but
 * not stored.
 */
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
  // In the one-part case, a bare "MATCH" has no comma and is not a match rule, so the earlier
  // "MATCH,X" remains the last one. A missing rules key leaves the selector "".
  const Case cases[] = {
      {"final match", "rules:\n  - DOMAIN,a,DIRECT\n  - MATCH,PROXY\n", "PROXY"},
      {"lower case with blanks", "rules:\n  - ' match ,  Auto  '\n", "Auto"},
      {"Unicode blanks", "rules:\n  - \"MATCH,\u00a0Auto\u3000\"\n", "Auto"},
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
  // PROXY's stored choice B is a member and is kept. Auto's choice "gone" is not a member, so Auto
  // falls back to its first member, A. Prov has no proxies, so its selected value is "".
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

  // Pins the to_json key order, and shows that an empty member list is written as [].
  json::OrderedJson j = *got;
  EXPECT_EQ(
      json::Dump(j["groups"][2]),
      R"({"name":"Prov","type":"select","members":[],"providers":["p1","p2"],"selected":""})");
  // An empty document decodes to a null root and yields only the profile ID.
  auto empty = parseLiteServers("9", "", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Dump(json::OrderedJson(*empty)),
            R"({"profileId":"9","selector":"","groups":[],"nodes":[]})");
}

TEST(LiteServersTest, BadDocumentsAreErrors) {
  // Every case must fail: a top-level sequence, a mapping where a list is expected, a collection
  // as a name, a duplicate key, unclosed brackets, and a hundred thousand nested open brackets.
  const std::string deep = "a: " + std::string(100000, '[');
  const char* cases[] = {
      "- a\n- b\n",        "proxy-groups:\n  - {name: G, type: select, proxies: {A: 1}}\n",
      "proxies: {A: 1}\n", "proxies:\n  - just a name\n",
      "rules: {a: 1}\n",   "proxies:\n  - {name: [x], type: ss}\n",
      "a: b\na: c\n",      "key: [unclosed\n",
      deep.c_str(),
  };
  for (const char* doc : cases) {
    EXPECT_FALSE(parseLiteServers("1", doc, {}).has_value()) << doc;
  }
}

}  // namespace
}  // namespace ost::lite

namespace ost::lite {
namespace {

TEST(LiteServersCacheTest, EncodedListingFollowsTheFileAndTheChoices) {
  const std::string doc =
      "proxies: [{name: A, type: ss}, {name: B, type: ss}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [A, B]}]\n";
  // The anchor and alias make this a document the scan leaves to the tree path, as the case name
  // below says.
  const std::string anchored = "t: &t ss\nproxies: [{name: A, type: *t}]\n";
  LiteServersCache cache;
  auto first = cache.GetEncoded("1", doc, {}, 1 << 20);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(**first, json::Dump(json::OrderedJson(*parseLiteServersTree("1", doc, {}))));
  auto again = cache.GetEncoded("1", doc, {}, 1 << 20);
  ASSERT_TRUE(again.has_value());
  // Compares the shared pointers, so the second call must return the stored string rather than
  // encode it again.
  EXPECT_EQ(again->get(), first->get()) << "an unchanged file and choices answer the same text";

  struct Case {
    const char* name;
    std::string id, doc;
    std::map<std::string, std::string> choices;
  };
  // The cases run in order on one cache, so each one changes a single part of the previous key or
  // choices.
  const Case cases[] = {
      {"another choice", "1", doc, {{"G", "B"}}},
      {"a changed file", "1", doc + "rules: [MATCH,G]\n", {}},
      {"another profile with the same file", "2", doc, {}},
      {"a file the scan leaves to the tree", "2", anchored, {}},
  };
  for (const auto& tc : cases) {
    auto got = cache.GetEncoded(tc.id, tc.doc, tc.choices, 1 << 20);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(**got,
              json::Dump(json::OrderedJson(*parseLiteServersTree(tc.id, tc.doc, tc.choices))))
        << tc.name;
  }
}

TEST(LiteServersCacheTest, ListingOverTheLimitIsRefused) {
  const std::string doc =
      "proxies: [{name: A, type: ss}, {name: B, type: ss}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [A, B]}]\n";
  // The exact encoded length; the checks below show that a limit of `size` passes and `size - 1`
  // is refused.
  const size_t size = encodeLiteServers(*parseLiteServersTree("1", doc, {}), {}).size();
  // The anchored copy takes the tree path, so the limit is checked on both the scan path and the
  // tree path.
  for (const std::string& d : {doc, "x: &x 1\n" + doc}) {
    LiteServersCache cache;
    auto refused = cache.GetEncoded("1", d, {}, 20);
    ASSERT_FALSE(refused.has_value()) << d;
    EXPECT_TRUE(refused.error().Is(kErrListingTooLarge)) << d;
    // The second refusal comes from the stored lower bound or the stored text, with the same
    // error.
    EXPECT_FALSE(cache.GetEncoded("1", d, {}, 20).has_value()) << d << ": refused again";
    // Get takes no limit, so it parses the document that GetEncoded refused.
    auto view = cache.Get("1", d);
    ASSERT_TRUE(view.has_value()) << d << ": the parsed view does not depend on the limit";
    EXPECT_EQ(view->groups.size(), 1u) << d;
    EXPECT_FALSE(cache.GetEncoded("1", d, {}, size - 1).has_value()) << d;
    EXPECT_TRUE(cache.GetEncoded("1", d, {}, size).has_value()) << d;
  }
}

TEST(LiteServersCacheTest, DecodingErrorIsAnsweredNotCached) {
  LiteServersCache cache;
  auto bad = cache.GetEncoded("1", "proxies: {A: 1}\n", {}, 1 << 20);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(kErrListingTooLarge));
  // The error text must equal the tree parse's, and the next document still decodes because the
  // error was not stored.
  EXPECT_EQ(bad.error().Text(), parseLiteServersTree("1", "proxies: {A: 1}\n", {}).error().Text());
  EXPECT_TRUE(cache.GetEncoded("1", "proxies: []\n", {}, 1 << 20).has_value());
}

}  // namespace
}  // namespace ost::lite
