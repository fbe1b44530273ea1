// The lenient scalar types of the Xray model. Hand-written and generated Xray
// configurations spell the same value many ways (a port as 443, "443" or 443.0;
// a flag as true, "yes" or 1); these types accept all of them and fail with a
// clear message on anything else. JSON null and an empty value give the zero
// value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace ost::xrayconv::xray {

using Json = ost::json::Json;

// Text: a JSON string, or any other JSON value as its JSON text with surrounding
// double quotes removed (the number 443 gives "443").
using String = std::string;
// Signed 64-bit integer from a number or a quoted number; a fraction is
// truncated toward zero ("1.9" gives 1).
using Int = int64_t;
// true, 1, yes, on / false, 0, no, off, empty (any letter case, quoted or not).
using Bool = bool;
// A JSON array of texts, or one text split at commas; items trimmed, empties dropped.
using StringList = std::vector<std::string>;

// A range "from-to" or a single number; Set tells an absent range from 0-0.
struct Int32Range {
  int32_t From = 0;
  int32_t To = 0;
  bool Set = false;

  // Empty when unset, "n" when From equals To, "from-to" otherwise.
  std::string String() const;
  bool operator==(const Int32Range&) const = default;
};

// sockopt.tcpFastOpen: a Bool, or the TCP Fast Open queue length Xray also
// takes there, on when positive (Xray reads a negative length as "off").
struct FastOpen {
  bool On = false;
  bool operator==(const FastOpen&) const = default;
};

// A port list: array items joined with a comma, or one text, trimmed.
struct PortList {
  std::string Text;
};

// A value kept undecoded for a later, protocol-specific decoding. Null when the
// key is absent or holds null.
struct RawJSON {
  Json Value;
  bool Empty() const { return Value.is_null(); }
};

// A JSON number that is not an integer in the 64-bit range (a fraction, an
// exponent, a longer integer) is held in the tree as its source text, so that a
// text field reads exactly what was written ("123.450" stays 123.450) while a
// numeric field parses the text as it would the number. Such a value is a
// binary value of subtype kNumberTextSubtype; JSON parsed from input text
// never holds binary values otherwise.
inline constexpr std::uint8_t kNumberTextSubtype = 0x4E;
Json NumberText(std::string_view text);
// The source text of a value made by NumberText, or nullopt for any other value.
std::optional<std::string_view> NumberTextOf(const Json& j);
// Compact JSON text of `j`, each number held as source text written as it was.
std::string JSONText(const Json& j);

// The scalar readers, exposed for tests and for the protocol converters.
Result<std::string> ParseString(const Json& j);
Result<int64_t> ParseInt(const Json& j);
Result<bool> ParseBool(const Json& j);
Result<StringList> ParseStringList(const Json& j);
Result<Int32Range> ParseInt32Range(const Json& j);
Result<Int32Range> ParseRangeText(std::string_view text);
Result<PortList> ParsePortList(const Json& j);
Result<FastOpen> ParseFastOpen(const Json& j);

}  // namespace ost::xrayconv::xray
