// Text helpers shared across the engine, with the semantics of Go's strings
// package where the name matches: trimming follows strings.TrimSpace (ASCII and
// Unicode white space), splitting follows strings.Cut / strings.SplitN.
//
// Letter case is ASCII only. Go's strings.ToLower / ToUpper / EqualFold also
// fold non-ASCII letters (Cyrillic, Latin-1, and a few that fold onto ASCII:
// U+212A KELVIN SIGN equals "k", U+017F LONG S equals "s"). Every caller here
// compares against ASCII keywords (header names, protocol words, rule types) or
// stores the result, so the only difference is that such a non-ASCII spelling
// of a keyword does not match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ost {

// Go's unicode.IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// The six ASCII white-space bytes: '\t', '\n', '\v', '\f', '\r', ' '.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Go's strings.TrimSpace: `s` without leading and trailing white space
// (IsSpace). Bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing bytes found in `cutset` (bytes, so the set
// should be ASCII); Go's strings.Trim with an ASCII cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// `s` without `prefix` / `suffix` when it has it, else `s` unchanged.
constexpr std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
constexpr std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}
// A host without the brackets of an IPv6 literal ("[::1]" → "::1"); any other
// text as it is.
constexpr std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// ASCII letter case; other bytes (UTF-8 sequences included) are kept.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// True iff `a` and `b` are equal when ASCII letters are compared without
// regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True iff `s` begins with `prefix`, ASCII letters compared without regard to
// case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Go's strings.Cut: the text before and after the first `sep`; when `sep` is
// absent, Before is `s`, After is empty and Found is false.
struct CutResult {
  std::string_view Before;
  std::string_view After;
  bool Found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Go's strings.SplitN with a non-empty `sep`: n < 0 gives every part, n == 0
// gives none, n > 0 at most n parts (the last one unsplit). An empty `s` gives
// one empty part. An empty `sep` gives `s` as the only part.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
inline std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

// Go's strings.FieldsFunc with `isSep` over bytes: the non-empty runs of `s`
// between bytes for which `isSep` is true.
template <class Pred>
std::vector<std::string_view> FieldsFunc(std::string_view s, Pred isSep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || isSep(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace ost
