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

#include "base/error.h"
#include "base/json/json.h"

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

// Go's strings.TrimSpace: ASCII white space and the Unicode space characters.
std::string_view TrimSpace(std::string_view s);
std::string Lower(std::string_view s);

// The scalar readers, exposed for tests and for the protocol converters.
Result<std::string> ParseString(const Json& j);
Result<int64_t> ParseInt(const Json& j);
Result<bool> ParseBool(const Json& j);
Result<StringList> ParseStringList(const Json& j);
Result<Int32Range> ParseInt32Range(const Json& j);
Result<Int32Range> ParseRangeText(std::string_view text);
Result<PortList> ParsePortList(const Json& j);
Result<FastOpen> ParseFastOpen(const Json& j);

// Base64 decoding with Go's four encodings; nullopt when `s` is not valid in the
// chosen one. Line feeds and carriage returns are skipped, as Go does.
std::optional<std::string> DecodeBase64(std::string_view s, bool urlSafe, bool padded);
// Standard Base64 with padding (Go's base64.StdEncoding).
std::string EncodeBase64(std::string_view data);

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ost::xrayconv::xray
