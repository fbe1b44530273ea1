/*
 * Implements base64 in four variants, chosen by two flags of Base64Encoding (URL-safe alphabet and
 * padding), plus lowercase hex. The encoder packs three bytes into 24 bits and writes four 6-bit
 * alphabet indices, with a shorter tail for leftover bytes. The decoder adds six bits per
 * character and flushes three bytes per four characters. It skips CR and LF and rejects misplaced
 * or wrong-length padding. DecodeBase64Any tries the four variants in a fixed order and returns
 * the first that succeeds.
 */
#include "base/encoding.h"

#include <cstdint>

namespace ost {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of the two alphabets; -1 marks a character outside the chosen alphabet.
int base64Value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view data, Base64Encoding enc) {
  const std::string_view alphabet = enc.URLSafe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Reserves four characters per started group of three bytes; for example, 4 bytes need 8
  // characters.
  out.reserve((data.size() + 2) / 3 * 4);
  // Bytes go through unsigned char first, so values at or above 0x80 do not sign-extend into the
  // upper bits.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // For example, bytes 0x4D 0x61 0x6E give v = 0x4D616E, which splits into the indices 19, 22, 5
    // and 46: "TWFu".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // A single leftover byte gives two characters plus "==" when padded. Two leftover bytes give
    // three characters plus "=".
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 0x3F]);
    } else if (enc.Padded) {
      out.push_back('=');
    }
    if (enc.Padded) out.push_back('=');
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view s, Base64Encoding enc) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int chars = 0;  // characters of the current four-character group
  int padding = 0;
  for (char c : s) {
    // Line breaks are ignored, so base64 that is wrapped across lines still decodes.
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Padding completes a group of two or three characters, and nothing
      // but more padding may follow it.
      if (!enc.Padded || chars + padding < 2) return std::nullopt;
      if (++padding + chars > 4) return std::nullopt;
      continue;
    }
    // Any data character after padding fails.
    if (padding > 0) return std::nullopt;
    const int v = base64Value(c, enc.URLSafe);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++chars == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      chars = 0;
    }
  }
  if (chars == 0) return padding == 0 ? std::optional(std::move(out)) : std::nullopt;
  // A single leftover character holds only six bits, which is not enough for a byte.
  if (chars == 1) return std::nullopt;
  // With padding on, a partial group must be filled out to four; for example, "QQ=" is rejected.
  if (enc.Padded && chars + padding != 4) return std::nullopt;
  if (chars == 2) {
    // Two characters carry 12 bits, and the top 8 form the byte. For example, "QQ" gives acc =
    // 16<<6|16 = 1040, and 1040>>4 = 65.
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    // Three characters carry 18 bits; the low 2 bits are dropped, leaving two bytes.
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::optional<std::string> DecodeBase64Any(std::string_view s) {
  // The order matters. Input that is valid in more than one variant decodes with the first, and
  // '-' or '_' can only match the URL-safe variants.
  for (const Base64Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    if (auto out = DecodeBase64(s, enc)) return out;
  }
  return std::nullopt;
}

std::string EncodeHex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> DecodeHex(std::string_view s) {
  // An odd length cannot form whole bytes.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigitValue(s[i]);
    const int lo = HexDigitValue(s[i + 1]);
    // A negative value from HexDigitValue counts as an invalid digit, and the whole decode fails.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace ost
