/*
 * Tests the conversion driver by parsing Xray JSON and checking what comes out: proxy names,
 * diagnostic lines, balancer groups and the top-level selectable list. Most tests go through
 * run(), which uses the fake protocol table. The Conversion tests instead use the real table and
 * check that streaming an input through AddInput gives the same account as converting the parsed
 * configurations in one Convert call.
 */
#include "xrayconv/convert/convert.h"

#include <gtest/gtest.h>

#include "xrayconv/testutil/fake_converter.h"

namespace ost::xrayconv::convert {
namespace {

// Parses the input and converts it with testutil::FakeConverterFor as the protocol table. A parse
// failure is recorded as a test failure and returned as the result, so callers only need to check
// has_value().
ost::Result<Result> run(const std::string& input, Options opts = {}) {
  auto configs = xray::ParseConfigs(input);
  EXPECT_TRUE(configs.has_value()) << configs.error().Text();
  if (!configs) return configs.error();
  return Convert(*configs, opts, &testutil::FakeConverterFor);
}

// Names come in Result::Proxies order, which is production order, so these vectors also check the
// order in which outbounds were converted.
std::vector<std::string> names(const Result& r) {
  std::vector<std::string> out;
  for (const auto& p : r.Proxies) out.push_back(*p.Get("name")->As<std::string>());
  return out;
}

// Each diagnostic is rendered through Diagnostic::String, so the strings carry the "skipped: " or
// "warning: " prefix and keep Result's order: skipped notices first, then warnings.
std::vector<std::string> diags(const Result& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Diagnostics) out.push_back(d.String());
  return out;
}

// Builds one vless outbound with a single server and user; the default port 443 is why the
// server-derived names below end in ":443". An empty tag is still written as "tag": "", and the
// cases treat that as having no tag.
std::string vless(const std::string& tag, const std::string& host, int port = 443) {
  return R"({"protocol": "vless", "tag": ")" + tag + R"(", "settings": {"vnext": [{"address": ")" +
         host + R"(", "port": )" + std::to_string(port) + R"(, "users": [{"id": "u"}]}]}})";
}

TEST(Naming, PreferredTagAndServer) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
    std::string prefix = {};
  };
  // Worked examples: with two proxies the label "Home" is not used, and the generic tag "proxy"
  // falls back to "vless-h:443". In "counter continues" the remark "N #2" is already taken by the
  // second "N", so it becomes "N #2 #2". AUTO, DIRECT and PROXY get "#2" even on their first use.
  const std::vector<Case> cases = {
      {"label for the only outbound",
       R"({"remarks": "Home", "outbounds": [)" + vless("proxy", "h") + "]}",
       {"Home"}},
      {"generic tag falls back to server",
       R"({"remarks": "Home", "outbounds": [)" + vless("proxy", "h") + "," + vless("eu-1", "e") +
           "]}",
       {"vless-h:443", "eu-1"}},
      {"generic tags any case",
       std::string("[") + R"({"outbounds": [)" + vless("Direct", "a") + "," +
           vless("AGENTOUT", "b") + "," + vless("Node", "c") + "]}]",
       {"vless-a:443", "vless-b:443", "vless-c:443"}},
      {"same label twice",
       std::string("[") + R"({"remarks": "Home", "outbounds": [)" + vless("", "a") + "]}," +
           R"({"remarks": "Home", "outbounds": [)" + vless("", "b") + "]}]",
       {"Home", "Home #2"}},
      {"counter continues",
       std::string("[") + R"({"outbounds": [)" + vless("Node", "a") + "]}," +
           R"({"remarks": "N", "outbounds": [)" + vless("", "b") + "]}," +
           R"({"remarks": "N", "outbounds": [)" + vless("", "c") + "]}," +
           R"({"remarks": "N", "outbounds": [)" + vless("", "d") + "]}," +
           R"({"remarks": "N #2", "outbounds": [)" + vless("", "e") + "]}]",
       {"vless-a:443", "N", "N #2", "N #3", "N #2 #2"}},
      {"ipv6 server",
       R"({"outbounds": [)" + vless("", "2001:db8::1") + "," + vless("", "[2001:db8::2]") + "]}",
       {"vless-[2001:db8::1]:443", "vless-[2001:db8::2]:443"}},
      {"reserved names",
       std::string("[") + R"({"remarks": "AUTO", "outbounds": [)" + vless("", "a") + "]}," +
           R"({"remarks": "DIRECT", "outbounds": [)" + vless("", "b") + "]}," +
           R"({"remarks": "PROXY", "outbounds": [)" + vless("", "c") + "]}]",
       {"AUTO #2", "DIRECT #2", "PROXY #2"}},
      {"control characters only",
       R"({"remarks": "\u0001\u0002\t", "outbounds": [)" + vless("", "a") + "]}",
       {"proxy"}},
      {"controls removed inside",
       R"({"remarks": " a\u0000b\u007fc ", "outbounds": [)" + vless("", "a") + "]}",
       {"abc"}},
      {"prefix",
       R"({"remarks": "Home", "outbounds": [)" + vless("", "a") + "]}",
       {"[X] Home"},
       "[X] "},
  };
  // Each case starts from fresh Options with only NamePrefix set, so earlier cases never affect
  // the naming of later ones.
  for (const auto& tc : cases) {
    Options o;
    o.NamePrefix = tc.prefix;
    auto r = run(tc.input, o);
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(names(*r), tc.want) << tc.name;
  }
}

