/*
 * Turns loosely typed JSON values into strings, integers, booleans, ranges and port or string
 * lists, accepting numbers, quoted text and nulls alike. A number that must keep its exact
 * spelling is held as a binary value tagged kNumberTextSubtype: NumberText makes it, NumberTextOf
 * recognises it, and rawText and JSONText print it back as written. Each Parse function first uses
 * the value's own JSON type where that answers directly. Otherwise it falls back to the raw text
 * with surrounding quotes trimmed, so "443" and 443 read the same. Failures come back as Result
 * errors that quote the text.
 */
#include "xrayconv/xray/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace ost::xrayconv::xray {
namespace {

// Strips every leading and trailing double-quote character, as the lenient
// types do with the raw JSON text of a value.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The raw text of a JSON value as the lenient types see it: a string's content,
// a number or literal as written, a container as compact JSON.
std::string rawText(const Json& j) {
  // Number text is a binary value, so it is checked before the switch; otherwise it would reach
  // the default case.
  if (auto text = NumberTextOf(j)) return std::string(*text);
  switch (j.type()) {
    case Json::value_t::string:
      return j.get_ref<const std::string&>();
    case Json::value_t::null:
      return "";
    case Json::value_t::number_float: {
      const double d = j.get<double>();
      // Standard JSON has no spelling for infinity or NaN, so these take the Go-style text.
      if (!std::isfinite(d)) return FormatFloatGo(d);
      return json::Dump(j);
    }
    case Json::value_t::object:
    case Json::value_t::array:
      // Containers go through JSONText so that number text nested inside them stays as written.
      return JSONText(j);
    default:
      return json::Dump(j);
  }
}

// Writes compact JSON with no spaces and inserts number text verbatim; for example, an object with
// key b holding NumberText("2.50") becomes {"b":2.50}.
void appendJSONText(const Json& j, std::string& out) {
  if (auto text = NumberTextOf(j)) {
    out.append(*text);
  } else if (j.is_object()) {
    out.push_back('{');
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) out.push_back(',');
      out.append(json::Dump(Json(it.key())));
      out.push_back(':');
      appendJSONText(it.value(), out);
    }
    out.push_back('}');
  } else if (j.is_array()) {
    out.push_back('[');
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) out.push_back(',');
      appendJSONText(*it, out);
    }
    out.push_back(']');
  } else {
    out.append(json::Dump(j));
  }
}

// Go's strconv.ParseInt(s, 10, 64).
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // At most one sign, then digits only: " 1" and "1_0" fail, and from_chars reports out of range
  // past int64, which yields nullopt.
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  // from_chars refuses a leading '+', so parsing starts after it; a leading '-' is passed along.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto res = std::from_chars(begin, s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's strconv.ParseFloat for decimal notation, finite results only.
std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  // Only one leading '+' is dropped, so "++1" fails; "1e" or "-" fail because from_chars stops
  // short of the end.
  if (s.empty() || s[0] == '+') return std::nullopt;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;  // no inf/nan/hex: those never make a count or a port
  }
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::optional<int64_t> truncateToInt(double d) {
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::nullopt;
  }
  // The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
  return static_cast<int64_t>(d);
}

Result<int64_t> intFromText(std::string_view t) {
  // Empty text reads as zero. Plain decimals are tried before floats, so "1e3" gives 1000 and
  // "2.7" gives 2.
  if (t.empty()) return int64_t{0};
  if (auto v = parseDecimal(t)) return *v;
  if (auto d = parseFloat(t)) {
    if (auto v = truncateToInt(*d)) return *v;
  }
  return Errorf("cannot parse %q as an integer", t);
}

}  // namespace

Json NumberText(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string_view> NumberTextOf(const Json& j) {
  if (!j.is_binary()) return std::nullopt;
  const auto& bytes = j.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string JSONText(const Json& j) {
  std::string out;
  appendJSONText(j, out);
  return out;
}

std::string Int32Range::String() const {
  if (!Set) return "";
  // An unset range prints as empty text, 5..5 prints as "5", and 1..9 prints as "1-9".
  if (From == To) return std::to_string(From);
  return std::to_string(From) + "-" + std::to_string(To);
}

Result<std::string> ParseString(const Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>();
  if (j.is_null()) return std::string();
  // Any other value uses its raw text: 443 gives "443", true gives "true", and number text "1.50"
  // keeps its zeros.
  return std::string(trimQuotes(rawText(j)));
}

Result<int64_t> ParseInt(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return int64_t{0};
    case Json::value_t::number_integer:
      return j.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      // An unsigned value above the int64 maximum, such as 18446744073709551615, is refused rather
      // than wrapped.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Errorf("cannot parse %q as an integer", rawText(j));
      }
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      if (auto v = truncateToInt(j.get<double>())) return *v;
      return Errorf("cannot parse %q as an integer", rawText(j));
    }
    default: {
      const std::string raw = rawText(j);
      // Strings, booleans, containers and number text go through their raw text, so the string
      // "443" gives 443 while true fails.
      return intFromText(trimQuotes(raw));
    }
  }
}

