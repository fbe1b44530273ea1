/*
 * Mirrors the weakly typed option decoder that mihomo applies to proxy and group mappings,
 * reporting each value it would refuse, rewrite or ignore. Decode walks a Schema: it finds each
 * field by exact or case-folded key, checks the value against the field's Type through checkValue,
 * and then reports keys no field takes. Nested structs and lists of structs recurse into Decode
 * with their own schema and a dotted or indexed path. Every report goes through a Sink, which
 * stamps it with the location the caller gave. The file also holds the scalar helpers the proxy
 * rules share: Go-style integer, base64, hex and IP address parsing.
 */
#include "decoder.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace ost::loadcheck {
namespace {

constexpr std::string_view kDecode = "structure.Decoder.Decode";
constexpr std::string_view kDecodeStruct = "structure.Decoder.decodeStructFromMap";

// With the replacer on, '_' folds to '-', so "client_fingerprint" and "Client-Fingerprint" both
// match "client-fingerprint". Only ASCII letters are lowercased.
char lowerDash(char c, bool replacer) {
  if (replacer && c == '_') return '-';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// strings.EqualFold after the key replacer, for ASCII keys.
bool sameKey(std::string_view a, std::string_view b, bool replacer) {
  // Folding maps one byte to one byte, so keys of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerDash(a[i], replacer) != lowerDash(b[i], replacer)) return false;
  }
  return true;
}

// Go type names as they appear in the decoder's error text. Struct fields and struct lists share
// "struct".
std::string_view goTypeOf(Type t) {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint64";
    case Type::kBool:
      return "bool";
    case Type::kStrings:
      return "[]string";
    case Type::kBytes:
      return "[]uint8";
    case Type::kStringMap:
      return "map[string]string";
    case Type::kStringsMap:
      return "map[string][]string";
    case Type::kAnyMap:
      return "map[string]interface {}";
    case Type::kStruct:
    case Type::kStructList:
      return "struct";
  }
  return "?";
}

// reflect.Kind of the value yaml.v3 gives for `v`, as decodeMap words it.
std::string_view goKindOf(const yaml::Node& v) {
  if (v.IsSequence()) return "slice";
  if (v.IsMapping()) return "map";
  switch (v.Type()) {
    case yaml::ScalarType::kBool:
      return "bool";
    case yaml::ScalarType::kInt:
      return "int";
    case yaml::ScalarType::kFloat:
      return "float64";
    case yaml::ScalarType::kString:
      return "string";
    // An explicit null has no Go kind, so it reads "invalid".
    case yaml::ScalarType::kNull:
      return "invalid";
  }
  return "invalid";
}

std::string unconvertible(std::string_view name, Type t, const yaml::Node& v) {
  return Sprintf("'%s' expected type '%s', got unconvertible type '%s'", name, goTypeOf(t),
                 v.GoTypeName());
}

bool isScalar(const yaml::Node& v, yaml::ScalarType t) { return v.IsScalar() && v.Type() == t; }

void checkValue(const Field& f, Type type, const yaml::Node& v, const std::string& name,
                bool replacer, const Sink& sink);

// decodeString: strings as they are; integers as their decimal text and floats
// in Go's exponent form (both silently replacing what was written).
void checkString(const yaml::Node& v, const std::string& name, const Sink& sink) {
  // Any other scalar or a collection is refused with the unconvertible message below. An integer
  // is taken, but its text may change: the integer 0x1F becomes "31" because the decoder writes
  // its decimal form.
  if (isScalar(v, yaml::ScalarType::kString)) return;
  if (isScalar(v, yaml::ScalarType::kInt)) {
    auto i = v.AsInt();
    // The integer does not fit 64 bits, so it cannot be turned into text at all.
    if (!i) {
      sink.Add(Sprintf("'%s': the integer %s is out of range", name, v.Text()),
               "structure.Decoder.decodeString");
    } else if (Sprintf("%d", *i) != v.Text()) {
      sink.Add(
          Sprintf("'%s': the integer %s is read as the text %q", name, v.Text(), Sprintf("%d", *i)),
          "structure.Decoder.decodeString");
    }
    return;
  }
  if (isScalar(v, yaml::ScalarType::kFloat)) {
    // Any float is reported, since 123.450 becomes an exponent-form text and never matches what
    // was written.
    sink.Add(Sprintf("'%s': the number %s is read as a text in Go's exponent form (strconv."
                     "FormatFloat 'E'), not as written",
                     name, v.Text()),
             "structure.Decoder.decodeString");
    return;
  }
  sink.Add(unconvertible(name, Type::kString, v), "structure.Decoder.decodeString");
}

