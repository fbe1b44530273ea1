#include "xrayconv/xray/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "xrayconv/xray/lenient.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray::detail {
namespace {

using json::Json;

// Same kinds (signed, unsigned and float numbers told apart), same values, same
// keys; a number held as source text (in `a`) matches the float it reads as.
bool sameTree(const Json& a, const Json& b) {
  if (auto text = NumberTextOf(a)) {
    return b.is_number_float() && Json::parse(*text).get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameTree(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Whatever the fast reader takes, the general parser takes too and reads the
// same; what it leaves, the general parser decides.
TEST(ReadJSONFast, AgreesWithTheGeneralParser) {
  struct Case {
    std::string name, input;
    bool fast;  // the fast reader is expected to take it
  };
  const std::vector<Case> cases = {
      {"outbound", R"({"tag": "a", "port": 443, "users": [{"id": "x", "level": 0}], "x": null})",
       true},
      {"white space around", " \r\n\t{ \"a\" : [ 1 , 2 ] } \n", true},
      {"empty containers", R"({"a": {}, "b": [], "c": [[], {}]})", true},
      {"literals", "[true, false, null]", true},
      {"scalar document", "\"text\"", true},
      {"later duplicate wins", R"({"a": 1, "b": 2, "a": "last"})", true},
      {"integers signed and unsigned", "[0, -0, 7, -7, 18446744073709551615, -9223372036854775808]",
       true},
      {"floats", "[1.5, -0.25, 1e3, 2E-2, 1.0e+2, 0.1]", true},
      {"simple escapes", R"(["\" \\ \/ \b \f \n \r \t"])", true},
      {"unicode escapes", R"(["\u00e9 \u20AC \u0000 \ud83d\ude00"])", true},
      {"utf-8 text", "[\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xED\x9F\xBF\"]",
       true},
      {"unsigned overflow", "[18446744073709551616]", true},
      {"signed overflow", "[-9223372036854775809]", true},
      {"float overflow", "[1e400]", false},
      {"float underflow", "[1e-400]", true},
      {"leading zero", "[01]", false},
      {"bare dot", "[1.]", false},
      {"leading dot", "[.5]", false},
      {"bare minus", "[-]", false},
      {"bare exponent", "[1e]", false},
      {"plus sign", "[+1]", false},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"high surrogate then text", R"(["\ud83dx"])", false},
      {"bad escape", R"(["\x"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"raw control character", "[\"a\tb\"]", false},
      {"overlong utf-8", "[\"\xC0\x80\"]", false},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
      {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false},
      {"truncated utf-8", "[\"\xE2\x82\"]", false},
      {"stray continuation byte", "[\"\x80\"]", false},
      {"unclosed string", R"(["abc)", false},
      {"unclosed object", R"({"a": 1)", false},
      {"trailing comma", "[1, 2,]", false},
      {"missing colon", R"({"a" 1})", false},
      {"non-string key", "{1: 2}", false},
      {"data after the document", "{} {}", false},
      {"comment", "[1 /* c */]", false},
      {"misspelt literal", "[tru]", false},
      {"empty text", "", false},
      {"nul byte", std::string("[1,\0 2]", 7), false},
  };
  for (const auto& tc : cases) {
    const auto fast = ReadJSONFast(tc.input, json::kMaxDepth);
    EXPECT_EQ(fast.has_value(), tc.fast) << tc.name;
    const Json general = Json::parse(tc.input, nullptr, /*allow_exceptions=*/false);
    if (fast) {
      ASSERT_FALSE(general.is_discarded()) << tc.name;
      EXPECT_TRUE(sameTree(*fast, general))
          << tc.name << ": " << fast->dump() << " vs " << general.dump();
    }
  }
}

// The commented form reads what StripJSONC removes; whatever it takes, the
// general parser takes after stripping, with the same tree.
TEST(JSONReader, CommentedFormAgreesWithStripping) {
  struct Case {
    std::string name, input;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"comments where white space may stand",
       "// head\n{/* a */\"a\" /* b */: /* c */ [1, // d\n 2] /* e */}", true},
      {"comment markers inside strings", R"({"a": "http://x//y /* z */"})", true},
      {"trailing commas", R"({"a": [1, 2, ], "b": {"c": 1, }, })", true},
      {"comment between the comma and the close", "[1, /* c */ // d\n ]", true},
      {"line comment at the end without a line feed", "[1] // end", true},
      {"unclosed block comment after the document", "[1] /* open", true},
      {"lone slash", "[1 / 2]", false},
      {"comment inside a literal", "[tr/**/ue]", false},
      {"comma only", "[,]", false},
      {"empty object with comma", "{,}", false},
      {"double comma", "[1,,]", false},
      {"comma after a colon", R"({"a":,})", false},
      {"unclosed block comment inside", "[1 /* open", false},
  };
  for (const auto& tc : cases) {
    JSONReader r(tc.input, /*commented=*/true);
    Json fast;
    r.SkipSpace();
    bool ok = r.Value(fast, json::kMaxDepth);
    r.SkipSpace();
    ok = ok && r.AtEnd();
    EXPECT_EQ(ok, tc.fast) << tc.name;
    if (!ok) continue;
    const Json general = Json::parse(StripJSONC(tc.input), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(general.is_discarded()) << tc.name;
    EXPECT_TRUE(sameTree(fast, general)) << tc.name;
  }
}

// Every number that is not a 64-bit integer keeps its source text, whether the
// fast reader takes the document or leaves it to the general parser (a byte
// order mark, which only the general parser skips, sends it there).
TEST(ReadJSON, NumbersKeepTheirSourceText) {
  struct Case {
    std::string name, number;
  };
  const std::vector<Case> cases = {
      {"decimal with trailing zero", "123.450"},
      {"26-digit integer", "12345678901234567890123456"},
      {"exponent form", "1.5E+3"},
      {"negative", "-0.50"},
      {"below the signed range", "-9223372036854775809"},
      {"underflowing to zero", "1e-400"},
  };
  const std::string bom = "\xEF\xBB\xBF";
  for (const auto& tc : cases) {
    const std::string doc = R"({"password": )" + tc.number + R"(, "port": 443})";
    ASSERT_TRUE(ReadJSONFast(doc, json::kMaxDepth).has_value()) << tc.name;
    ASSERT_FALSE(ReadJSONFast(bom + doc, json::kMaxDepth).has_value()) << tc.name;
    for (const auto& [path, text] : {std::pair{"fast", doc}, std::pair{"general", bom + doc}}) {
      auto tree = ReadJSON(text, {});
      ASSERT_TRUE(tree.has_value()) << tc.name << " " << path << ": " << tree.error().Text();
      EXPECT_EQ(NumberTextOf((*tree)["password"]), tc.number) << tc.name << " " << path;
      EXPECT_TRUE((*tree)["port"].is_number_unsigned()) << tc.name << " " << path;
    }
  }
  // The general parser's tree otherwise matches its own, duplicates included.
  const std::string doc = bom + R"({"a": [1, -2, "x", true, null, {}], "a": {"b": 2.50}})";
  auto tree = ReadJSON(doc, {});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(JSONText(*tree), R"({"a":{"b":2.50}})");
  auto bad = ReadJSON(bom + "{\"a\": 1.}", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
}

// Bytes that are not UTF-8 inside a string: both strict readers refuse them,
// and the document is read as Go reads it, each bad byte becoming U+FFFD.
TEST(ReadJSON, BadUTF8InAStringBecomesReplacementCharacters) {
  auto tree = ReadJSON(
      "{\"remarks\": \"a\xAD\xAD"
      "b\"}",
      {});
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ((*tree)["remarks"], "a\uFFFD\uFFFDb");
}

TEST(ReadJSONFast, DepthIsBounded) {
  EXPECT_TRUE(ReadJSONFast("[[[1]]]", 3).has_value());
  EXPECT_FALSE(ReadJSONFast("[[[1]]]", 2).has_value());
  EXPECT_FALSE(ReadJSONFast(R"({"a": {"b": {"c": 1}}})", 2).has_value());
  // A million levels are refused after the bound, without recursing further.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_FALSE(ReadJSONFast(deep, json::kMaxDepth).has_value());
}

}  // namespace
}  // namespace ost::xrayconv::xray::detail