TEST(Naming, CleanNameCuts) {
  std::string cyr;
  // 100 two-byte characters make 200 bytes; 120 falls on a character boundary, so the cut keeps
  // exactly the first 60 characters.
  for (int i = 0; i < 100; ++i) cyr += "ж";  // 200 bytes
  const std::string cut = CleanName(cyr);
  EXPECT_EQ(cut.size(), 120u);
  EXPECT_EQ(cut, cyr.substr(0, 120));
  // 119 ASCII bytes then a 4-byte emoji: the emoji is dropped whole.
  const std::string emoji = std::string(119, 'a') + "\xf0\x9f\x9a\x80";
  // 119 + 4 = 123 bytes, and a cut at 120 would split the emoji, so the name ends after the 119
  // ASCII bytes.
  EXPECT_EQ(CleanName(emoji), std::string(119, 'a'));
  // Bytes that are not UTF-8 become U+FFFD first, so the cut never empties the name.
  EXPECT_EQ(CleanName(std::string(200, '\x80')).size(), 120u);
  // A no-break space and an ideographic space count as whitespace for trimming, so nothing is left
  // and the fallback "proxy" is returned.
  EXPECT_EQ(CleanName("\xc2\xa0\xe3\x80\x80"), "proxy");
  EXPECT_EQ(CleanName("a" + std::string(130, ' ') + "b").substr(0, 1), "a");
  // 132 bytes are cut to "a" plus 119 spaces, and the trailing spaces are then trimmed, so the
  // trim runs after the cut and "b" never appears.
  EXPECT_EQ(CleanName("a" + std::string(130, ' ') + "b"), "a");
}