// Accepts an integer, a float or a string that Go's base-0 integer parse takes. It reports a
// negative value for an unsigned field, a float that loses a fraction, and anything else.
void checkInt(Type t, const yaml::Node& v, const std::string& name, const Sink& sink) {
  const std::string_view fn =
      t == Type::kInt ? "structure.Decoder.decodeInt" : "structure.Decoder.decodeUint";
  if (isScalar(v, yaml::ScalarType::kInt)) {
    auto i = v.AsInt();
    if (!i) {
      sink.Add(Sprintf("'%s': %s does not fit the field", name, v.Text()), fn);
    } else if (t == Type::kUint && *i < 0) {
      sink.Add(Sprintf("'%s': the negative %d wraps around to a huge unsigned value", name, *i),
               fn);
    }
    return;
  }
  if (isScalar(v, yaml::ScalarType::kFloat)) {
    auto d = v.AsDouble();
    // A float such as 2.0 converts exactly and is not reported. A value such as 2.5, inf or nan
    // is.
    if (!d || !std::isfinite(*d) || *d != std::trunc(*d)) {
      sink.Add(Sprintf("'%s': %s is truncated to an integer", name, v.Text()), fn);
    }
    return;
  }
  if (isScalar(v, yaml::ScalarType::kString)) {
    auto i = ParseGoInt(v.Text());
    if (!i) {
      sink.Add(Sprintf("cannot parse '%s' as int: %q", name, v.Text()), fn);
    } else if (t == Type::kUint && *i < 0) {
      // A quoted negative number is given the same parse error when the field is unsigned.
      sink.Add(Sprintf("cannot parse '%s' as int: %q", name, v.Text()), fn);
    }
    return;
  }
  sink.Add(unconvertible(name, t, v), fn);
}

