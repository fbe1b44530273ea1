// JSON over nlohmann-json with the guarantees the engine needs for outside input:
// parsing never throws and refuses documents nested deeper than a bound (the
// library's dump() and destructor recurse), and writing never fails on text
// that is not valid UTF-8 (bad bytes become U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deep enough for every real document the engine reads (Xray configurations nest
// about a dozen levels), shallow enough that recursion over a tree is safe.
inline constexpr int kMaxDepth = 512;

inline constexpr ErrorKind kErrTooDeep{"JSON nesting too deep"};

struct ParseOptions {
  int maxDepth = kMaxDepth;
  bool allowComments = false;  // // and /* */ comments
};

// Returns an error when arrays/objects nest deeper than `maxDepth` (a quick scan
// that skips string contents); OK otherwise, including for text that is not JSON.
Status CheckDepth(std::string_view text, int maxDepth = kMaxDepth);

// The JSON text with every byte inside a string that is not UTF-8, and every
// unpaired surrogate escape (\ud800 without its low half, a lone \udc00), replaced
// by U+FFFD, as Go's decoder reads them. nullopt when there is nothing to
// replace. Bytes outside strings are left to the parser.
std::optional<std::string> ReplaceInvalidUnicode(std::string_view text);

// Parses one JSON text; strings are read through ReplaceInvalidUnicode, so text
// from outside with a bad byte or a lone surrogate is decoded, not refused.
// Errors: kErrTooDeep, or the parser's message.
Result<Json> Parse(std::string_view text, const ParseOptions& opts = {});
Result<OrderedJson> ParseOrdered(std::string_view text, const ParseOptions& opts = {});

// Compact (indent < 0) or indented text. Never throws: invalid UTF-8 in strings
// is written as U+FFFD.
std::string Dump(const Json& j, int indent = -1);
std::string Dump(const OrderedJson& j, int indent = -1);

// Go's name of a decoded JSON value's kind, for %T in messages
// ("map[string]interface {}", "[]interface {}", "string", "float64", "bool", "<nil>").
std::string_view GoTypeName(const Json& j);

}  // namespace ost::json