TEST(Convert, SkipsAndStrict) {
  // Of the ten outbounds, freedom, the protocol-less "x" and the padded, mixed-case blackhole are
  // passed over with no diagnostic. Indices 3 to 7 and 9 are skipped (6), and only index 8
  // converts, with a warning.
  const std::string in = R"({"outbounds": [
      {"protocol": "freedom", "tag": "direct"}, {"tag": "x"}, {"protocol": " BlackHole "},
      {"protocol": "vlite"}, {"protocol": "mtproto"}, {"protocol": "Carrier"},
      {"protocol": "vless"},
      {"protocol": "vless", "settings": {"vnext": [{"address": "a", "port": 70000}]}},
      {"protocol": "vless", "settings": {"vnext": [{"address": "ok", "port": 1, "users": [{"id": "i", "flow": "f"}]}]}},
      {"protocol": "wireguard"}]})";
  auto r = run(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Converted, 1);
  EXPECT_EQ(r->Skipped, 6);
  // The warning for outbound 8 comes after the skipped notice for outbound 9, and protocols appear
  // lowercased in the source text ("carrier").
  EXPECT_EQ(
      diags(*r),
      (std::vector<std::string>{
          "skipped: config[0].outbounds[3] (vlite): the VLITE protocol has no mihomo equivalent",
          "skipped: config[0].outbounds[4] (mtproto): the MTProto protocol has no mihomo "
          "equivalent",
          "skipped: config[0].outbounds[5] (carrier): unsupported protocol \"carrier\"",
          "skipped: config[0].outbounds[6] (vless): the outbound has no settings",
          "skipped: config[0].outbounds[7] (vless): invalid server port 70000",
          "skipped: config[0].outbounds[9] (wireguard): the outbound has no settings",
          "warning: config[0].outbounds[8] (vless): flow \"f\" was kept as it is",
      }));

  Options strict;
  strict.Strict = true;
  // In strict mode the first outbound converts, but the unknown second one fails the whole call;
  // no partial Result is returned, only the source-prefixed error.
  auto s = run(R"([{"outbounds": [)" + vless("a", "h") + R"(, {"protocol": "Nope"}]}])", strict);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "config[0].outbounds[1] (nope): unsupported protocol \"nope\"");
}

TEST(Balancers, GroupsAndFallback) {
  // The selector "eu-" picks eu-2 and eu-1, and the label "G" with a fallbackTag yields two
  // groups: the balancer pool "G pool" and an outer fallback group "G" over the pool and "backup".
  const std::string in = R"({"remarks": "G", "outbounds": [)" + vless("eu-2", "b") + "," +
                         vless("eu-1", "a") + "," + vless("backup", "c") + "," +
                         vless("other", "d") +
                         R"(], "routing": {"rules": [{"balancerTag": "bal"}],
      "balancers": [{"tag": "bal", "selector": ["eu-"], "fallbackTag": "backup",
                     "strategy": {"type": "leastPing"}}]}})";
  auto r = run(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"eu-2", "eu-1", "backup", "other"}));
  ASSERT_EQ(r->Groups.size(), 2u);
  EXPECT_EQ(r->Groups[0].Name, "G pool");
  EXPECT_EQ(r->Groups[0].Type, "url-test");
  // Members are listed as eu-1, eu-2 although the outbounds came as eu-2, eu-1.
  EXPECT_EQ(r->Groups[0].Members, (std::vector<std::string>{"eu-1", "eu-2"}));
  EXPECT_EQ(r->Groups[0].Note, "Xray balancer \"bal\", strategy leastPing");
  EXPECT_EQ(r->Groups[1].Name, "G");
  EXPECT_EQ(r->Groups[1].Type, "fallback");
  EXPECT_EQ(r->Groups[1].Members, (std::vector<std::string>{"G pool", "backup"}));
  EXPECT_EQ(r->Groups[1].Note, "Xray balancer fallbackTag \"backup\"");
  EXPECT_TRUE(r->Diagnostics.empty()) << diags(*r)[0];
  // "G pool" is a member of "G" and so is not listed; eu-1, eu-2 and backup are taken by the
  // groups; "other" is left over.
  EXPECT_EQ(r->Selectable(), (std::vector<std::string>{"G", "other"}));
}