void checkValue(const Field& f, Type type, const yaml::Node& v, const std::string& name,
                bool replacer, const Sink& sink) {
  switch (type) {
    case Type::kString:
      checkString(v, name, sink);
      return;
    case Type::kInt:
    case Type::kUint:
      checkInt(type, v, name, sink);
      return;
    case Type::kBool:
      // Weakly typed: a bool, or an integer (non-zero is true); a quoted "true"
      // is refused.
      if (!isScalar(v, yaml::ScalarType::kBool) && !isScalar(v, yaml::ScalarType::kInt)) {
        sink.Add(unconvertible(name, Type::kBool, v), "structure.Decoder.decodeBool");
      }
      return;
    case Type::kStrings:
    case Type::kStructList:
      if (!v.IsSequence()) {
        sink.Add(Sprintf("'%s' is not a slice", name), "structure.Decoder.decodeSlice");
        return;
      }
      for (size_t i = 0; i < v.Items().size(); ++i) {
        const yaml::Node& e = v.Items()[i];
        // A null element is skipped, as the decoder leaves it as the zero value.
        if (e.IsNull()) continue;  // weakly typed: a null element is the zero value
        const std::string en = Sprintf("%s[%d]", name, i);
        if (type == Type::kStrings) {
          checkString(e, en, sink);
        } else if (!e.IsMapping()) {
          sink.Add(Sprintf("'%s' expected a map, got '%s'", en, goKindOf(e)),
                   "structure.Decoder.decodeStruct");
        } else {
          // Entries in a struct list are decoded with top = false, so their required keys are not
          // reported from here.
          Decode(e, *f.sub, false, replacer, en, sink);
        }
      }
      return;
    case Type::kBytes:
      // A string in a byte field is taken as padded standard base64 instead of a list of numbers.
      if (isScalar(v, yaml::ScalarType::kString)) {
        if (!Base64Std(v.Text())) {
          sink.Add(Sprintf("try decode '%s' by base64 error", name),
                   "structure.Decoder.decodeSlice");
        }
        return;
      }
      if (!v.IsSequence()) {
        sink.Add(Sprintf("'%s' is not a slice", name), "structure.Decoder.decodeSlice");
        return;
      }
      for (size_t i = 0; i < v.Items().size(); ++i) {
        const yaml::Node& e = v.Items()[i];
        if (e.IsNull()) continue;
        const std::string en = Sprintf("%s[%d]", name, i);
        checkInt(Type::kUint, e, en, sink);
        std::optional<int64_t> b;
        if (isScalar(e, yaml::ScalarType::kInt)) {
          if (auto n = e.AsInt()) b = *n;
        } else if (isScalar(e, yaml::ScalarType::kString)) {
          b = ParseGoInt(e.Text());
        }
        // checkInt already checked the element as an unsigned integer; this adds the byte range.
        // For example, 300 is kept as 44, its low 8 bits.
        if (b && (*b < 0 || *b > 255)) {
          sink.Add(Sprintf("'%s': %d does not fit a byte and is cut to its low 8 bits", en, *b),
                   "structure.Decoder.decodeUint");
        }
      }
      return;
    case Type::kStringMap:
    case Type::kStringsMap:
    case Type::kAnyMap:
      if (!v.IsMapping()) {
        sink.Add(Sprintf("'%s' expected a map, got '%s'", name, goKindOf(v)),
                 "structure.Decoder.decodeMap");
        return;
      }
      // A map of any values takes whatever each entry holds, so only its shape is checked.
      if (type == Type::kAnyMap) return;
      for (const auto& e : v.Entries()) {
        const std::string en = Sprintf("%s[%s]", name, e.key);
        if (e.value.IsNull()) {
          // A null value inside a typed map is reported, unlike a null list element, which is
          // skipped.
          sink.Add(Sprintf("filed %s invalid", en), "structure.Decoder.decodeMapFromMap");
        } else if (type == Type::kStringMap) {
          checkString(e.value, en, sink);
        } else {
          // Each value of a map of string lists is checked like a plain string list, element by
          // element.
          checkValue(f, Type::kStrings, e.value, en, replacer, sink);
        }
      }
      return;
    case Type::kStruct:
      if (!v.IsMapping()) {
        sink.Add(Sprintf("'%s' expected a map, got '%s'", name, goKindOf(v)),
                 "structure.Decoder.decodeStruct");
        return;
      }
      Decode(v, *f.sub, false, replacer, name, sink);
      return;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> base64(std::string_view in, bool url, bool padded) {
  std::string s;
  for (char c : in) {
    // CR and LF are removed before decoding; any other byte outside the alphabet fails the whole
    // decode.
    if (c != '\r' && c != '\n') s.push_back(c);  // Go skips line breaks
  }
  auto value = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  size_t n = s.size();
  // Padded input must be a multiple of 4 long before at most two trailing '=' are dropped. A '='
  // left anywhere else is not in the alphabet and fails below.
  if (padded) {
    if (n % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && n > 0 && s[n - 1] == '=') {
      --n;
      ++pad;
    }
  }
  // One leftover character carries only 6 bits, which is too few for a byte, so no valid encoding
  // has that length.
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits and a byte is emitted once 8 are held. For example, 4 characters
  // give 3 bytes, and 3 unpadded characters give 2 bytes with 2 bits left unused.
  for (size_t i = 0; i < n; ++i) {
    const int v = value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Plain decimal with no sign, at most 10 digits, so the 64-bit sum cannot overflow before it is
// compared with max.
std::optional<uint32_t> decimal(std::string_view s, uint32_t max, bool leadingZero) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  // Without leadingZero, "08" and "010" are refused, while a lone "0" is kept.
  if (!leadingZero && s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Splits on dots and needs exactly four parts of 0-255. An empty part, such as in "1..2.3", is
// refused by decimal.
bool parseIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    if (!decimal(s.substr(0, dot), 255, false)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool parseIPv6(std::string_view s) {
  // A '%' zone anywhere refuses the address.
  if (s.find('%') != std::string_view::npos) return false;  // zones are not allowed here
  int groups = 0;
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    // "::" alone is the unspecified address.
    if (s.empty()) return true;
  }
  while (!s.empty()) {
    const size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (!parseIPv4(part)) return false;
      groups += 2;
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    for (char c : part) {
      if (hexValue(c) < 0) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // A colon right after a separator makes "::". A second one is refused, as in "1::2::3".
    if (s.starts_with(":")) {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;
    }
  }
  // "::" stands for at least one zero group, so with it the written groups must be fewer than 8;
  // without it there must be exactly 8.
  return ellipsis ? groups < 8 : groups == 8;
}

}  // namespace

// Each finding carries the location this sink was made for, so nested decoding reports under the
// same proxy or group.
void Sink::Add(std::string message, std::string_view mirrors) const {
  out_->push_back(Finding{where_, std::move(message), std::string(mirrors)});
}

// An exact key wins. Otherwise the first entry in document order that matches after folding is
// used, and later folded duplicates are ignored.
const yaml::Node* Lookup(const yaml::Node& m, std::string_view key, bool replacer) {
  if (const auto* v = m.Find(key)) return v;
  for (const auto& e : m.Entries()) {
    if (sameKey(e.key, key, replacer)) return &e.value;
  }
  return nullptr;
}

// The first pass checks each schema field, reporting a missing or null required field only when
// top is set. The second pass reports each entry that no field takes, exactly or after folding.
// path prefixes nested names, giving for example "ws-opts.paht".
void Decode(const yaml::Node& m, const Schema& s, bool top, bool replacer, std::string_view path,
            const Sink& sink) {
  for (const Field& f : s.fields) {
    const yaml::Node* v = Lookup(m, f.key, replacer);
    const std::string name = path.empty() ? std::string(f.key) : Sprintf("%s.%s", path, f.key);
    if (v == nullptr || v->IsNull()) {
      if (top && f.required) sink.Add(Sprintf("key '%s' missing", f.key), kDecode);
      continue;
    }
    checkValue(f, f.type, *v, name, replacer, sink);
  }
  for (const auto& e : m.Entries()) {
    bool taken = false;
    for (const Field& f : s.fields) {
      if (e.key == f.key || sameKey(e.key, f.key, replacer)) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      const std::string name = path.empty() ? e.key : Sprintf("%s.%s", path, e.key);
      sink.Add(Sprintf("unknown key %q: no option field takes it, so the core ignores it", name),
               kDecodeStruct);
    }
  }
}

// Text as the core would see it: null or non-scalar gives "", and an integer gives its decimal
// form, so 0x1F gives "31".
std::string Str(const yaml::Node* n) {
  if (n == nullptr || n->IsNull() || !n->IsScalar()) return "";
  if (n->Type() == yaml::ScalarType::kInt) {
    if (auto i = n->AsInt()) return Sprintf("%d", *i);
  }
  return n->Text();
}

// The same loose conversions as the decoder, with 0 for anything it cannot read. A float is
// truncated, and one beyond about 9e18 gives 0 instead of overflowing the cast.
int64_t Int(const yaml::Node* n) {
  if (n == nullptr || !n->IsScalar()) return 0;
  switch (n->Type()) {
    case yaml::ScalarType::kInt:
      return n->AsInt().value_or(0);
    case yaml::ScalarType::kFloat: {
      const double d = n->AsDouble().value_or(0);
      if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
      return static_cast<int64_t>(d);
    }
    case yaml::ScalarType::kString:
      return ParseGoInt(n->Text()).value_or(0);
    default:
      return 0;
  }
}

// Only a YAML bool or an integer is read; a quoted "true" gives false, matching its refusal in
// checkValue.
bool Bool(const yaml::Node* n) {
  if (n == nullptr || !n->IsScalar()) return false;
  if (n->Type() == yaml::ScalarType::kBool) return n->AsBool().value_or(false);
  if (n->Type() == yaml::ScalarType::kInt) return n->AsInt().value_or(0) != 0;
  return false;
}

// A non-scalar element becomes "" and keeps its place, so indexes line up with the written list.
std::vector<std::string> Strs(const yaml::Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || !n->IsSequence()) return out;
  for (const auto& e : n->Items()) out.push_back(Str(&e));
  return out;
}

std::optional<std::string> Base64Std(std::string_view s) { return base64(s, false, true); }
std::optional<std::string> Base64RawURL(std::string_view s) { return base64(s, true, false); }

// Needs an even length; each pair of hex digits in either case gives one byte.
std::optional<std::string> Hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Go's base-0 rules with one optional sign: "0x", "0o" and "0b" prefixes, or a bare leading 0 for
// octal. Underscores are dropped wherever they appear.
std::optional<int64_t> ParseGoInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is shorter than two characters and stays base 10, giving 0.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  std::string digits;
  for (char c : s) {
    if (c == '_') continue;  // base 0 allows underscores between digits
    digits.push_back(c);
  }
  // With no digits left, only a bare-zero octal form such as "0_" gives 0; "0x" alone is refused.
  if (digits.empty()) return prefixed && base == 8 ? std::optional<int64_t>(0) : std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  // The negative limit is one larger, so "-0x8000000000000000" fits and its positive form does
  // not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A colon picks IPv6; anything else must be dotted IPv4.
bool ParseAddr(std::string_view s) {
  return s.find(':') != std::string_view::npos ? parseIPv6(s) : parseIPv4(s);
}

// Splits at the last '/'. The length has no leading zero and is at most 32 for IPv4 or 128 for
// IPv6, so "/08" and "/129" are refused.
bool ParsePrefix(std::string_view s) {
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view addr = s.substr(0, slash);
  const bool v6 = addr.find(':') != std::string_view::npos;
  if (!(v6 ? parseIPv6(addr) : parseIPv4(addr))) return false;
  return decimal(s.substr(slash + 1), v6 ? 128 : 32, false).has_value();
}

}  // namespace ost::loadcheck
