/*
 * Table-driven checks of Sanitize, Valid, StripControls, TruncateAtBoundary and HasControl on
 * ASCII, Cyrillic, emoji, control, bidi and malformed input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ost::utf8 {
namespace {

TEST(Utf8Test, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(Sanitize("ok"), "ok");
  EXPECT_EQ(Sanitize(std::string("a\xff\xfe"
                                 "b")),
            "a\uFFFD\uFFFDb");
  // DecodeRune rejects the whole sequence and then each continuation byte on its own, so all three
  // bytes become U+FFFD.
  EXPECT_EQ(Sanitize(std::string("\xed\xa0\x80")), "\uFFFD\uFFFD\uFFFD") << "surrogate";
  EXPECT_EQ(Sanitize(std::string("\xc0\xaf")), "\uFFFD\uFFFD") << "overlong";
  EXPECT_TRUE(Valid("ёж 🇷🇺"));
  EXPECT_FALSE(Valid(std::string("\xe2\x82")));
}

TEST(Utf8Test, StripControlsKeepsOnlyShowableText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The NUL case is built with an explicit length, since the literal alone would end at the NUL.
  // U+200F and the emoji stay because they lie outside the stripped ranges.
  const Case cases[] = {
      {"plain", "Моя подписка 1", "Моя подписка 1"},
      {"NUL cuts nothing", std::string("ab\0cd", 5), "abcd"},
      {"CR LF TAB ESC DEL", "a\r\nb\tc\x1b[31md\x7f", "abc[31md"},
      {"C1 controls", "a\u0085b\u009bc", "abc"},
      {"bidi override and isolate", "evil\u202Egpj.exe\u2066x\u2069", "evilgpj.exex"},
      {"marks and emoji stay", "a\u200Fb\U0001F600", "a\u200Fb\U0001F600"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFDb"},
  };
  for (const auto& tc : cases) EXPECT_EQ(StripControls(tc.in), tc.want) << tc.name;
}

TEST(Utf8Test, TruncateEndsOnBoundary) {
  const std::string s = "жж";  // 4 bytes
  EXPECT_EQ(TruncateAtBoundary(s, 3), "ж");
  // The only boundary at or before byte 1 is 0.
  EXPECT_EQ(TruncateAtBoundary(s, 1), "");
  EXPECT_EQ(TruncateAtBoundary(s, 4), s);
  EXPECT_EQ(TruncateAtBoundary("abc", 2), "ab");
}

TEST(Utf8Test, HasControl) {
  struct Case {
    std::string name, in;
    bool want;
  };
  // A lone continuation byte decodes to U+FFFD, which is outside U+0080 to U+009F, so it counts as
  // no control.
  const Case cases[] = {
      {"plain", "a.yaml", false},
      {"cyrillic", "Подписка", false},
      {"NUL", std::string("a\0b", 3), true},
      {"line feed", "a\nb", true},
      {"escape", "\x1b[31m", true},
      {"DEL", "a\x7f", true},
      {"C1 (U+0085)", "a\xc2\x85", true},
      {"U+00A0 is no control", "a\xc2\xa0", false},
      {"a lone continuation byte is no control", "a\x85", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(HasControl(tc.in), tc.want) << tc.name;
}

}  // namespace
}  // namespace ost::utf8
