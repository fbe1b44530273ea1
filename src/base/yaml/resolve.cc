/*
 * Decides what an unquoted scalar's text stands for (null, bool, int, float or string) and whether
 * text meant as a string would be read as something else if written unquoted. ResolvePlain sends
 * the text down one path: a first-character switch turns most strings away at once, then fixed
 * spellings are matched, then the underscore-stripped text is tried as a signed int, an unsigned
 * int and a float, in that order. The integer rules accept 0x, 0o and 0b prefixes and a leading 0
 * for octal. MisreadAsPlain builds on ResolvePlain and adds older spellings, base-60 numbers and
 * timestamp shapes. No state is shared between calls.
 */
#include "base/yaml/resolve.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace ost::yaml::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is at least every base used here (at most 16), so a non-alphanumeric character always fails
  // the `d >= base` test; letters give 10 to 35, so 'g' (16) is rejected in base 16.
  return 99;
}

// Go's strconv.ParseUint(s, 0, 64) after the sign: base prefixes 0x, 0o, 0b and
// a leading 0 for octal.
bool parseGoUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // OR-ing 0x20 lowercases letters, so 0X, 0B and 0O also count; with fewer than three
    // characters, "0" is read as octal 0, and "0x" becomes octal "x", which fails.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b')
      base = 2, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : s) {
    const int d = digitValue(c);
    if (d >= base) return false;
    // Rejects when n*base+d would pass the uint64 maximum; in base 10, n=1844674407370955161 with
    // d=6 exceeds (max-6)/10 = 1844674407370955160.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return false;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = n;
  return true;
}

// Go's strconv.ParseInt(s, 0, 64).
bool parseGoInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (!parseGoUint(s, &mag)) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // A negative value may reach 2^63 (INT64_MIN), a positive one only 2^63-1; the magnitude 2^63 is
  // special-cased because negating it as int64 would overflow.
  if (neg) {
    if (mag > kLimit) return false;
    *out = mag == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag >= kLimit) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    // A trailing dot with no fraction digits, as in "1.", is accepted.
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Go's strconv.ParseFloat for text that passed yamlStyleFloat; a value out of
// range is an error there too.
bool parseFloat(std::string_view s, double* out) {
  // from_chars takes no leading '+', so it is dropped here; "1e999" passes yamlStyleFloat but
  // from_chars reports it out of range, so it stays a string.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = d;
  return true;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < 2) ++i;
    const size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// yaml.v3 takes anything starting with four digits and a dash as a candidate
// timestamp; quoting all of them is the safe side.
bool looksLikeTimestamp(std::string_view s) {
  return s.size() >= 5 && isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3]) &&
         s[4] == '-';
}

}  // namespace

Resolved ResolvePlain(std::string_view s) {
  Resolved r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.type = ScalarType::kNull;
    return r;
  }
  const char c = s[0];
  // Only these first characters or a digit can start a non-string result; anything else returns r
  // unchanged.
  switch (c) {
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'n':
    case 'N':
    case '.':
    case '<':
    case '+':
    case '-':
      break;
    default:
      if (!isDigit(c)) return r;  // cannot be anything but a string
  }
  if (oneOf(s, {"true", "True", "TRUE"})) {
    r.type = ScalarType::kBool;
    r.b = true;
    return r;
  }
  if (oneOf(s, {"false", "False", "FALSE"})) {
    r.type = ScalarType::kBool;
    return r;
  }
  // "<<" keeps the default type and only sets the merge flag.
  if (s == "<<") {
    r.merge = true;
    return r;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
    r.type = ScalarType::kFloat;
    r.d = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.type = ScalarType::kFloat;
    r.d = std::numeric_limits<double>::infinity();
    return r;
  }
  if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    r.type = ScalarType::kFloat;
    r.d = -std::numeric_limits<double>::infinity();
    return r;
  }
  if (c == '.') {
    if (yamlStyleFloat(s) && parseFloat(s, &r.d)) r.type = ScalarType::kFloat;
    return r;
  }
  // Text starting with t, f, n or < that matched no fixed spelling ends here.
  if (!isDigit(c) && c != '+' && c != '-') return r;
  if (looksLikeTimestamp(s)) return r;  // a string for untyped values
  std::string plain;
  plain.reserve(s.size());
  // Underscores are dropped anywhere, so "1_000" gives 1000 and "0x_ff" gives 255.
  for (char ch : s) {
    if (ch != '_') plain.push_back(ch);
  }
  if (parseGoInt(plain, &r.i)) {
    r.type = ScalarType::kInt;
    return r;
  }
  // Only unsigned text above the int64 range reaches this branch; "-9223372036854775809" fails
  // both integer parses and falls through to the float test.
  if (parseGoUint(plain, &r.u) && plain[0] != '+' && plain[0] != '-') {
    r.type = ScalarType::kInt;
    r.isUnsigned = true;
    return r;
  }
  if (yamlStyleFloat(plain) && parseFloat(plain, &r.d)) {
    r.type = ScalarType::kFloat;
    return r;
  }
  return r;
}

bool MisreadAsPlain(std::string_view s) {
  const Resolved r = ResolvePlain(s);
  if (r.type != ScalarType::kString || r.merge) return true;
  // These spellings resolve to strings above but are read as booleans or other values by older
  // parsers, so they count as misread.
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO", "off",
                "Off", "OFF", "="})) {
    return true;
  }
  return isBase60Float(s) || looksLikeTimestamp(s);
}

}  // namespace ost::yaml::internal