TEST(Balancers, DuplicateTagsShareTheBalancer) {
  // Three outbounds share the tag "eu" (one padded with spaces), and all three join the group
  // under their made-unique names.
  const std::string in =
      R"({"outbounds": [)" + vless("eu", "a") + "," + vless("eu", "b") + "," + vless(" eu ", "c") +
      R"(], "routing": {"balancers": [{"tag": "g", "selector": ["eu"], "strategy": {"type": "leastLoad"}}]}})";
  auto r = run(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names(*r), (std::vector<std::string>{"eu", "eu #2", "eu #3"}));
  ASSERT_EQ(r->Groups.size(), 1u);
  EXPECT_EQ(r->Groups[0].Members, (std::vector<std::string>{"eu", "eu #2", "eu #3"}));
  // Every proxy is a group member, so the group is the only selectable name.
  EXPECT_EQ(r->Selectable(), (std::vector<std::string>{"g"}));
}

TEST(Balancers, TypesStrategiesAndWarnings) {
  struct Case {
    std::string name, groupType, strategy;
    std::string wantType, wantStrategy;
    bool spreadWarning;
  };
  // BalancerGroupType is matched case-insensitively after trimming, and an unknown value falls
  // back to url-test. Only load-balance gets a strategy: roundrobin becomes round-robin and random
  // becomes consistent-hashing. The spreading warning appears only when a url-test group replaces
  // roundRobin or random balancing (an empty strategy counts as random).
  const std::vector<Case> cases = {
      {"leastPing default", "", "leastPing", "url-test", "", false},
      {"roundRobin default", "", "roundRobin", "url-test", "", true},
      {"empty strategy is random", "", "", "url-test", "", true},
      {"unknown type falls back", "bogus", "leastLoad", "url-test", "", false},
      {"load-balance round-robin", " Load-Balance ", "roundrobin", "load-balance", "round-robin",
       false},
      {"load-balance random", "load-balance", "random", "load-balance", "consistent-hashing",
       false},
      {"select", "select", "random", "select", "", false},
      {"fallback", "fallback", "random", "fallback", "", false},
  };
  for (const auto& tc : cases) {
    // The selector is given as a plain string, not an array, and still selects n1.
    const std::string in =
        R"({"outbounds": [)" + vless("n1", "a") +
        R"(], "routing": {"balancers": [{"tag": "b", "selector": "n", "strategy": {"type": ")" +
        tc.strategy + R"("}}]}})";
    Options o;
    o.BalancerGroupType = tc.groupType;
    auto r = run(in, o);
    ASSERT_TRUE(r.has_value()) << tc.name;
    ASSERT_EQ(r->Groups.size(), 1u) << tc.name;
    EXPECT_EQ(r->Groups[0].Name, "b") << tc.name;  // no label: the balancer's tag
    EXPECT_EQ(r->Groups[0].Type, tc.wantType) << tc.name;
    EXPECT_EQ(r->Groups[0].Strategy, tc.wantStrategy) << tc.name;
    // Only the first diagnostic is checked, since the single outbound converts with no warning of
    // its own.
    const bool warned = !r->Diagnostics.empty() &&
                        r->Diagnostics[0].Message.find("spreads traffic") != std::string::npos;
    EXPECT_EQ(warned, tc.spreadWarning) << tc.name;
  }
}

TEST(Balancers, Problems) {
  // Two balancers produce groups, so the label "L" is suffixed with each balancer's tag instead of
  // naming a single group. b1 loses only its fallback, b2 is grouped although no rule uses it, and
  // b3 matches nothing and is dropped.
  const std::string in = R"({"remarks": "L", "outbounds": [)" + vless("a1", "a") + "," +
                         vless("", "z") +
                         R"(], "routing": {"rules": [{"balancerTag": "b1"}, {"outboundTag": "x"}],
      "balancers": [{"tag": "b1", "selector": ["a"], "fallbackTag": "missing", "strategy": {"type": "leastPing"}},
                    {"tag": "b2", "selector": ["a"], "strategy": {"type": "leastPing"}},
                    {"tag": "b3", "selector": ["zzz"]}]}})";
  auto r = run(in);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Groups.size(), 2u);
  EXPECT_EQ(r->Groups[0].Name, "L (b1)");
  EXPECT_EQ(r->Groups[1].Name, "L (b2)");
  EXPECT_EQ(diags(*r), (std::vector<std::string>{
                           "warning: config[0].routing.balancers[0] (b1): fallbackTag \"missing\" "
                           "does not name a converted outbound; it was dropped",
                           "warning: config[0].routing.balancers[1] (b2): no routing rule uses the "
                           "balancer \"b2\"; its nodes were grouped anyway",
                           "warning: config[0].routing.balancers[2] (b3): the balancer \"b3\" "
                           "selected no node that could be converted; it was dropped",
                       }));
  // The untagged outbound is not claimed and stays selectable beside the groups.
  EXPECT_EQ(r->Selectable(), (std::vector<std::string>{"L (b1)", "L (b2)", "vless-z:443"}));
}

