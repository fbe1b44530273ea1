/*
 * Tests for the parsing entry points (StripJSONC, ParseConfigs and both ForEachConfig overloads)
 * and for accessors on the decoded model. Most tests feed text in and compare the configurations,
 * labels, outbound protocols or exact error texts that come out. Several cases are built so that
 * the fast reader gives up partway and the general path takes over, and they check that both paths
 * yield the same configurations, each handed over once. The handler tests record every outbound,
 * config and discard call in one string, which pins down the order of calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/format.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray {
namespace {

Result<std::vector<Config>> parse(std::string_view s) { return ParseConfigs(s); }

// Each test case also traces the reasoning behind its expected text.
TEST(StripJSONC, CommentsAndTrailingCommas) {
  const std::string in = R"({
  // line comment
  "a": "http://x//y", /* block
  comment */ "b": [1, 2, ],
  "c": "keep ,] and /* this */",
  "d": "esc \" // still string", "e": "\\", // after escaped backslash
})";
  const std::string want =
      "{\n  \n  \"a\": \"http://x//y\", \n \"b\": [1, 2 ],\n"
      "  \"c\": \"keep ,] and /* this */\",\n"
      "  \"d\": \"esc \\\" // still string\", \"e\": \"\\\\\" \n}";
  EXPECT_EQ(StripJSONC(in), want);
  // An unclosed block comment runs to the end of input. The comma after 1 is kept because
  // closesAfter reaches the end without seeing a closing character.
  EXPECT_EQ(StripJSONC("[1, /* unterminated"), "[1, ");
}

TEST(ParseConfigs, Shapes) {
  // Trailing commas inside both the array and the object are consumed by afterEntry on the fast
  // path.
  auto r = parse(R"({"remarks": "Home", "outbounds": [{"protocol": "vless", "tag": "p"},],})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Label(), "Home");
  ASSERT_EQ((*r)[0].Outbounds.size(), 1u);
  EXPECT_EQ((*r)[0].Outbounds[0]->Protocol, "vless");

  // A bare outbound becomes a configuration of its own, without a label.
  r = parse(R"({"protocol": "trojan", "tag": "solo", "settings": {"servers": []}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Label(), "");
  ASSERT_EQ((*r)[0].Outbounds.size(), 1u);
  EXPECT_EQ((*r)[0].Outbounds[0]->Tag, "solo");
  EXPECT_TRUE((*r)[0].Outbounds[0]->Settings.Value.is_object());

  // outbound is appended after outbounds.
  r = parse(R"({"outbound": {"protocol": "b"}, "outbounds": [{"protocol": "a"}]})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r)[0].Outbounds.size(), 2u);
  EXPECT_EQ((*r)[0].Outbounds[1]->Protocol, "b");
  EXPECT_FALSE((*r)[0].Outbound.has_value());

  // Arrays: null entries skipped; null outbound entries kept as empty.
  r = parse(R"([null, {"remarks": "x", "outbounds": [null, {"protocol": "vmess"}]}])");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Outbounds.size(), 2u);
  EXPECT_FALSE((*r)[0].Outbounds[0].has_value());

  // The fast reader takes only '{' or '['. The general path returns an empty list for the exact
  // text null.
  r = parse("null");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  // Keys match regardless of case when no exact key exists.
  r = parse(R"({"OutBounds": [{"PROTOCOL": "vless", "Tag": "t"}], "Remarks": "R"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Label(), "R");
  EXPECT_EQ((*r)[0].Outbounds[0]->Tag, "t");
}

// unwrapBase64 drops the inserted CR, LF and spaces before trying the four decodings, so the
// broken lines still decode.
TEST(ParseConfigs, Base64Wrapped) {
  const std::string arr = R"([{"remarks": "a", "outbounds": []}, {"remarks": "b"}])";
  std::string wrapped = EncodeBase64(arr);
  wrapped.insert(10, "\r\n");
  wrapped.insert(30, "\n ");
  auto r = parse("  " + wrapped + "\n");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].Label(), "b");

  // URL-safe without padding works too.
  std::string url = EncodeBase64(R"({"remarks":"~~~?"})");
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!url.empty() && url.back() == '=') url.pop_back();
  r = parse(url);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Label(), "~~~?");

  // Base64 of something that is not JSON is left alone and fails as JSON.
  r = parse(EncodeBase64("hello world"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "expected a JSON object, got aGVsbG8gd29ybGQ=");
}

