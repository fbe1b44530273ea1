// UTF-8 helpers used wherever text from outside is stored, quoted or cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ost::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at the start of `s`. Returns the code point and its
// length in bytes; an invalid or truncated sequence gives {kReplacement, 1}.
// `s` must not be empty.
struct Decoded {
  char32_t rune;
  size_t size;
};
Decoded DecodeRune(std::string_view s);

// True iff `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool Valid(std::string_view s);

// Returns `s` with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Returns `s` as valid UTF-8 (invalid bytes become U+FFFD) without control
// characters (C0, DEL, C1) and without the bidirectional embedding, override
// and isolate characters (U+202A..U+202E, U+2066..U+2069), which would cut a
// name short in a C-string front end or change how the text around it shows.
std::string StripControls(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// True iff `s` holds a control character: C0 (U+0000 to U+001F), DEL or C1
// (U+0080 to U+009F). Invalid bytes are not control characters.
bool HasControl(std::string_view s);

// Returns the longest prefix of `s` of at most `maxBytes` bytes that does not
// split a multi-byte sequence.
std::string_view TruncateAtBoundary(std::string_view s, size_t maxBytes);

}  // namespace ost::utf8
