// Base64 and hexadecimal with the rules of Go's encoding/base64 and
// encoding/hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ost {

// One of Go's four Base64 encodings: the standard ('+', '/') or URL-safe
// ('-', '_') alphabet, with or without '=' padding.
struct Base64Encoding {
  bool URLSafe = false;
  bool Padded = true;
};
inline constexpr Base64Encoding kStdEncoding{.URLSafe = false, .Padded = true};
inline constexpr Base64Encoding kRawStdEncoding{.URLSafe = false, .Padded = false};
inline constexpr Base64Encoding kURLEncoding{.URLSafe = true, .Padded = true};
inline constexpr Base64Encoding kRawURLEncoding{.URLSafe = true, .Padded = false};

// The Base64 text of `data` (padded to a multiple of four when enc.Padded).
std::string EncodeBase64(std::string_view data, Base64Encoding enc = kStdEncoding);

// Decodes `s` as Go's DecodeString does in `enc`: line feeds and carriage
// returns anywhere are skipped; any other byte outside the alphabet, a
// missing or misplaced '=' in a padded encoding, any '=' in a raw one, or a
// dangling single character gives nullopt. Unused bits of the last character
// are ignored (Go's non-strict mode).
std::optional<std::string> DecodeBase64(std::string_view s, Base64Encoding enc = kStdEncoding);

// The first of the four encodings, in the order standard padded, standard
// raw, URL-safe padded, URL-safe raw, that decodes `s`; nullopt when none
// does. For values that people paste in whichever form they have.
std::optional<std::string> DecodeBase64Any(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's hex.EncodeToString: two lower-case digits per byte.
std::string EncodeHex(std::string_view data);

// Go's hex.DecodeString: digits of either case, an even count; nullopt on
// anything else.
std::optional<std::string> DecodeHex(std::string_view s);

}  // namespace ost
