// The quoting rule of the writer. A text is written plain only when every YAML
// reader the output meets (mihomo's in particular, which strips underscores from
// numbers and reads dates as times) gives back that same text as a string.
#include <array>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::yamlx {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return HexDigitValue(c) >= 0; }

// Code points that force double quotes: C0 controls and DEL, C1 controls, the
// Unicode line and paragraph separators, the byte-order mark and the two
// non-characters U+FFFE and U+FFFF. YAML readers refuse or reinterpret them.
bool forcesDouble(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Digits of a base-prefixed integer, underscores allowed between them.
bool baseDigits(std::string_view s, int base) {
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    bool ok = base == 16  ? isHexDigit(c)
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c == '0' || c == '1');
    if (!ok) return false;
    any = true;
  }
  return any;
}

// Decimal float syntax: digits, optional fraction, optional exponent; at least
// one digit in the mantissa ("1.", ".5", "1e5", "1.5E-3").
bool decimalFloat(std::string_view s) {
  size_t i = 0, mant = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!allDigits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

// Hexadecimal float syntax as Go reads it: 0x, hex mantissa with optional point,
// mandatory p exponent.
bool hexFloat(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  size_t i = 2, mant = 0;
  while (i < s.size() && isHexDigit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isHexDigit(s[i])) ++i, ++mant;
  }
  if (mant == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return allDigits(s.substr(i));
}

// True when `s` (one optional sign already removed) reads as a number: a decimal
// or base-prefixed integer, a decimal or hexadecimal float, or an infinity or NaN
// spelled any way Go's float parser accepts.
bool unsignedNumber(std::string_view s) {
  if (allDigits(s)) return true;
  if (s.size() > 2 && s[0] == '0') {
    const char p = ToLowerASCII(s[1]);
    if (p == 'x' && baseDigits(s.substr(2), 16)) return true;
    if (p == 'o' && baseDigits(s.substr(2), 8)) return true;
    if (p == 'b' && baseDigits(s.substr(2), 2)) return true;
  }
  if (decimalFloat(s) || hexFloat(s)) return true;
  return EqualFoldASCII(s, "inf") || EqualFoldASCII(s, "infinity") || EqualFoldASCII(s, "nan");
}

bool looksNumeric(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (unsignedNumber(s)) return true;
  // mihomo's reader deletes every underscore before its number checks, so 1_000
  // and -0x1_F are numbers to it.
  if (s.find('_') == std::string_view::npos) return false;
  std::string stripped;
  for (char c : s) {
    if (c != '_') stripped.push_back(c);
  }
  if (!stripped.empty() && (stripped[0] == '+' || stripped[0] == '-')) return false;
  return unsignedNumber(stripped);
}

bool sexagesimal(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  size_t parts = 0;
  while (true) {
    const size_t c = s.find(':');
    if (!allDigits(s.substr(0, c))) return false;
    ++parts;
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return parts >= 2;
}

// A date or time stamp: four digits and a dash at the start.
bool timestampLike(std::string_view s) {
  return s.size() >= 5 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
         s[4] == '-';
}

bool looksLikeNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 15> kWords = {
      "true", "false", "yes", "no",   "on",    "off",   "y",   "n",
      "null", "~",     "nil", ".inf", "-.inf", "+.inf", ".nan"};
  if (s.size() <= 6) {
    for (std::string_view w : kWords) {
      if (EqualFoldASCII(s, w)) return true;
    }
  }
  return looksNumeric(s) || sexagesimal(s) || timestampLike(s);
}

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

bool needsQuoting(std::string_view s, bool inFlow) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s == "<<") return true;  // a merge key to YAML readers
  if (inFlow && s.find_first_of(",[]{}?") != std::string_view::npos) return true;
  return looksLikeNonString(s);
}

void appendHex2(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    switch (r) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      case 0xFEFF:
        out += "\\uFEFF";
        break;
      case 0xFFFE:
        out += "\\uFFFE";
        break;
      case 0xFFFF:
        out += "\\uFFFF";
        break;
      default:
        if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
          appendHex2(out, static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, d.size));
        }
    }
    i += d.size;
  }
  out.push_back('"');
}

void appendSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

void appendValid(std::string& out, std::string_view s, bool inFlow) {
  bool dbl = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        dbl = true;
        break;
      }
      ++i;
      continue;
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    if (forcesDouble(d.rune)) {
      dbl = true;
      break;
    }
    i += d.size;
  }
  if (dbl) {
    appendDoubleQuoted(out, s);
  } else if (needsQuoting(s, inFlow)) {
    appendSingleQuoted(out, s);
  } else {
    out.append(s);
  }
}

}  // namespace

void AppendScalar(std::string& out, std::string_view s, bool inFlow) {
  // Invalid UTF-8 is replaced before any style is chosen, so that every reader
  // sees the same characters whatever the style.
  if (!utf8::Valid(s)) {
    appendValid(out, utf8::Sanitize(s), inFlow);
  } else {
    appendValid(out, s, inFlow);
  }
}

std::string QuoteScalar(std::string_view s, bool inFlow) {
  std::string out;
  AppendScalar(out, s, inFlow);
  return out;
}

}  // namespace ost::xrayconv::yamlx