TEST(ParseConfigs, Errors) {
  struct Case {
    std::string name, input, err;
  };
  // An empty err means the input must parse successfully.
  const std::vector<Case> cases = {
      {"empty", " \n\t", "input is empty"},
      {"only comments", "// nothing\n/* here */", "input is empty"},
      {"array entry not object", "[1]", "entry 0: expected a JSON object, got 1"},
      {"array entry string", R"([{}, "x"])", "entry 1: expected a JSON object, got \"x\""},
      {"long preview cut", std::string(60, 'z'),
       "expected a JSON object, got " + std::string(40, 'z') + "..."},
      {"bom", "\xef\xbb\xbf{}", "expected a JSON object, got \xef\xbb\xbf{}"},
      {"bool maybe",
       R"({"outbounds":[{"streamSettings":{"tlsSettings":{"allowInsecure":"maybe"}}}]})",
       R"(cannot parse "maybe" as a boolean)"},
      {"bad mark in unread field", R"({"outbounds":[{"streamSettings":{"sockopt":{"mark":"x"}}}]})",
       R"(cannot parse "x" as an integer)"},
      {"strict tag", R"({"outbounds":[{"tag": 5}]})",
       R"(json: cannot unmarshal number into field "tag" of type string)"},
      {"outbounds not a list", R"({"outbounds": {}})",
       R"(json: cannot unmarshal object into field "outbounds" of type array)"},
      {"settings wrong type kept raw", R"({"outbounds":[{"protocol":"vless","settings":7}]})", ""},
      {"range in entry",
       R"([{"outbounds":[{"streamSettings":{"xhttpSettings":{"xPaddingBytes":"a-b"}}}]}])",
       R"(entry 0: invalid range "a-b")"},
      {"strict uint",
       R"({"outbounds":[{"streamSettings":{"finalmask":{"quicParams":{"maxStreamReceiveWindow":-1}}}}]})",
       R"(json: cannot unmarshal number into field "maxStreamReceiveWindow" of type uint64)"},
      {"port out of range in settings is still raw",
       R"({"outbounds":[{"settings":{"port":1e300}}]})", ""},
  };
  for (const auto& tc : cases) {
    auto r = parse(tc.input);
    if (tc.err.empty()) {
      EXPECT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Text(), tc.err) << tc.name;
  }
  // The message comes from the general parser. Only the phrase "parse error" is checked.
  auto r = parse(R"({"outbounds": [)");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  // The expected prefix shows that this failure comes from parsing the element text, not from
  // decoding entry 0.
  r = parse(R"([{"outbounds": 1e309}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("parsing the top-level JSON array: ", 0), 0u)
      << r.error().Text();
}

// A configuration object is read outbound by outbound; what it gives must be
// what the whole tree gives, including the decoder's key rules.
TEST(ParseConfigs, ConfigurationReadOutboundByOutbound) {
  struct Case {
    std::string name, input;
    // The table's protocols follow the Outbounds order, with nulls shown as "-".
    std::vector<std::string> protocols;  // "-" for an empty (null) entry
    std::string label;
  };
  // In the second case, the second key matching outbounds makes streamConfig give up, and the tree
  // result keeps only "a". In "outbounds null", null is not '[', so the tree decodes it as an
  // empty list.
  const std::vector<Case> cases = {
      {"comments, null entries and trailing commas",
       R"({"remarks": "r", "outbounds": [{"protocol": "a", "settings": {"x": [1]},}, /* c */ null,
          {"protocol": "b"},], "routing": {"balancers": [{"tag": "t", "selector": ["a"]}]},})",
       {"a", "-", "b"},
       "r"},
      {"keys differing in case: the tree's key order decides",
       R"({"outbounds": [{"protocol": "a"}], "OutBounds": [{"protocol": "b"}]})",
       {"a"},
       ""},
      {"outbound appended after outbounds",
       R"({"outbound": {"protocol": "c"}, "outbounds": [{"protocol": "a"}]})",
       {"a", "c"},
       ""},
      {"no outbounds and a protocol: a bare outbound",
       R"({"outbounds": [], "protocol": "vless", "tag": "x"})",
       {"vless"},
       ""},
      {"a later duplicate key replaces the earlier",
       R"({"remarks": "a", "outbounds": [{"protocol": "p"}], "remarks": "b"})",
       {"p"},
       "b"},
      {"outbounds null", R"({"remarks": "n", "outbounds": null})", {}, "n"},
      {"in an array", R"([{"outbounds": [{"protocol": "a"}, {"protocol": "b"}]}])", {"a", "b"}, ""},
  };
  for (const auto& tc : cases) {
    auto r = parse(tc.input);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << tc.name;
    const Config& cfg = (*r)[0];
    std::vector<std::string> protocols;
    for (const auto& ob : cfg.Outbounds) protocols.push_back(ob ? ob->Protocol : "-");
    EXPECT_EQ(protocols, tc.protocols) << tc.name;
    EXPECT_EQ(cfg.Label(), tc.label) << tc.name;
    EXPECT_FALSE(cfg.Outbound.has_value()) << tc.name;
  }
  // The settings of an outbound are kept as a raw JSON tree, equal to a freshly parsed copy.
  auto r = parse(cases[0].input);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].Outbounds[0]->Settings.Value, json::Json::parse(R"({"x": [1]})"));
  EXPECT_EQ((*r)[0].Balancers().size(), 1u);

  // A decoding error in a late outbound, or in a key read after the outbounds,
  // fails the whole input with the decoder's message.
  r = parse(R"({"outbounds": [{"protocol": "a"}, {"mux": {"enabled": "maybe"}}], "remarks": "x"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(cannot parse "maybe" as a boolean)");
  r = parse(R"({"outbounds": [{"protocol": "a"}], "routing": {"rules": 5}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(json: cannot unmarshal number into field "rules" of type array)");
}