// A readable account of a result: proxy names with their dialer-proxy, groups
// with their members, counts and diagnostics.
std::string account(const Result& r) {
  std::string out;
  for (const auto& p : r.Proxies) {
    out += "proxy " + *p.Get("name")->As<std::string>();
    // dialer-proxy appears only on proxies whose chain was resolved, so comparing accounts also
    // compares how dialer chains were resolved.
    if (const yamlx::Value* d = p.Get("dialer-proxy")) out += " via " + *d->As<std::string>();
    out += "\n";
  }
  for (const auto& g : r.Groups) {
    out += "group " + g.Name + " (" + g.Type + "):";
    for (const auto& m : g.Members) out += " " + m;
    out += "\n";
  }
  out += Sprintf("converted %d skipped %d\n", r.Converted, r.Skipped);
  for (const auto& d : diags(r)) out += d + "\n";
  return out;
}

// A vless outbound whose sockopt.dialerProxy names the tag of another outbound, forming a dialer
// chain.
std::string chained(const std::string& tag, const std::string& host, const std::string& dialer) {
  return R"({"protocol": "vless", "tag": ")" + tag + R"(", "settings": {"vnext": [{"address": ")" +
         host + R"(", "port": 443, "users": [{"id": "u", "encryption": "none"}]}]},
         "streamSettings": {"sockopt": {"dialerProxy": ")" +
         dialer + R"("}}})";
}

