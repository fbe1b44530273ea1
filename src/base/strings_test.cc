/*
 * Table tests for the Go-style text helpers. They cover TrimSpace on Unicode white space and on
 * malformed UTF-8 at either end, and IsSpace against its full table and near misses. They also
 * cover byte-set trimming, ASCII-only case folding, Cut, SplitN and FieldsFunc. Each entry carries
 * a name that is printed when it fails.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ost {
namespace {

TEST(TrimSpace, GoSemantics) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // The malformed entries show that trimming stops at bytes DecodeRune cannot read. A lone
  // continuation byte, a truncated NBSP lead byte, an overlong three-byte NBSP, and an NBSP
  // followed by a stray continuation all stay. White space on the far side of an invalid byte is
  // still removed.
  const Case cases[] = {
      {"empty", "", ""},
      {"only ASCII space", " \t\n\v\f\r ", ""},
      {"ASCII around", "\t a b \r\n", "a b"},
      {"inner space kept", "a \u00a0 b", "a \u00a0 b"},
      {"NEL", "\u0085x\u0085", "x"},
      {"no-break space", "\u00a0x\u00a0", "x"},
      {"ogham space mark", "\u1680x\u1680", "x"},
      {"en quad", "\u2000x", "x"},
      {"hair space", "x\u200a", "x"},
      {"zero width space is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"line and paragraph separators", "\u2028\u2029x\u2029\u2028", "x"},
      {"narrow no-break space", "\u202fx\u202f", "x"},
      {"medium mathematical space", "\u205fx\u205f", "x"},
      {"ideographic space", "\u3000 x \u3000", "x"},
      {"BOM is not space", "\ufeffx", "\ufeffx"},
      {"only Unicode space", "\u3000\u00a0\u2002", ""},
      {"Cyrillic kept", " привет ", "привет"},
      {"lone continuation byte at the end", "x\xa0", "x\xa0"},
      {"lone continuation byte at the start", "\xa0x", "\xa0x"},
      {"truncated NBSP at the end", "x \xc2", "x \xc2"},
      {"NBSP then stray continuation", "x\xc2\xa0\x80", "x\xc2\xa0\x80"},
      {"overlong NBSP is not space", "\xe0\x82\xa0x\xe0\x82\xa0", "\xe0\x82\xa0x\xe0\x82\xa0"},
      {"invalid then space", " \xff ", "\xff"},
      {"space after invalid tail", "\xc2\u00a0", "\xc2"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(TrimSpace(tc.in), tc.want) << tc.name;
  }
}

TEST(IsSpace, MatchesGoTable) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // The near misses sit just outside the listed values (U+0084, U+1FFF) or just past the
  // U+2000..U+200A range (U+200B); the others are simply not in the table.
  for (char32_t r : {U'\0', U'a', U'\x1c', U'\x7f', U'\u0084', U'\u180e', U'\u200b', U'\u1fff',
                     U'\u200b', U'\u2060', U'\ufeff', U'\ufffd'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Trim, Cutset) {
  EXPECT_EQ(Trim(" \tkey: value\r\n", " \t\r\n"), "key: value");
  // Trim works on a set of bytes, so both leading quotes and the single trailing one go, whatever
  // their count.
  EXPECT_EQ(Trim("\"\"quoted\"", "\""), "quoted");
  // An input made only of cutset bytes gives an empty view, as an empty input does.
  EXPECT_EQ(Trim("    ", " "), "");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(TrimPrefixSuffix, OnlyWhenPresent) {
  EXPECT_EQ(TrimPrefix("base64:abc", "base64:"), "abc");
  EXPECT_EQ(TrimPrefix("abc", "base64:"), "abc");
  EXPECT_EQ(TrimSuffix("name.yaml", ".yaml"), "name");
  EXPECT_EQ(TrimSuffix("yaml", ".yaml"), "yaml");
}

TEST(LetterCase, ASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("Content-Type ÄБ"), "content-type ÄБ");
  EXPECT_EQ(ToUpperASCII("match,direct ä"), "MATCH,DIRECT ä");
  // The embedded NUL checks that the string_view overload walks the full length instead of
  // stopping at a terminator.
  EXPECT_EQ(ToLowerASCII(std::string_view("A\0Z", 3)), std::string_view("a\0z", 3));
  EXPECT_EQ(ToLowerASCII('@'), '@');
  // '@' and '[' sit just outside 'A'..'Z', and '`' and '{' just outside 'a'..'z', so these probe
  // the bounds of the letter tests.
  EXPECT_EQ(ToLowerASCII('['), '[');
  EXPECT_EQ(ToUpperASCII('`'), '`');
  EXPECT_EQ(ToUpperASCII('{'), '{');
}

TEST(EqualFoldASCII, Table) {
  struct Case {
    std::string name;
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"same", "content-length", "content-length", true},
      {"case differs", "Content-Length", "CONTENT-length", true},
      {"length differs", "abc", "abcd", false},
      {"empty", "", "", true},
      {"punctuation does not fold", "@", "`", false},
      {"bracket is not a letter", "[", "{", false},
      // Go's EqualFold folds these; ASCII folding does not.
      {"Cyrillic not folded", "Привет", "привет", false},
      {"Kelvin sign is not k", "\u212a", "k", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EqualFoldASCII(tc.a, tc.b), tc.want) << tc.name;
  }
  EXPECT_TRUE(HasPrefixFoldASCII("Base64:aGk=", "base64:"));
  // "base6" is shorter than the prefix, so the size check fails before any byte is compared.
  EXPECT_FALSE(HasPrefixFoldASCII("base6", "base64:"));
}

TEST(Cut, Table) {
  struct Case {
    std::string name;
    std::string s, sep;
    std::string before, after;
    bool found;
  };
  const Case cases[] = {
      {"found", "key=value", "=", "key", "value", true},
      {"first only", "a=b=c", "=", "a", "b=c", true},
      {"absent", "novalue", "=", "novalue", "", false},
      {"at the end", "key=", "=", "key", "", true},
      {"multi-byte separator", "a::b", "::", "a", "b", true},
      {"empty input", "", "=", "", "", false},
  };
  for (const auto& tc : cases) {
    const auto [before, after, found] = Cut(tc.s, tc.sep);
    EXPECT_EQ(before, tc.before) << tc.name;
    EXPECT_EQ(after, tc.after) << tc.name;
    EXPECT_EQ(found, tc.found) << tc.name;
  }
}

TEST(SplitN, Table) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string name;
    std::string s, sep;
    int n;
    V want;
  };
  // With n = 5 and one comma, the loop ends on the failed find rather than on the count, giving
  // two parts. An empty `s` gives one empty part because the final push always runs.
  const Case cases[] = {
      {"all parts", "a,b,,c", ",", -1, V{"a", "b", "", "c"}},
      {"empty input gives one empty part", "", ",", -1, V{""}},
      {"no separator", "abc", ",", -1, V{"abc"}},
      {"zero parts", "a,b", ",", 0, V{}},
      {"one part", "a,b", ",", 1, V{"a,b"}},
      {"two parts keep the rest", "a,b,c", ",", 2, V{"a", "b,c"}},
      {"more parts than present", "a,b", ",", 5, V{"a", "b"}},
      {"trailing separator", "a,", ",", -1, V{"a", ""}},
      {"long separator", "a, b, c", ", ", -1, V{"a", "b", "c"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SplitN(tc.s, tc.sep, tc.n), tc.want) << tc.name;
  }
  EXPECT_EQ(Split("a;b", ";"), (V{"a", "b"}));
}

TEST(FieldsFunc, DropsEmptyRuns) {
  using V = std::vector<std::string_view>;
  // Commas, semicolons and ASCII white space all separate, so neighbouring separators leave empty
  // runs, which FieldsFunc drops.
  auto sep = [](char c) { return c == ',' || c == ';' || IsASCIISpace(c); };
  EXPECT_EQ(FieldsFunc(" a,,b ;\nc; ", sep), (V{"a", "b", "c"}));
  // Input made only of separators gives no fields at all, unlike SplitN, which would return empty
  // parts.
  EXPECT_EQ(FieldsFunc(",;, ", sep), V{});
  EXPECT_EQ(FieldsFunc("", sep), V{});
  EXPECT_EQ(FieldsFunc("abc", sep), V{"abc"});
}

}  // namespace
}  // namespace ost