TEST(ParseConfigs, HostileSizes) {
  // Deep nesting is refused by the bounded parser, never recursed into.
  std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("nesting too deep"), std::string::npos) << r.error().Text();
  // The same open brackets with nothing to close them are only required to fail.
  r = parse(std::string(1000000, '['));
  ASSERT_FALSE(r.has_value());
  std::string deepObj = "{\"outbounds\":";
  // 100000 unclosed nested objects under outbounds. The value is not '[', so streamConfig gives up
  // at once.
  for (int i = 0; i < 100000; ++i) deepObj += "{\"a\":";
  r = parse(deepObj);
  ASSERT_FALSE(r.has_value());

  // A 50 MB string value goes through untouched.
  std::string big = R"({"remarks": ")" + std::string(50 << 20, 'x') + R"(", "outbounds": []})";
  r = parse(big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].Remarks.size(), size_t{50} << 20);
}

TEST(Accessors, StreamNames) {
  struct Case {
    std::string stream, network, security;
  };
  // An empty stream means the outbound has no streamSettings. The table expects "tcp" and "none"
  // then, alias names mapped, letters lowered, and unknown names passed through.
  const std::vector<Case> cases = {
      {"", "tcp", "none"},
      {R"({"network": "", "type": "websocket"})", "ws", "none"},
      {R"({"network": "RAW"})", "tcp", "none"},
      {R"({"network": "h3"})", "h2", "none"},
      {R"({"network": "gun"})", "grpc", "none"},
      {R"({"network": "mkcp"})", "kcp", "none"},
      {R"({"network": "splithttp"})", "xhttp", "none"},
      {R"({"network": "Quux"})", "quux", "none"},
      {R"({"security": "", "realitySettings": {}})", "tcp", "reality"},
      {R"({"security": "XTLS"})", "tcp", "tls"},
      {R"({"security": "auto", "realitySettings": {}})", "tcp", "none"},
      {R"({"security": "weird"})", "tcp", "weird"},
  };
  for (const auto& tc : cases) {
    const std::string in = tc.stream.empty()
                               ? R"({"outbounds":[{}]})"
                               : R"({"outbounds":[{"streamSettings":)" + tc.stream + "}]}";
    auto r = parse(in);
    ASSERT_TRUE(r.has_value()) << tc.stream << r.error().Text();
    const auto* s = (*r)[0].Outbounds[0]->Stream();
    EXPECT_EQ(NetworkName(s), tc.network) << tc.stream;
    EXPECT_EQ(SecurityName(s), tc.security) << tc.stream;
  }
}

