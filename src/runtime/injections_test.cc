/*
 * Tests the runtime injections against a small profile: chain hops and the groups that receive
 * their exits, the smart group's single insertion, the rewriting of rule targets, and the
 * conditions for adding the WARP proxy. Each test parses YAML with Doc, runs one injection, and
 * compares entry names joined by Names, or the whole written document before and after.
 */
#include "runtime/injections.h"

#include <gtest/gtest.h>

namespace ost::runtime {
namespace {

using Rules = std::vector<std::string>;

yaml::Node Doc(const char* text) {
  auto n = yaml::Parse(text);
  // A parse error is reported as a test failure and an empty node is returned, so the test goes on
  // and fails at its checks.
  EXPECT_TRUE(n) << n.error().Text();
  return n ? std::move(*n) : yaml::Node();
}

// A has its own dialer-proxy. The four groups are a plain selector, an include-all selector, a
// non-selector and a selector listing only a group, so each group filter of injectChains is
// exercised.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: a.example, port: 1, dialer-proxy: X}\n"
    "  - {name: B, type: ss, server: b.example, port: 2}\n"
    "  - {name: C, type: ss, server: c.example, port: 3}\n"
    "proxy-groups:\n"
    "  - {name: Sel, type: select, proxies: [A, DIRECT]}\n"
    "  - {name: All, type: select, include-all: true, proxies: [A]}\n"
    "  - {name: Auto, type: url-test, proxies: [A]}\n"
    "  - {name: Outer, type: select, proxies: [Sel]}\n";

std::string Names(const yaml::Node& list) {
  std::string out;
  for (const yaml::Node& item : list.Items()) {
    // Mapping items contribute their name and scalar items their own text; a mapping without a
    // name shows "?".
    const yaml::Node* n = item.IsMapping() ? item.Find("name") : &item;
    out += (out.empty() ? "" : "|") + std::string(n ? n->Text() : "?");
  }
  return out;
}

TEST(InjectChainsTest, HopsAndExits) {
  yaml::Node root = Doc(kProfile);
  // One chain of each kind: Long with an empty node, a duplicate after trimming, one with the
  // unknown node Z, one too short, and one with a blank name. Only Long adds proxies.
  injectChains(root, {{"Long", {"A", "", "B", "C"}},
                      {" Long ", {"A", "B"}},  // the same name: its hops exist
                      {"Gap", {"A", "Z"}},
                      {"Short", {"A"}},
                      {" ", {"A", "B"}}});
  const yaml::Node& proxies = *root.Find("proxies");
  EXPECT_EQ(Names(proxies), "A|B|C|⛓ Long 1|🔗 Long");
  // The first hop clones B but dials through the original A.
  EXPECT_EQ(proxies.Items()[3].Find("dialer-proxy")->Text(), "A");
  EXPECT_EQ(proxies.Items()[3].Find("server")->Text(), "b.example");
  EXPECT_EQ(proxies.Items()[4].Find("dialer-proxy")->Text(), "⛓ Long 1");
  EXPECT_EQ(proxies.Items()[4].Find("server")->Text(), "c.example");
  const yaml::Node& groups = *root.Find("proxy-groups");
  // Only Sel gains the exit, and no middle hop name enters any group.
  EXPECT_EQ(Names(*groups.Items()[0].Find("proxies")), "A|DIRECT|🔗 Long");
  EXPECT_EQ(Names(*groups.Items()[1].Find("proxies")), "A");    // include-all
  EXPECT_EQ(Names(*groups.Items()[2].Find("proxies")), "A");    // not a selector
  EXPECT_EQ(Names(*groups.Items()[3].Find("proxies")), "Sel");  // lists no proxy

  // Again over the result: nothing is added twice.
  const std::string once = yaml::Write(root);
  // The same chain now clashes with its own hops, so the written document stays byte-for-byte the
  // same.
  injectChains(root, {{"Long", {"A", "B", "C"}}});
  EXPECT_EQ(yaml::Write(root), once);
}

TEST(InjectChainsTest, NothingWithoutProxies) {
  // The document has groups but no proxies list, so injectChains returns before it touches the
  // groups.
  yaml::Node root = Doc("proxy-groups: [{name: S, type: select, proxies: [DIRECT]}]");
  const std::string before = yaml::Write(root);
  injectChains(root, {{"x", {"A", "B"}}});
  EXPECT_EQ(yaml::Write(root), before);
}

TEST(SmartTest, GroupInjectedOnce) {
  yaml::Node root = Doc(kProfile);
  injectSmartGroup(root);
  // The second call finds the group by name and adds nothing.
  injectSmartGroup(root);
  EXPECT_EQ(Names(*root.Find("proxy-groups")), "⚡ Смарт|Sel|All|Auto|Outer");
  const yaml::Node& g = root.Find("proxy-groups")->Items()[0];
  EXPECT_EQ(g.Find("type")->Text(), "smart");
  EXPECT_EQ(g.Find("strategy")->Text(), "sticky-sessions");

  // With neither proxies nor providers, no proxy-groups key is created.
  yaml::Node bare = Doc("rules: [MATCH,DIRECT]");
  injectSmartGroup(bare);
  EXPECT_FALSE(bare.Has("proxy-groups"));
  yaml::Node providers = Doc("proxy-providers: {p: {type: http}}");
  injectSmartGroup(providers);
  EXPECT_EQ(Names(*providers.Find("proxy-groups")), "⚡ Смарт");
}

TEST(SmartTest, RewriteTargets) {
  // Covers a lower-case MATCH with spaces, a target followed by options, built-ins in any case,
  // the smart name itself, logical rules, and rules too short to have a target.
  const Rules in = {
      "MATCH,Proxy",
      "match , Proxy",
      "DOMAIN,a.example,Proxy",
      "DOMAIN,b.example, Proxy ,no-resolve",
      "GEOIP,CN,DIRECT",
      "DOMAIN,c.example,compatible",
      "DOMAIN,d.example,reject-drop",
      "DOMAIN,e.example,⚡ Смарт",
      "AND,((DOMAIN,a.example),(NETWORK,UDP)),Proxy",
      "SUB-RULE,(NETWORK,tcp),sub",
      "DOMAIN",
      "DOMAIN,f.example",
  };
  const Rules want = {
      "MATCH,⚡ Смарт",
      "match ,⚡ Смарт",
      "DOMAIN,a.example,⚡ Смарт",
      "DOMAIN,b.example,⚡ Смарт,no-resolve",
      "GEOIP,CN,DIRECT",
      "DOMAIN,c.example,compatible",
      "DOMAIN,d.example,reject-drop",
      "DOMAIN,e.example,⚡ Смарт",
      "AND,((DOMAIN,a.example),(NETWORK,UDP)),Proxy",
      "SUB-RULE,(NETWORK,tcp),sub",
      "DOMAIN",
      "DOMAIN,f.example",
  };
  EXPECT_EQ(rewriteRulesToSmart(in), want);
}

TEST(WarpTest, AddedOnlyWithKeysAndOnce) {
  const WarpCreds creds{"priv", "pub", "172.16.0.2", "2606::1", {1, 2, 3}};
  struct Case {
    const char* name;
    const char* doc;
    WarpCreds creds;
    std::string want;
  };
  const Case cases[] = {
      {"added", kProfile, creds, "A|B|C|WARP"},
      {"no proxies yet", "rules: []", creds, "WARP"},
      {"no private key", kProfile, {"", "pub", "", "", {}}, "A|B|C"},
      {"already there", "proxies: [{name: WARP, type: ss}]", creds, "WARP"},
      {"reserved out of range", kProfile, {"priv", "pub", "", "", {1, 256}}, "A|B|C"},
  };
  for (const Case& tc : cases) {
    yaml::Node root = Doc(tc.doc);
    injectWarp(root, tc.creds);
    // A document that ends up without proxies reads as the empty string.
    EXPECT_EQ(root.Has("proxies") ? Names(*root.Find("proxies")) : "", tc.want) << tc.name;
  }
  yaml::Node root = Doc(kProfile);
  injectWarp(root, creds);
  const yaml::Node& warp = root.Find("proxies")->Items()[3];
  EXPECT_EQ(warp.Find("server")->Text(), "engage.cloudflareclient.com");
  // Integer values are read back as their text.
  EXPECT_EQ(warp.Find("port")->Text(), "2408");
  EXPECT_EQ(warp.Find("mtu")->Text(), "1280");
}

}  // namespace
}  // namespace ost::runtime