Result<bool> ParseBool(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_null()) return false;
  const std::string raw = rawText(j);
  // Matching ignores case, so "Yes" and "ON" are true, and an empty string is false.
  const std::string t = ToLowerASCII(trimQuotes(raw));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) return false;
  return Errorf("cannot parse %q as a boolean", trimQuotes(raw));
}

Result<FastOpen> ParseFastOpen(const Json& j) {
  if (auto text = NumberTextOf(j)) {
    // Positive when unsigned with a non-zero digit before any exponent.
    const std::string_view mantissa = text->substr(0, text->find_first_of("eE"));
    return FastOpen{!text->starts_with('-') &&
                    mantissa.find_first_of("123456789") != std::string_view::npos};
  }
  if (j.is_number_integer() || j.is_number_unsigned() || j.is_number_float()) {
    // Unsigned values are compared as integers; signed values and floats are compared as doubles,
    // so -3 gives false.
    return FastOpen{j.is_number_unsigned() ? j.get<uint64_t>() > 0 : j.get<double>() > 0};
  }
  const std::string raw = rawText(j);
  // A decimal string like "2" counts as positive; anything else must be a boolean word.
  if (auto n = parseDecimal(trimQuotes(raw))) return FastOpen{*n > 0};
  auto b = ParseBool(j);
  if (!b) return b.error();
  return FastOpen{*b};
}

Result<StringList> ParseStringList(const Json& j) {
  StringList out;
  if (j.is_array()) {
    for (const auto& e : j) {
      auto s = ParseString(e);
      if (!s) return s.error();
      // Each element is read as a string and trimmed, and blanks are dropped: ["a", " ", 1] gives
      // a and 1.
      std::string_view t = TrimSpace(*s);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  auto s = ParseString(j);
  if (!s) return s.error();
  std::string_view rest = *s;
  while (true) {
    // A single value is split on commas, so "a, b,,c" gives a, b and c.
    const size_t comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<Int32Range> ParseRangeText(std::string_view text) {
  Int32Range r;
  text = TrimSpace(trimQuotes(text));
  if (text.empty()) return r;
  auto fits = [](int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  };
  // A lone number gives a one-point range, and it must fit in int32.
  if (auto v = parseDecimal(text)) {
    if (!fits(*v)) return Errorf("invalid range %q", text);
    r.From = r.To = static_cast<int32_t>(*v);
    r.Set = true;
    return r;
  }
  // The search for the dash starts after a leading minus, so "-5-3" splits into -5 and 3.
  const size_t cut = text.find('-', text[0] == '-' ? 1 : 0);
  if (cut == std::string_view::npos) return Errorf("invalid range %q", text);
  auto lo = parseDecimal(TrimSpace(text.substr(0, cut)));
  auto hi = parseDecimal(TrimSpace(text.substr(cut + 1)));
  if (!lo || !hi || !fits(*lo) || !fits(*hi)) return Errorf("invalid range %q", text);
  // The bounds are ordered, so "10-5" gives From 5 and To 10.
  r.From = static_cast<int32_t>(std::min(*lo, *hi));
  r.To = static_cast<int32_t>(std::max(*lo, *hi));
  r.Set = true;
  return r;
}

Result<Int32Range> ParseInt32Range(const Json& j) {
  if (j.is_null()) return Int32Range{};
  return ParseRangeText(rawText(j));
}

Result<PortList> ParsePortList(const Json& j) {
  PortList out;
  if (j.is_array()) {
    for (const auto& e : j) {
      auto s = ParseString(e);
      if (!s) return s.error();
      std::string_view t = TrimSpace(*s);
      if (t.empty()) continue;
      // Array elements are joined with commas, so [80, " 443 "] gives "80,443"; the port text
      // itself is not checked here.
      if (!out.Text.empty()) out.Text.push_back(',');
      out.Text.append(t);
    }
    return out;
  }
  auto s = ParseString(j);
  if (!s) return s.error();
  out.Text = std::string(TrimSpace(*s));
  return out;
}

}  // namespace ost::xrayconv::xray