TEST(Accessors, XHTTPResolvedAndAlternatives) {
  // The expectations show that extra replaces the outer record's fields wholesale: NoGRPCHeader is
  // false despite "yes", host stays empty, and path and mode come from the outer record.
  auto r = parse(R"({"outbounds":[{"streamSettings":{
      "splithttpSettings": {"path": "/s"},
      "xhttpSettings": {"path": "/a", "mode": "auto", "noGRPCHeader": "yes",
        "extra": {"path": "/b", "host": "h", "xPaddingBytes": "100-200", "noSSEHeader": true}},
      "gunSettings": {"serviceName": "g"},
      "tcpSettings": {"header": {"type": "http"}},
      "rawSettings": {"header": {"type": "none"}},
      "xtlsSettings": {"serverName": "x"},
      "finalmask": {"udp": [null, {"type": " Salamander ", "settings": {"password": "p"}}]}}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto* s = (*r)[0].Outbounds[0]->Stream();
  auto x = s->XHTTP();
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->Path, "/a");
  EXPECT_EQ(x->Host, "");  // host, path and mode come from the outer record
  EXPECT_EQ(x->Mode, "auto");
  // The text "100-200" becomes the range 100 to 200 with its flag set.
  EXPECT_EQ(x->XPaddingBytes, (Int32Range{100, 200, true}));
  EXPECT_FALSE(x->NoGRPCHeader);  // replaced wholesale by extra
  EXPECT_TRUE(x->NoSSEHeader);
  EXPECT_TRUE(x->Extra.Empty());
  ASSERT_NE(s->GRPC(), nullptr);
  EXPECT_EQ(s->GRPC()->ServiceName, "g");
  // rawSettings wins over tcpSettings.
  EXPECT_EQ(s->TCP()->Header->Type, "none");
  EXPECT_EQ(s->TLS()->ServerName, "x");
  // A udp mask typed " Salamander " is found under "salamander". The null entry before it is
  // passed over.
  ASSERT_NE(s->UDPMask("salamander"), nullptr);
  EXPECT_EQ(s->UDPMask("other"), nullptr);
}

TEST(Accessors, LabelAndBalancers) {
  // A blank remark is passed over, so the trimmed name wins over ps. Of the four balancers, only
  // the one with a tag and a non-empty selector is expected to remain.
  auto r = parse(R"({"remark": " ", "name": " n ", "ps": "p", "outbounds": [],
     "routing": {"balancers": [null, {"tag": " ", "selector": ["a"]}, {"tag": "b", "selector": []},
        {"tag": "ok", "selector": "eu-, us-", "strategy": {"type": " LeastPing "}}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Label(), "n");
  auto bs = (*r)[0].Balancers();
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0]->StrategyName(), "leastping");
  EXPECT_EQ(bs[0]->StrategyDisplay(), "LeastPing");
  // The selector string is split at commas and matched by prefix. The match is case-sensitive, so
  // "EU-1" fails.
  EXPECT_TRUE(bs[0]->Selects("eu-1"));
  EXPECT_TRUE(bs[0]->Selects("us-"));
  EXPECT_FALSE(bs[0]->Selects("EU-1"));
}

}  // namespace
}  // namespace ost::xrayconv::xray

