/*
 * Checks the lenient scalar readers against tables of JSON inputs, their expected values and the
 * exact error texts. Each table row is parsed, read, and compared, and a failing row is reported
 * with its input. The number-text case also checks that a number keeps its source text through
 * every text reader, while the integer, fast-open and boolean readers still read it as a number.
 */
#include "xrayconv/xray/lenient.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ost::xrayconv::xray {
namespace {

// Only for well-formed literals; the bad-range loop uses the non-throwing parse form instead,
// because one of its inputs is not valid JSON.
Json J(const char* text) { return Json::parse(text); }

TEST(Lenient, Int) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // Fractions truncate toward zero ("-1.9" gives -1), an empty string and null give 0, and the
  // int64 maximum must come back exactly.
  const Case ok[] = {
      {"443", 443},   {"\"443\"", 443}, {"443.0", 443},
      {"\"1.9\"", 1}, {"-1.9", -1},     {"\"\"", 0},
      {"null", 0},    {"\"-1\"", -1},   {"70000", 70000},
      {"\"+7\"", 7},  {"1e3", 1000},    {"9223372036854775807", 9223372036854775807}};
  for (const auto& tc : ok) {
    auto r = ParseInt(J(tc.json));
    // The streamed message is built only when the assertion fails, so error() is called only on a
    // result without a value.
    ASSERT_TRUE(r.has_value()) << tc.json << ": " << r.error().Text();
    EXPECT_EQ(*r, tc.want) << tc.json;
  }
  struct Bad {
    const char* json;
    const char* err;
  };
  // A number is quoted in the message as its JSON text, so 1e300 appears as "1e+300", while a
  // string keeps its own spelling. 18446744073709551615 fails because it does not fit in int64.
  const Bad bad[] = {
      {"\"abc\"", R"(cannot parse "abc" as an integer)"},
      {"true", R"(cannot parse "true" as an integer)"},
      {"\" 443\"", R"(cannot parse " 443" as an integer)"},
      {"{\"a\":1}", R"(cannot parse "{\"a\":1}" as an integer)"},
      {"18446744073709551615", R"(cannot parse "18446744073709551615" as an integer)"},
      {"1e300", R"(cannot parse "1e+300" as an integer)"},
      {"\"1e309\"", R"(cannot parse "1e309" as an integer)"},
      {"\"inf\"", R"(cannot parse "inf" as an integer)"},
      {"\"NaN\"", R"(cannot parse "NaN" as an integer)"},
  };
  for (const auto& tc : bad) {
    auto r = ParseInt(J(tc.json));
    ASSERT_FALSE(r.has_value()) << tc.json;
    EXPECT_EQ(r.error().Text(), tc.err) << tc.json;
  }
}

TEST(Lenient, Bool) {
  for (const char* t : {"true", "\"yes\"", "\"ON\"", "1", "\"1\"", "\"True\""}) {
    auto r = ParseBool(J(t));
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (const char* t : {"false", "\"no\"", "\"off\"", "0", "\"\"", "null"}) {
    auto r = ParseBool(J(t));
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_FALSE(*r) << t;
  }
  auto r = ParseBool(J("\"maybe\""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(cannot parse "maybe" as a boolean)");
  // " yes" fails because the boolean words are matched without trimming.
  r = ParseBool(J("\" yes\""));
  ASSERT_FALSE(r.has_value());  // no trimming inside the quotes
}

// A string gives its decoded content (\" becomes "), and any other value gives its compact JSON
// text. Lists drop null and blank items, so " , ," gives an empty list.
TEST(Lenient, StringAndLists) {
  EXPECT_EQ(*ParseString(J("443")), "443");
  EXPECT_EQ(*ParseString(J("\"a\\\"b\"")), "a\"b");
  EXPECT_EQ(*ParseString(J("true")), "true");
  EXPECT_EQ(*ParseString(J("[1,\"x\"]")), "[1,\"x\"]");
  EXPECT_EQ(*ParseStringList(J("\"h2, http/1.1\"")), (StringList{"h2", "http/1.1"}));
  EXPECT_EQ(*ParseStringList(J("[\"h2\", \"  \", null]")), (StringList{"h2"}));
  EXPECT_EQ(*ParseStringList(J("\" , ,\"")), StringList{});
  EXPECT_EQ(ParsePortList(J("[443, \"1000-2000\", \"\"]"))->Text, "443,1000-2000");
  EXPECT_EQ(ParsePortList(J("\" 443,8443 \""))->Text, "443,8443");
}

// A number held as its source text reads as that text in text fields and as
// the number in numeric ones.
TEST(Lenient, NumberText) {
  struct Case {
    std::string name, text;
    std::string asString;
    std::optional<int64_t> asInt;  // nullopt: ParseInt fails
    bool fastOpen;
  };
  // "-7.50" and "0.000" leave fast open off because only a positive length turns it on. The
  // 26-digit integer and 1e400 fail as integers but still count as positive.
  const std::vector<Case> cases = {
      {"decimal with trailing zero", "123.450", "123.450", 123, true},
      {"26-digit integer", "12345678901234567890123456", "12345678901234567890123456", std::nullopt,
       true},
      {"exponent form", "1E+2", "1E+2", 100, true},
      {"negative", "-7.50", "-7.50", -7, false},
      {"zero fraction", "0.000", "0.000", 0, false},
      {"past the float range", "1e400", "1e400", std::nullopt, true},
  };
  for (const auto& tc : cases) {
    const Json j = NumberText(tc.text);
    EXPECT_EQ(NumberTextOf(j), tc.text) << tc.name;
    EXPECT_EQ(*ParseString(j), tc.asString) << tc.name;
    EXPECT_EQ(*ParseStringList(j), StringList{tc.asString}) << tc.name;
    EXPECT_EQ(ParsePortList(j)->Text, tc.asString) << tc.name;
    auto n = ParseInt(j);
    EXPECT_EQ(n.has_value(), tc.asInt.has_value()) << tc.name;
    if (n && tc.asInt) {
      EXPECT_EQ(*n, *tc.asInt) << tc.name;
    }
    if (!n) {
      EXPECT_EQ(n.error().Text(), "cannot parse \"" + tc.text + "\" as an integer") << tc.name;
    }
    EXPECT_EQ(ParseFastOpen(j)->On, tc.fastOpen) << tc.name;
    // None of these numbers is accepted as a boolean, not even the zero.
    EXPECT_FALSE(ParseBool(j).has_value()) << tc.name;
  }
  // Inside a container the number keeps its text too.
  Json obj = Json::object();
  // The nested value must serialise as 1.50, not 1.5.
  obj["k"] = Json::array({NumberText("1.50"), 2, "x"});
  EXPECT_EQ(*ParseString(obj), R"({"k":[1.50,2,"x"]})");
  EXPECT_FALSE(NumberTextOf(Json(1.5)).has_value());
  EXPECT_FALSE(NumberTextOf(Json::binary({1, 2})).has_value());
}

TEST(Lenient, Int32Range) {
  struct Case {
    const char* json;
    int32_t from, to;
    bool set;
    std::string text;
  };
  // A reversed range is swapped ("20-10" gives 10-20). A leading minus belongs to the first
  // number, and blanks around the parts are trimmed.
  const Case ok[] = {{"\"20-10\"", 10, 20, true, "10-20"},
                     {"30", 30, 30, true, "30"},
                     {"\"-5-10\"", -5, 10, true, "-5-10"},
                     {"\" 1 - 2 \"", 1, 2, true, "1-2"},
                     {"\"\"", 0, 0, false, ""},
                     {"null", 0, 0, false, ""},
                     {"\"-7\"", -7, -7, true, "-7"}};
  for (const auto& tc : ok) {
    auto r = ParseInt32Range(J(tc.json));
    ASSERT_TRUE(r.has_value()) << tc.json << ": " << r.error().Text();
    EXPECT_EQ(r->From, tc.from) << tc.json;
    EXPECT_EQ(r->To, tc.to) << tc.json;
    EXPECT_EQ(r->Set, tc.set) << tc.json;
    EXPECT_EQ(r->String(), tc.text) << tc.json;
  }
  // "10"x is not valid JSON and is skipped. The others fail: non-digits, a missing upper bound,
  // 3000000000 past int32, and three parts.
  for (const char* bad : {"\"a-b\"", "\"10\"x", "\"5-\"", "\"3000000000\"", "\"1-2-3\""}) {
    Json j = Json::parse(bad, nullptr, false);
    if (j.is_discarded()) continue;
    auto r = ParseInt32Range(j);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(ParseInt32Range(J("\"a-b\"")).error().Text(), R"(invalid range "a-b")");
}

}  // namespace
}  // namespace ost::xrayconv::xray
