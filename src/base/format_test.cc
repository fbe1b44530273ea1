/*
 * Checks that Sprintf's verbs, flags and error markers give the same text as Go's fmt, that Errorf
 * keeps a %w argument as the cause so Is() finds its kind, and that floats print in their shortest
 * form.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace ost {
namespace {

// A kind owned by the test, so Is() results depend only on the chains built here.
inline constexpr ErrorKind kErrSample{"sample failure"};

TEST(FormatTest, Verbs) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"s", Sprintf("a %s b", "x y"), "a x y b"},
      {"d", Sprintf("%d B", 1023), "1023 B"},
      {"negative d", Sprintf("%d", -42), "-42"},
      {"v of int64", Sprintf("%v", int64_t{-9}), "-9"},
      {"v of bool", Sprintf("%v/%t", true, false), "true/false"},
      {"q plain", Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {"q controls", Sprintf("%q", "x\n\t\x01"), R"("x\n\t\x01")"},
      {"q keeps cyrillic", Sprintf("%q", "имя"), "\"имя\""},
      {"q invalid utf8", Sprintf("%q", std::string("a\xff")), R"("a\xff")"},
      {"q nonprint", Sprintf("%q", "\u200b"), R"("\u200b")"},
      {"T", Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
      {"float v", Sprintf("%v %v %v", 1.5, 100.0, 1e21), "1.5 100 1e+21"},
      {"float prec", Sprintf("%.2f %cB", 1.5, 'K'), "1.50 KB"},
      {"width", Sprintf("[%5d|%-3s|%02d]", 42, "a", 7), "[   42|a  |07]"},
      {"hex", Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {"percent", Sprintf("100%%"), "100%"},
      {"missing", Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {"extra", Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {"bad verb", Sprintf("%d", "s"), "%!d(string=s)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
}

TEST(FormatTest, ErrorfWrapsCause) {
  Error inner(kErrSample);
  // The wrapped error's text is placed into a non-ASCII format unchanged, and its kind stays
  // reachable through the cause.
  Error outer = Errorf("не удалось прочитать файл конфигурации: %w", inner);
  EXPECT_EQ(outer.Text(), "не удалось прочитать файл конфигурации: sample failure");
  EXPECT_TRUE(outer.Is(kErrSample));
  Error twice = Errorf("outer: %w", outer);
  EXPECT_TRUE(twice.Is(kErrSample));
  // %v copies the text but records no cause, so the identity is lost.
  EXPECT_FALSE(Errorf("no wrap: %v", inner).Is(kErrSample));
  EXPECT_FALSE(Error("sample failure").Is(kErrSample)) << "identity is never the text";
}

TEST(FormatTest, FloatShortest) {
  EXPECT_EQ(FormatFloatGo(0.1), "0.1");
  // Exponent 8 falls below 21, so the number is written out in full with no exponent.
  EXPECT_EQ(FormatFloatGo(123456789.0), "123456789");
  EXPECT_EQ(FormatFloatGo(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatGo(-2.5), "-2.5");
}

}  // namespace
}  // namespace ost