namespace ost::xrayconv::xray {
namespace {

// The top-level array is cut into elements before parsing; every malformed
// shape must still fail as a syntax error, and syntax errors anywhere win over
// a failing entry.
TEST(ParseConfigs, TopLevelArraySyntax) {
  // An expected error is checked only by its prefix.
  struct Case {
    std::string name, input;
    bool ok;
    std::string errPrefix;
  };
  // "[{}, , {}]" yields an empty middle element, which fails to parse. "[{}}" reaches depth 0 at a
  // brace. "[{]}]" passes the depth count but its element fails to parse. After a failed entry,
  // later elements are still parsed for syntax, so a syntax error wins.
  const std::vector<Case> cases = {
      {"empty array", "[]", true, ""},
      {"blank array", "[ \n ]", true, ""},
      {"nested strings with brackets", R"([{"remarks": "a]b,c[\"}"}, null])", true, ""},
      {"double comma", "[{}, , {}]", false, "parsing the top-level JSON array: "},
      {"leading comma", "[, {}]", false, "parsing the top-level JSON array: "},
      {"closed by brace", "[{}}", false, "parsing the top-level JSON array: "},
      {"not closed", "[{}, {}", false, "parsing the top-level JSON array: "},
      {"data after", "[{}] x", false, "parsing the top-level JSON array: "},
      {"two arrays", "[{}][{}]", false, "parsing the top-level JSON array: "},
      {"mismatched inside", "[{]}]", false, "parsing the top-level JSON array: "},
      {"bad element", "[{}, {\"a\" 1}]", false, "parsing the top-level JSON array: "},
      {"syntax error after bad entry", R"([{"outbounds": 5}, {"a" 1}])", false,
       "parsing the top-level JSON array: "},
      {"bad entry without syntax error", R"([{}, {"outbounds": 5}])", false, "entry 1: "},
  };
  for (const auto& tc : cases) {
    auto r = ParseConfigs(tc.input);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name;
    if (!r && !tc.ok) {
      EXPECT_EQ(r.error().Text().rfind(tc.errPrefix, 0), 0u) << tc.name << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace ost::xrayconv::xray

namespace ost::xrayconv::xray {
namespace {

// The fast reader may hand over configurations and then leave the rest of the
// text to the general parser; every configuration still arrives once, in order.
TEST(ForEachConfig, FastAndGeneralPathsHandOverEachConfigurationOnce) {
  // labels lists the labels expected in the order they are handed over.
  struct Case {
    std::string name, input;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"fast path only", R"([{"remarks": "a"}, /* c */ {"remarks": "b"},])", {"a", "b"}},
      {"general path after the first element",
       R"([{"remarks": "a"}, {"remarks": "b", "x": 18446744073709551616}, {"remarks": "c"}])",
       {"a", "b", "c"}},
      {"general path from the first element",
       R"([{"remarks": "a", "x": tr/**/ue}, {"remarks": "b"}])",
       {"a", "b"}},
      {"null entries", R"([null, {"remarks": "a"}, null])", {"a"}},
      {"single object on the general path",
       R"({"remarks": "a", "x": 18446744073709551616})",
       {"a"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> labels;
    auto n = ForEachConfig(tc.input, [&](Config& cfg) { labels.push_back(cfg.Label()); });
    ASSERT_TRUE(n.has_value()) << tc.name << ": " << n.error().Text();
    EXPECT_EQ(*n, tc.labels.size()) << tc.name;
    EXPECT_EQ(labels, tc.labels) << tc.name;
    // The collecting overload must agree on the count.
    auto all = ParseConfigs(tc.input);
    ASSERT_TRUE(all.has_value()) << tc.name;
    EXPECT_EQ(all->size(), tc.labels.size()) << tc.name;
  }
}

// With an outbound receiver, the outbounds of a configuration object come one at
// a time before the configuration; a configuration the fast reader gives up on
// after handing some over is discarded and comes again whole.
TEST(ForEachConfig, HandsOutboundsOverOneAtATime) {
  struct Case {
    std::string name, input;
    std::string events;
    bool ok = true;
  };
  const std::string a = R"({"protocol": "vless", "tag": "a"})";
  const std::string b = R"({"protocol": "vless", "tag": "b"})";
  // In "a bare outbound", nothing was handed out, so Discard makes no call. In the second
  // outbounds key case, "a" was handed out, so a discard follows and the tree gives the
  // configuration with "b" and 0 handed. In "text after the object", the trailing text stops the
  // fast path before the configuration is handed over, the general path fails, and only the
  // discard is left.
  const std::vector<Case> cases = {
      {"streamed", R"({"outbounds": [)" + a + ", null, " + b + R"(], "remarks": "r"})",
       "ob0:a ob1:- ob2:b cfg(r, 3 handed):"},
      {"a top-level outbound follows", R"({"outbounds": [)" + a + R"(], "outbound": )" + b + "}",
       "ob0:a cfg(, 1 handed): b"},
      {"no outbounds key", R"({"remarks": "r"})", "cfg(r, 0 handed):"},
      {"a bare outbound", a, "cfg(, 0 handed): a"},
      {"array", "[" + a + R"(, {"outbounds": [)" + b + "]}]",
       "cfg(, 0 handed): a ob0:b cfg(, 1 handed):"},
      {"left to the tree: a second outbounds key",
       R"({"Outbounds": [)" + a + R"(], "outbounds": [)" + b + "]}",
       "ob0:a discard cfg(, 0 handed): b"},
      {"left to the general path after the outbounds",
       R"({"outbounds": [)" + a + R"(, )" + b + R"(], "x": tr/**/ue})",
       "ob0:a ob1:b discard cfg(, 0 handed): a b"},
      {"text after the object", R"({"outbounds": [)" + a + "]} tail", "ob0:a discard", false},
  };
  for (const auto& tc : cases) {
    std::string events;
    ConfigHandlers h;
    h.outbound = [&](size_t i, Opt<Outbound>& ob) {
      // Records each outbound with its index within the current configuration, with "-" for a null
      // entry.
      events += Sprintf("ob%d:%s ", i, ob ? ob->Tag : std::string("-"));
    };
    h.config = [&](Config& cfg, size_t handed) {
      // handed is the count of outbounds streamed before this configuration. It is reset to 0
      // after each one.
      events += Sprintf("cfg(%s, %d handed):", cfg.Label(), handed);
      for (const auto& ob : cfg.Outbounds) events += " " + (ob ? ob->Tag : std::string("-"));
      events += " ";
    };
    h.discard = [&] { events += "discard "; };
    auto n = ForEachConfig(tc.input, h);
    EXPECT_EQ(n.has_value(), tc.ok) << tc.name;
    EXPECT_EQ(TrimSpace(events), tc.events) << tc.name;
  }

  // A failing entry of an array: nothing is handed over after it.
  std::string events;
  ConfigHandlers h;
  h.outbound = [&](size_t i, Opt<Outbound>&) { events += Sprintf("ob%d ", i); };
  h.config = [&](Config&, size_t) { events += "cfg "; };
  // Entry 0 fails as a non-object, so readItemFast gets a null Handout for every later entry, and
  // neither outbounds nor configurations reach the handlers.
  auto n = ForEachConfig("[5, {\"outbounds\": [" + a + "]}]", h);
  EXPECT_FALSE(n.has_value());
  EXPECT_EQ(events, "");
}

}  // namespace
}  // namespace ost::xrayconv::xray
