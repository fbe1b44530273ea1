// The writer's output read back with the engine's YAML reader, which resolves
// plain scalars the way mihomo's reader does: every text that went in must come
// back as that same string, never as a number, boolean, null or time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/yaml/yaml.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::yamlx {
namespace {

// Each text must survive a round trip through EncodeToString and the engine's own YAML parser as
// the identical string, whatever the writer chose as quoting style.
TEST(CoreReader, TextsStayStrings) {
  // The texts aim at each rule of the quoting code: signed, prefixed and underscored number forms,
  // near misses such as "0b102" and "0x1G", floats, infinities and NaN in various cases,
  // colon-separated times, dates, boolean and null words, every indicator character, leading or
  // trailing spaces, the empty string, and raw control and multi-byte sequences.
  const std::vector<std::string> texts = {"Home",
                                          "123",
                                          "-7",
                                          "+7",
                                          "0777",
                                          "0x1F",
                                          "-0x1F",
                                          "0o17",
                                          "0b101",
                                          "0b102",
                                          "0x1G",
                                          "1_000",
                                          "1__",
                                          "_1",
                                          "1_0.5",
                                          ".5",
                                          "+.5",
                                          "5.",
                                          "1e5",
                                          "1E+5",
                                          "1e400",
                                          ".inf",
                                          "-.Inf",
                                          ".NaN",
                                          "inf",
                                          "NaN",
                                          "Infinity",
                                          "1:30",
                                          "-1:30",
                                          "10:20:30",
                                          "127.0.0.1:9090",
                                          "2001:db8::1",
                                          "2025-01-31",
                                          "2025-01-31T10:00:00Z",
                                          "2025-1-1",
                                          "yes",
                                          "No",
                                          "ON",
                                          "off",
                                          "y",
                                          "N",
                                          "true",
                                          "False",
                                          "null",
                                          "Null",
                                          "~",
                                          "nil",
                                          "<<",
                                          "=",
                                          "a: b",
                                          "a:",
                                          "a #b",
                                          "a#b",
                                          "#a",
                                          "-",
                                          "- a",
                                          "?",
                                          "? a",
                                          "!tag",
                                          "&anchor",
                                          "*alias",
                                          "|",
                                          ">",
                                          "%",
                                          "@",
                                          "`",
                                          "'",
                                          "\"",
                                          "[a]",
                                          "{a}",
                                          "a,b",
                                          "/search?q=1",
                                          " lead",
                                          "trail ",
                                          "",
                                          "\t",
                                          "a\nb",
                                          "a\r\nb",
                                          std::string("\0x", 2),
                                          "\x7f",
                                          "\xc2\x85",
                                          "\xe2\x80\xa8",
                                          "\xe2\x80\xa9",
                                          "\xef\xbb\xbf",
                                          "\xef\xbf\xbe",
                                          "Москва",
                                          "🚀 fast",
                                          "0",
                                          "00",
                                          "-0",
                                          "0.0",
                                          "1.",
                                          "0x",
                                          "0o",
                                          "+",
                                          "."};
  // Each text is tried in three places: as a block value, as a key and as an item of a flow
  // sequence, since the quoting rules differ between block and flow context.
  for (const auto& t : texts) {
    Map m;
    m.Set("k", t);
    m.Set(t, "v");
    // A second item "z" follows the text, so an unquoted comma or bracket in the text would change
    // the item count.
    m.Set("flow", FlowSeq{{t, "z"}});
    auto y = EncodeToString(m);
    ASSERT_TRUE(y.has_value());
    auto doc = ost::yaml::Parse(*y);
    // PrintToString makes invisible characters visible in the failure message.
    ASSERT_TRUE(doc.has_value()) << testing::PrintToString(t) << "\n" << *y << doc.error().Text();
    const auto* v = doc->Find("k");
    ASSERT_NE(v, nullptr) << *y;
    EXPECT_TRUE(v->IsString()) << testing::PrintToString(t) << " -> " << *y;
    // The sentinel makes a non-string result show up as a clear mismatch rather than an empty
    // string.
    EXPECT_EQ(v->AsString().value_or("<not a string>"), t) << *y;
    EXPECT_NE(doc->Find(t), nullptr) << testing::PrintToString(t) << " as a key:\n" << *y;
    const auto* f = doc->Find("flow");
    ASSERT_NE(f, nullptr);
    // Exactly two items prove the text did not split the flow sequence; "a,b" written plain would
    // read as three.
    ASSERT_EQ(f->Size(), 2u) << *y;
    EXPECT_TRUE(f->Items()[0].IsString()) << *y;
    EXPECT_EQ(f->Items()[0].AsString().value_or("<not a string>"), t) << *y;
  }
}

// Reads every checked-in golden YAML document with the engine's reader and checks that fields
// mihomo expects as numbers are integers and names are strings.
TEST(CoreReader, GoldenDocumentsKeepTypes) {
  // OST_SOURCE_DIR is supplied at compile time, so the test finds the files wherever it runs.
  const std::filesystem::path dir = std::filesystem::path(OST_SOURCE_DIR) / "src/xrayconv/testdata";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".yaml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = ost::yaml::Parse(buf.str());
    ASSERT_TRUE(doc.has_value()) << e.path() << doc.error().Text();
    // The -1 fallback makes a missing or non-integer mixed-port fail the comparison with 7890.
    EXPECT_EQ(doc->Find("mixed-port")->AsInt().value_or(-1), 7890);
    const auto* proxies = doc->Find("proxies");
    ASSERT_NE(proxies, nullptr) << e.path();
    for (const auto& p : proxies->Items()) {
      EXPECT_TRUE(p.Find("name")->IsString()) << e.path();
      EXPECT_TRUE(p.Find("port")->AsInt().has_value()) << e.path();
    }
    for (const auto& g : doc->Find("proxy-groups")->Items()) {
      EXPECT_TRUE(g.Find("name")->IsString()) << e.path();
      // Group members must be strings even where a proxy name could look like a number or boolean.
      for (const auto& m : g.Find("proxies")->Items()) EXPECT_TRUE(m.IsString()) << e.path();
    }
  }
}

}  // namespace
}  // namespace ost::xrayconv::yamlx
