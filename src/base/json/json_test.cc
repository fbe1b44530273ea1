/*
 * Checks the JSON wrapper end to end. Nesting past the bound fails with kErrTooDeep, and malformed
 * text comes back as an error value. Invalid UTF-8 and unpaired surrogate escapes in strings and
 * keys decode to U+FFFD. Dump replaces bad bytes and keeps ordered keys in insertion order.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

namespace ost::json {
namespace {

TEST(JsonTest, DepthIsBounded) {
  // A million levels is far past kMaxDepth (512), so CheckDepth rejects the text before the
  // recursive parser runs; 100 levels stays under the bound.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTooDeep));
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // With maxDepth 2, counting the seven brackets in the string would reach depth 8; the scan skips
  // string contents, so the depth is 1.
  EXPECT_TRUE(CheckDepth(R"({"a":"[[[[[[["})", 2).has_value()) << "brackets inside strings";
  EXPECT_TRUE(CheckDepth(R"({"a":"\"[[[[["})", 2).has_value()) << "escaped quote";
}

TEST(JsonTest, ParseErrorsAreValues) {
  // In the last entry the bad byte is repaired, but the string has no closing quote, so the parser
  // still fails.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "\"\xff"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Parse("// c\n{\"a\":1}", {.allowComments = true}).has_value());
  EXPECT_FALSE(Parse("// c\n{\"a\":1}").has_value());
}

// Strings from outside (a file name with an unpaired surrogate, a garbled
// byte) are decoded as Go's decoder does, not refused.
TEST(JsonTest, InvalidUnicodeInStringsBecomesReplacementCharacter) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"lone high surrogate", R"({"s":"a\ud800b"})", "a\uFFFDb"},
      {"lone low surrogate", R"({"s":"\udc00"})", "\uFFFD"},
      {"high surrogate at the end", R"({"s":"x\uD83D"})", "x\uFFFD"},
      {"high followed by a non-surrogate escape", R"({"s":"\ud800\u0041"})", "\uFFFDA"},
      {"two high surrogates then a low one", R"({"s":"\ud800\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {"valid pair kept", R"({"s":"\ud83d\ude00"})", "\U0001F600"},
      {"invalid byte",
       "{\"s\":\"a\xff"
       "b\"}",
       "a\uFFFDb"},
      {"truncated sequence", "{\"s\":\"\xd0\"}", "\uFFFD"},
      {"overlong form, byte by byte", "{\"s\":\"\xc0\xaf\"}", "\uFFFD\uFFFD"},
      {"surrogate encoded in UTF-8", "{\"s\":\"\xed\xa0\x80\"}", "\uFFFD\uFFFD\uFFFD"},
      {"escaped backslash before u is no escape", R"({"s":"\\ud800"})", "\\ud800"},
      {"valid text untouched", "{\"s\":\"\xd0\x9f\xd1\x80\xd0\xb8\"}", "\xd0\x9f\xd1\x80\xd0\xb8"},
  };
  for (const Case& tc : cases) {
    auto r = Parse(tc.json);
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Text();
    EXPECT_EQ((*r)["s"].get<std::string>(), tc.want) << tc.name;
  }
  // Keys too; and a bad byte outside a string is still a syntax error.
  auto key = ParseOrdered("{\"k\xff\":1}");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains("k\uFFFD"));
  // The \xff after the closing brace lies outside any string, so ReplaceInvalidUnicode leaves it
  // and the parser rejects it.
  EXPECT_FALSE(Parse("{\"a\":1}\xff").has_value());
  EXPECT_FALSE(ReplaceInvalidUnicode(R"({"a":"\u00e9 ok"})").has_value());
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  Json j = {{"t", std::string("a\xffz")}};
  EXPECT_EQ(Dump(j), "{\"t\":\"a\uFFFDz\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(Dump(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace ost::json
