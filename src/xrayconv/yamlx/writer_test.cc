/*
 * Tests the yamlx writer from the outside. QuoteScalar is checked against a table of expected
 * quoting styles. Whole documents are encoded and then either compared byte for byte or parsed
 * back with the test read-back helper. The error texts for unsupported values and the behaviour of
 * the conditional Map setters are pinned down. The enc helper runs EncodeToString and records a
 * test failure on error, so each test can compare plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xrayconv/testutil/yaml_readback.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::yamlx {
namespace {

// On a failed encode this returns the empty string, so the comparison that follows also fails
// instead of dereferencing an empty result; the EXPECT has already printed the error text.
std::string enc(const Value& v) {
  auto r = EncodeToString(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// Each row pins the exact output for one input. A text stays plain when a reader would read it
// back unchanged. It is single-quoted when it would otherwise read as a number, boolean, null,
// date, key or comment. It is double-quoted with escapes when it holds control, separator or
// noncharacter code points. For example, "it's: x" needs quotes because of its colon-space, and
// its apostrophe is doubled to 'it''s: x'.
TEST(QuoteScalar, Styles) {
  struct Case {
    std::string name, in, want;
    // flow defaults to false. Rows that set it check the extra rules for flow-sequence items: a
    // comma or ']' forces quotes, while the same "/search?q=1" is quoted inside a flow but stays
    // plain outside one.
    bool flow = false;
  };
  // Invalid UTF-8 inputs expect a replacement sequence in place of the bad byte, in plain and
  // double-quoted text alike. The nul case builds its input with an explicit length of 5 because a
  // literal would end at the \0.
  const std::vector<Case> cases = {
      {"plain word", "Home", "Home"},
      {"integer", "123", "'123'"},
      {"signed integer", "-7", "'-7'"},
      {"reserved yes", "yes", "'yes'"},
      {"reserved Null any case", "Null", "'Null'"},
      {"reserved tilde", "~", "'~'"},
      {"hex int", "0x1F", "'0x1F'"},
      {"float exp", "1e5", "'1e5'"},
      {"float leading dot", ".5", "'.5'"},
      {"inf word", ".Inf", "'.Inf'"},
      {"go float inf", "Infinity", "'Infinity'"},
      {"sexagesimal", "1:30", "'1:30'"},
      {"negative sexagesimal", "-1:2", "'-1:2'"},
      {"host port stays plain", "127.0.0.1:9090", "127.0.0.1:9090"},
      {"underscore number", "1_000", "'1_000'"},
      {"underscore float", "1_0.5", "'1_0.5'"},
      {"signed hex", "-0x1F", "'-0x1F'"},
      {"too short prefix", "0x", "0x"},
      {"lone underscore", "_", "_"},
      {"date", "2025-01-31", "'2025-01-31'"},
      {"apostrophe inside plain", "it's", "it's"},
      {"apostrophe doubled when quoted", "it's: x", "'it''s: x'"},
      {"leading apostrophe", "'a", "'''a'"},
      {"tab double-quoted", "a\tb", "\"a\\tb\""},
      {"del escaped", "a\x7f", "\"a\\x7f\""},
      {"nul and newline", std::string("a\0b\nc", 5), "\"a\\0b\\nc\""},
      {"quote and backslash escaped", "\t\"\\", "\"\\t\\\"\\\\\""},
      {"key with colon space", "a: b", "'a: b'"},
      {"ends with colon", "a:", "'a:'"},
      {"hash without space", "a#b", "a#b"},
      {"space hash", "a #b", "'a #b'"},
      {"leading space", " a", "' a'"},
      {"trailing space", "a ", "'a '"},
      {"empty", "", "''"},
      {"merge key", "<<", "'<<'"},
      {"leading dash", "-a", "'-a'"},
      {"leading question", "?a", "'?a'"},
      {"leading at", "@a", "'@a'"},
      {"leading backtick", "`a", "'`a'"},
      {"leading percent", "%a", "'%a'"},
      {"cyrillic plain", "Москва", "Москва"},
      {"emoji plain", "🇩🇪 Berlin", "🇩🇪 Berlin"},
      {"C1 control", "a\xc2\x80", "\"a\\x80\""},
      {"NEL",
       "a\xc2\x85"
       "b",
       "\"a\\Nb\""},
      {"line separator", "a\xe2\x80\xa8", "\"a\\L\""},
      {"paragraph separator", "a\xe2\x80\xa9", "\"a\\P\""},
      {"noncharacter", "a\xef\xbf\xbf", "\"a\\uFFFF\""},
      {"invalid utf8 plain", "a\xff", "a\xef\xbf\xbd"},
      {"invalid utf8 double", "\t\xff", "\"\\t\xef\xbf\xbd\""},
      {"flow comma", "gzip, deflate", "'gzip, deflate'", true},
      {"flow bracket", "a]", "'a]'", true},
      {"flow question", "/search?q=1", "'/search?q=1'", true},
      {"question outside flow", "/search?q=1", "/search?q=1"},
      {"flow url plain", "https://1.1.1.1/dns-query", "https://1.1.1.1/dns-query", true},
  };
  // All rows share one EXPECT, so the case name is streamed into the failure message to say which
  // row mismatched.
  for (const auto& tc : cases) {
    EXPECT_EQ(QuoteScalar(tc.in, tc.flow), tc.want) << tc.name;
  }
}

// Every text reads back (libyaml) to the text that went in, as a key, as a
// value and as a flow item; texts quoted by no rule are the only plain ones.
TEST(Writer, TextsReadBackUnchanged) {
  // The list mixes texts that need quoting for many different reasons with texts that must stay
  // plain. It includes a 1500-byte run of one letter, longer than the 1200-byte key that
  // LongKeyUsesExplicitForm shows written in explicit form.
  const std::vector<std::string> texts = {"Home",
                                          "123",
                                          "yes",
                                          "1:30",
                                          "1_000",
                                          "2025-01-31",
                                          "a: b",
                                          "a #b",
                                          "it's",
                                          "'a",
                                          "\"a",
                                          "-",
                                          "- a",
                                          "?",
                                          "? a",
                                          ":",
                                          "a:",
                                          "[x]",
                                          "{x}",
                                          "a,b",
                                          "/p?q=1",
                                          "#",
                                          "&a",
                                          "*a",
                                          "!a",
                                          "|",
                                          ">",
                                          "%",
                                          "@",
                                          "`",
                                          "<<",
                                          "\t",
                                          "a\nb",
                                          "a\r\nb",
                                          std::string("\0", 1),
                                          "\x7f",
                                          "a\xc2\x85",
                                          "a\xe2\x80\xa8",
                                          "a\xe2\x80\xa9",
                                          "\xef\xbb\xbf"
                                          "bom",
                                          "Привет",
                                          "🚀 fast",
                                          " x",
                                          "x ",
                                          "",
                                          "~",
                                          "null",
                                          "0o17",
                                          "0b1",
                                          "+1",
                                          ".nan",
                                          "1e400",
                                          std::string(1500, 'k')};
  for (const auto& t : texts) {
    // Each text is used three ways in one document: as a key, as its own value, and as the first
    // flow item. One encode therefore covers the block-key, block-value and flow quoting rules.
    Map m;
    m.Set(t, t);
    // The second item "z" puts a comma after the text inside the brackets, so the text is read
    // under the in-flow rules.
    m.Set("flow", FlowSeq{{t, "z"}});
    const std::string y = enc(m);
    auto back = testutil::ReadBack(y);
    // PrintToString shows nul and control bytes of the text escaped in the failure message, next
    // to the encoded YAML and the parser's error.
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(t) << "\n" << y << back.error().Text();
    // Exactly two entries prove that no text was read back as extra structure, such as a further
    // key.
    ASSERT_EQ(back->entries.size(), 2u) << y;
    EXPECT_EQ(back->entries[0].first.text, t) << y;
    EXPECT_EQ(back->entries[0].second.text, t) << y;
    const auto* flow = back->Find("flow");
    ASSERT_NE(flow, nullptr);
    ASSERT_EQ(flow->items.size(), 2u) << y;
    EXPECT_EQ(flow->items[0].text, t) << y;
  }
}

// Builds one nested document and compares its whole text. This pins indentation, key order, inline
// empty collections, null, Raw, number formatting and comment placement in one place.
TEST(Writer, Layout) {
  Map proxy;
  proxy.Set("name", "n1");
  // Setting an existing key later (port to 8443 below) keeps this first position, which is why
  // port still follows name in the expected text.
  proxy.Set("port", 443);
  Map ws;
  ws.Set("path", "/ws");
  Map headers;
  headers.Set("Host", "a.example");
  ws.Set("headers", headers);
  proxy.Set("ws-opts", ws);
  proxy.Set("alpn", FlowSeq{{"h2", "http/1.1"}});
  proxy.Set("empty-map", Map{});
  proxy.Set("empty-seq", Seq{});
  proxy.Set("nothing", Value());
  proxy.Set("raw", Raw{"@verbatim"});
  proxy.Set("ratio", 0.5);
  // The largest uint64_t value is held as uint64_t by the Value constructor and must print as all
  // of its digits.
  proxy.Set("big", uint64_t{18446744073709551615ull});
  proxy.Set("port", 8443);  // replaced in place
  Map doc;
  // A sequence nested directly in a sequence starts on the dash line ("  - - a"), and empty Seq
  // and Map items print as [] and {}.
  doc.Set("proxies", Seq{{proxy, Seq{{"a", "b"}}, Seq{}, Map{}}});
  // The expected text shows how comments are written. They are split at LF, CR LF and the Unicode
  // line separator, and trailing spaces are dropped. Each line becomes a '#' line at the item's
  // indentation, above its dash.
  doc.Set("groups", Seq{{WithComment("line one  \nline two", Map{}),
                         WithComment("x\r\ny\xe2\x80\xa8z", "s")}});
  const std::string want =
      "proxies:\n"
      "  - name: n1\n"
      "    port: 8443\n"
      "    ws-opts:\n"
      "      path: /ws\n"
      "      headers:\n"
      "        Host: a.example\n"
      "    alpn: [h2, http/1.1]\n"
      "    empty-map: {}\n"
      "    empty-seq: []\n"
      "    nothing: null\n"
      "    raw: @verbatim\n"
      "    ratio: 0.5\n"
      "    big: 18446744073709551615\n"
      "  - - a\n"
      "    - b\n"
      "  - []\n"
      "  - {}\n"
      "groups:\n"
      "  # line one\n"
      "  # line two\n"
      "  - {}\n"
      "  # x\n"
      "  # y\n"
      "  # z\n"
      "  - s\n";
  EXPECT_EQ(enc(doc), want);
  // An empty top-level map becomes the single line {} and a top-level scalar a single plain line,
  // each ending in a newline.
  EXPECT_EQ(enc(Map{}), "{}\n");
  EXPECT_EQ(enc(Value("top")), "top\n");
}

// A 1200-byte key is written in the explicit "? key" / ": value" form, and the next ordinary key
// returns to "key: value". The read-back checks that a parser still finds the long key.
TEST(Writer, LongKeyUsesExplicitForm) {
  Map m;
  const std::string key(1200, 'h');
  m.Set(key, "v");
  m.Set("b", Map{});
  const std::string y = enc(m);
  EXPECT_EQ(y, "? " + key + "\n: v\nb: {}\n");
  auto back = testutil::ReadBack(y);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_NE(back->Find(key), nullptr);
}

// Both failures return only an error, never text. The first is a Map inside a FlowSeq; the second
// is a Commented value used as a map value rather than a Seq item. The kind names inside the
// messages are part of what is checked.
TEST(Writer, UnsupportedValues) {
  Map m;
  m.Set("f", FlowSeq{{Map{}}});
  auto r = EncodeToString(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "yamlx: FlowSeq only supports scalar items, got yamlx.Map");

  Map c;
  c.Set("c", WithComment("n", "v"));
  r = EncodeToString(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "yamlx: unsupported scalar type yamlx.Commented");
}

// Only t, j and b are stored. SetStr skips the empty string but keeps a single space, SetInt skips
// 0 but keeps -1, and SetBoolTrue stores only true. Keys lists them in the order they were set.
TEST(Map, ConditionalSetters) {
  Map m;
  m.SetStr("s", "");
  m.SetStr("t", " ");
  m.SetInt("i", 0);
  m.SetInt("j", -1);
  m.SetBoolTrue("f", false);
  m.SetBoolTrue("b", true);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"t", "j", "b"}));
  EXPECT_TRUE(m.Has("j"));
  EXPECT_FALSE(m.Has("i"));
  ASSERT_NE(m.Get("j"), nullptr);
  // SetInt stores the number as int64_t, so As<int64_t> yields a non-null pointer here.
  EXPECT_EQ(*m.Get("j")->As<int64_t>(), -1);
}

}  // namespace
}  // namespace ost::xrayconv::yamlx
