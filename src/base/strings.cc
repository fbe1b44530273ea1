/*
 * Implements the Go-style text helpers. TrimSpace tests ASCII bytes directly and decodes other
 * white space with DecodeRune at each end, so a byte that is not valid UTF-8 stops the trimming on
 * that side. The remaining functions work on bytes and fold only ASCII letters. Cut and SplitN
 * return views into their input.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace ost {
namespace {

constexpr bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The white-space code point that ends `s`, with its length; {0, 0} when `s`
// does not end in one (an invalid sequence included).
utf8::Decoded trailingSpace(std::string_view s) {
  // The caller passes a non-empty `s`; TrimSpace checks for that before each call.
  const char last = s.back();
  if (static_cast<unsigned char>(last) < 0x80) {
    return IsASCIISpace(last) ? utf8::Decoded{static_cast<char32_t>(last), 1} : utf8::Decoded{0, 0};
  }
  // The start of the last sequence: at most three continuation bytes back.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && isContinuation(s[start])) --start;
  const utf8::Decoded d = utf8::DecodeRune(s.substr(start));
  // The decoded sequence must end exactly at the end. For "x\xc2\xa0\x80" the walk back stops at
  // C2, and DecodeRune reads two bytes. The trailing 80 is left over, so nothing is trimmed.
  if (start + d.size != s.size() || !IsSpace(d.rune)) return {0, 0};
  return d;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The block U+2000..U+200A (eleven code points) is tested as a range, so U+200B falls
      // outside it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      if (!IsASCIISpace(s.front())) break;
      s.remove_prefix(1);
      continue;
    }
    // DecodeRune gives U+FFFD for an invalid sequence, which is not a space.
    const utf8::Decoded d = utf8::DecodeRune(s);
    // An invalid or truncated sequence decodes to U+FFFD, which is not a space, so the leading
    // loop stops there.
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const utf8::Decoded d = trailingSpace(s);
    if (d.size == 0) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t first = s.find_first_not_of(cutset);
  // When every byte is in the cutset, the result is an empty view positioned at the end of `s`.
  if (first == std::string_view::npos) return s.substr(s.size());
  const size_t last = s.find_last_not_of(cutset);
  return s.substr(first, last - first + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  // An empty separator would match at offset 0 forever, so the whole of `s` is returned as one
  // part.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  // The `+ 1` keeps room for the final push. With n = 2 and "a,b,c", one split yields "a", then
  // the loop stops and "b,c" is pushed unsplit.
  while (n < 0 || static_cast<int>(out.size()) + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

}  // namespace ost
