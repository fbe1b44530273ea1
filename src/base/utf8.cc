/*
 * UTF-8 helpers built around DecodeRune, which reports one code point and its length, or
 * {kReplacement, 1} for a byte that starts no valid sequence. Valid, Sanitize, StripControls and
 * HasControl walk their input with it and advance by the reported size. An invalid byte is
 * therefore skipped on its own and decoding resumes at the next byte. AppendRune is the matching
 * encoder.
 */
#include "base/utf8.h"

namespace ost::utf8 {

Decoded DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // Each branch keeps the lead byte's payload bits and the smallest value its length may encode.
  // For C3 A9, r starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, with size 2.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < need + 1) return {kReplacement, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 AF gives 0x2F, below 0x80), values past U+10FFFF from leads F5 to
  // F7, and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, need + 1};
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // An encoded U+FFFD in the input decodes with size 3, so only size 1 marks an invalid byte.
    if (d.rune == kReplacement && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string StripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    const char32_t r = d.rune;
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    const bool bidi = (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
    if (!control && !bidi) {
      if (r == kReplacement && d.size == 1) {
        AppendRune(out, kReplacement);
      } else {
        // Valid sequences are copied as their original bytes; only an invalid byte is re-encoded,
        // as the three bytes of U+FFFD.
        out.append(s.substr(0, d.size));
      }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.rune == kReplacement && d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    // C1 controls are the two-byte sequences C2 80 to C2 9F. An invalid byte decodes to U+FFFD and
    // is passed over.
    if (d.rune >= 0x80 && d.rune <= 0x9F) return true;
    i += d.size;
  }
  return false;
}

std::string_view TruncateAtBoundary(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[cut] is the first byte left out, in range because maxBytes < size here. For two 2-byte
  // characters and maxBytes 3, s[3] is a continuation byte, so cut drops to 2.
  size_t cut = maxBytes;
  // Step back over continuation bytes so the cut lands before a lead byte.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace ost::utf8
