/*
 * Tests the Base64 and hex helpers against known Go outputs. Encoding is checked for each of the
 * four Base64 encodings, and decoding is checked by round trips. Table cases cover the decoder's
 * rules on padding, alphabets, skipped line breaks and stray bytes, and DecodeBase64Any is checked
 * for its fixed order of attempts.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ost {
namespace {

using std::string_literals::operator""s;

// Each row holds one input and its expected text in all four encodings; inputs of 0 to 4 bytes
// cover no padding, one '=' and two '='.
TEST(EncodeBase64, FourEncodings) {
  struct Case {
    std::string in;
    std::string std, rawStd, url, rawURL;
  };
  // The rows with bytes 0xfb, 0xff and 0xbf yield the last two alphabet characters, which is where
  // the standard and URL-safe alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EncodeBase64(tc.in), tc.std) << tc.std;
    EXPECT_EQ(EncodeBase64(tc.in, kRawStdEncoding), tc.rawStd) << tc.std;
    EXPECT_EQ(EncodeBase64(tc.in, kURLEncoding), tc.url) << tc.std;
    EXPECT_EQ(EncodeBase64(tc.in, kRawURLEncoding), tc.rawURL) << tc.std;
    for (const auto enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
      // Every encoding must decode its own output back to the input, padded or not.
      EXPECT_EQ(DecodeBase64(EncodeBase64(tc.in, enc), enc), tc.in) << tc.std;
    }
  }
}

TEST(EncodeBase64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths step by 37 (0, 37, 74, …, 222), which gives remainders 0, 1 and 2 modulo 3, so every
  // tail length is exercised; 259 exceeds 256 and ends the loop.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string in = all.substr(0, len);
    EXPECT_EQ(DecodeBase64(EncodeBase64(in)), in) << len;
    EXPECT_EQ(DecodeBase64(EncodeBase64(in, kRawURLEncoding), kRawURLEncoding), in) << len;
  }
}

// Each case names the rule it checks; `want` holds the decoded bytes, or nullopt when decoding
// must fail.
TEST(DecodeBase64, StrictAsGo) {
  struct Case {
    std::string name;
    std::string in;
    Base64Encoding enc;
    std::optional<std::string> want;
  };
  // A named nullopt keeps failing rows short and easy to spot.
  const std::nullopt_t bad = std::nullopt;
  const Case cases[] = {
      {"padded", "aGk=", kStdEncoding, "hi"},
      {"padded two", "aA==", kStdEncoding, "h"},
      {"empty", "", kStdEncoding, ""},
      {"missing padding", "aGk", kStdEncoding, bad},
      {"half padding", "aA=", kStdEncoding, bad},
      {"too much padding", "aGk==", kStdEncoding, bad},
      {"padding only", "====", kStdEncoding, bad},
      {"padding after one character", "a===", kStdEncoding, bad},
      {"data after padding", "aGk=aGk=", kStdEncoding, bad},
      {"dangling character", "aGkha", kRawStdEncoding, bad},
      {"dangling character padded", "aGkha===", kStdEncoding, bad},
      {"raw", "aGk", kRawStdEncoding, "hi"},
      {"raw rejects padding", "aGk=", kRawStdEncoding, bad},
      {"URL alphabet", "-_8", kRawURLEncoding, "\xfb\xff"s},
      {"URL alphabet padded", "-_8=", kURLEncoding, "\xfb\xff"s},
      {"URL characters in the standard alphabet", "-_8", kRawStdEncoding, bad},
      {"standard characters in the URL alphabet", "+/8", kRawURLEncoding, bad},
      {"line breaks skipped", "aG\r\nk=\n", kStdEncoding, "hi"},
      {"line break inside padding", "aA=\n=", kStdEncoding, "h"},
      {"space is not skipped", "aG k=", kStdEncoding, bad},
      {"tab is not skipped", "aGk=\t", kStdEncoding, bad},
      {"non-ASCII", "aGk\xc3\xa9", kRawStdEncoding, bad},
      {"NUL", "aG\0k"s, kRawStdEncoding, bad},
      {"unused bits ignored", "aGl=", kStdEncoding, "hi"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DecodeBase64(tc.in, tc.enc), tc.want) << tc.name;
  }
}

// Padded input decodes with the first encoding whose padding rule matches; raw input falls through
// to a raw encoding.
TEST(DecodeBase64Any, TriesTheFourEncodingsInOrder) {
  EXPECT_EQ(DecodeBase64Any("aGk="), "hi");
  EXPECT_EQ(DecodeBase64Any("aGk"), "hi");
  EXPECT_EQ(DecodeBase64Any("-_8="), "\xfb\xff"s);
  EXPECT_EQ(DecodeBase64Any("-_8"), "\xfb\xff"s);
  EXPECT_EQ(DecodeBase64Any(""), "");
  EXPECT_EQ(DecodeBase64Any("+_8"), std::nullopt);  // mixed alphabets
  EXPECT_EQ(DecodeBase64Any("a"), std::nullopt);
  EXPECT_EQ(DecodeBase64Any("not base64!"), std::nullopt);
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(EncodeHex(""), "");
  EXPECT_EQ(EncodeHex("\x00\x7f\x80\xff"s), "007f80ff");
  EXPECT_EQ(DecodeHex("007F80ff"), "\x00\x7f\x80\xff"s);
  EXPECT_EQ(DecodeHex(""), "");
  EXPECT_EQ(DecodeHex("abc"), std::nullopt);
  EXPECT_EQ(DecodeHex("0g"), std::nullopt);
  EXPECT_EQ(DecodeHex(" 00"), std::nullopt);
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(HexDigitValue(c), c - '0');
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // '/', ':', '@' and '`' lie just outside the ranges '0'-'9', 'A'-'F' and 'a'-'f', so they check
  // the bounds.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace ost