// Reading the input as a stream, where a configuration's outbounds are
// converted as they are read, gives exactly what converting the parsed
// configurations gives, also where the fast reader hands a configuration over in
// part and then leaves it to the general one.
TEST(Conversion, AddInputMatchesConvert) {
  const std::string a = vless("a", "a.example"), b = vless("b", "b.example"),
                    c = vless("c", "c.example"), d = vless("d", "d.example");
  const std::string direct = R"({"protocol": "freedom", "tag": "direct"})";
  struct Case {
    std::string name, input;
    bool strict = false;
  };
  // The cases cover streaming edge cases: the label or routing written after the outbounds, a
  // later duplicate outbounds key that replaces streamed ones, and a value the fast reader hands
  // to the general one. They also cover strict failures, both while streaming and at chain
  // resolution when the configuration ends.
  const std::vector<Case> cases = {
      {"chains and a balancer, routing and label after the outbounds",
       R"({"outbounds": [)" + direct + "," + chained("a", "a.example", "b") + "," + b + "," +
           chained("c", "c.example", "direct") + "," + chained("x", "x.example", "nope") + "," +
           chained("y", "y.example", "x") + R"(], "remarks": "Chained",
           "routing": {"rules": [{"balancerTag": "bal"}],
                       "balancers": [{"tag": "bal", "selector": ["a", "c"], "fallbackTag": "b"}]}})"},
      {"one proxy among others takes the label written after them",
       R"({"outbounds": [)" + direct + "," + a + R"(, null, {"protocol": "blackhole"}],
           "remarks": "Label"})"},
      {"one proxy and a balancer", R"({"outbounds": [)" + a + R"(], "remarks": "L",
           "routing": {"balancers": [{"tag": "g", "selector": ["a"]}]}})"},
      {"a top-level outbound after streamed ones",
       R"({"outbounds": [)" + a + "," + b + R"(], "outbound": )" + c + R"(, "remarks": "S"})"},
      {"skipped outbounds among streamed ones",
       R"({"outbounds": [)" + a + R"(, {"protocol": "vless"}, )" + b +
           R"(, {"protocol": "carrier"}, null, )" + c + "]}"},
      {"a later duplicate outbounds key replaces the streamed outbounds",
       R"({"Outbounds": [)" + a + "," + b + "," + c + R"(], "outbounds": [)" + d + "]}"},
      {"a value the fast reader leaves to the general one, after the outbounds",
       R"({"outbounds": [)" + a + "," + b + "," + c + R"(], "x": tr/**/ue, "remarks": "r"})"},
      {"an array whose middle configuration goes to the general reader",
       "[{\"outbounds\": [" + a + "," + b + "]}, {\"outbounds\": [" + c + "," + d +
           "], \"x\": tr/**/ue}, {\"outbounds\": [" + a + "," + b + "]}]"},
      {"comments and trailing commas",
       "{\"outbounds\": [" + a + ", /* c */ " + b + ", // x\n" + c + ",], \"remarks\": \"c\",}"},
      {"strict failure in a streamed configuration",
       R"({"outbounds": [)" + a + "," + b + R"(, {"protocol": "nope"}, )" + c + "]}", true},
      {"strict failure, then the configuration is read again",
       R"({"OUTBOUNDS": [)" + a + "," + b + R"(, {"protocol": "nope"}], "outbounds": [)" + c + "]}",
       true},
      {"strict failure in a broken chain",
       R"({"outbounds": [)" + a + "," + chained("b", "b.example", "gone") + "]}", true},
  };
  for (const auto& tc : cases) {
    Options opts;
    opts.Strict = tc.strict;
    // A name prefix is set so that the streamed and the whole conversion must also agree on
    // prefixing and uniqueness.
    opts.NamePrefix = "p ";
    auto configs = xray::ParseConfigs(tc.input);
    ASSERT_TRUE(configs.has_value()) << tc.name << ": " << configs.error().Text();
    // Unlike run(), this uses the default protocol table, ConverterFor.
    auto whole = Convert(*configs, opts);

    Conversion conv(opts);
    auto n = conv.AddInput(tc.input);
    ASSERT_TRUE(n.has_value()) << tc.name << ": " << n.error().Text();
    // The reading runs to the end even after a strict failure, so the count of configurations read
    // always equals the parsed count.
    EXPECT_EQ(*n, configs->size()) << tc.name;
    // A strict failure must happen in both paths or in neither, and with the same text, before any
    // result is compared.
    ASSERT_EQ(whole.has_value(), !conv.Failure().has_value()) << tc.name;
    if (!whole) {
      EXPECT_EQ(conv.Failure()->Text(), whole.error().Text()) << tc.name;
      continue;
    }
    const Result streamed = conv.Finish();
    // Comparing accounts checks names, dialer proxies, groups, counts and diagnostics at once;
    // Selectable is compared separately because it also depends on group membership.
    EXPECT_EQ(account(streamed), account(*whole)) << tc.name;
    EXPECT_EQ(streamed.Selectable(), whole->Selectable()) << tc.name;
  }
}

// A second input added to a conversion continues its numbering and naming.
TEST(Conversion, SecondInputContinues) {
  const std::string in =
      R"({"outbounds": [)" + vless("a", "a.example") + "," + vless("b", "b.example") + "]}";
  // One Conversion keeps its name table across inputs, so the second input's "a" and "b" collide
  // with the first's and get "#2".
  Conversion conv(Options{});
  ASSERT_TRUE(conv.AddInput(in).has_value());
  ASSERT_TRUE(conv.AddInput(in).has_value());
  const Result r = conv.Finish();
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b", "a #2", "b #2"}));
}

}  // namespace
}  // namespace ost::xrayconv::convert
