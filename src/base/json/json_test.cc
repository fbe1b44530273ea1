#include "base/json/json.h"

#include <gtest/gtest.h>

namespace ost::json {
namespace {

TEST(JsonTest, DepthIsBounded) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTooDeep));
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_TRUE(CheckDepth(R"({"a":"[[[[[[["})", 2).has_value()) << "brackets inside strings";
  EXPECT_TRUE(CheckDepth(R"({"a":"\"[[[[["})", 2).has_value()) << "escaped quote";
}

TEST(JsonTest, ParseErrorsAreValues) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "\"\xff"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Parse("// c\n{\"a\":1}", {.allowComments = true}).has_value());
  EXPECT_FALSE(Parse("// c\n{\"a\":1}").has_value());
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
