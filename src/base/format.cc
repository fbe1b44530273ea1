/*
 * Implements Go-style printf: FormatGo copies literal text, parses each verb's flags, width and
 * precision into a Spec, takes the next FmtArg and hands both to FormatOne. FormatOne builds the
 * verb's body and pads it with Pad. Mismatched verbs, missing arguments and leftover arguments are
 * written inline as Go's %! markers instead of failing. QuoteGo and FormatFloatGo give
 * strconv-style quoting and the shortest float text. The first %w Error is reported through
 * `wrapped`.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace ost {
namespace {

// A width or precision of -1 means not given; a '.' alone sets precision to 0.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Widths count bytes, not runes. The minus flag wins over zero fill, and zero fill applies only to
// numeric bodies, after any sign: width 5 with body "-42" gives "-0042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Go's unicode.IsPrint, close enough for messages: letters, marks, numbers,
// punctuation, symbols and the ASCII space; not controls, format characters,
// separators other than U+0020, private use or noncharacters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x061C || r == 0x06DD || r == 0x070F) {
    return false;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // Matches code points whose low 16 bits are FFFE or FFFF, in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` lower-case digits, most significant first, padding with zeros: v=7 with
// digits=2 gives "07".
void AppendHex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (i * 4)) & 0xF]);
}

// Without a precision, %v and %g give the shortest form. Otherwise a printf format is built, with
// %v mapped to %g and a default precision of 6; for example, %.2f of 1.5 builds "%.2f" and gives
// "1.50".
std::string FormatFloatSpec(double d, char verb, const Spec& spec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  if ((verb == 'v' || verb == 'g') && spec.precision < 0) {
    std::string s = FormatFloatGo(d);
    if (spec.plus && d >= 0) s.insert(0, "+");
    return s;
  }
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", spec.plus ? "+" : "",
                spec.precision < 0 ? 6 : spec.precision, verb == 'v' ? 'g' : verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, d);
  return buf;
}

// Any verb not supported for the argument's kind appends Go's unpadded marker instead: %d of "s"
// gives %!d(string=s).
void FormatOne(std::string& out, char verb, const Spec& spec, const FmtArg& a) {
  using T = FmtArg::Type;
  std::string body;
  bool numeric = false;
  auto bad = [&] {
    out.append("%!");
    out.push_back(verb);
    out.push_back('(');
    out.append(a.goType());
    out.push_back('=');
    switch (a.type()) {
      case T::kInt:
        out.append(std::to_string(a.i()));
        break;
      case T::kUint:
        out.append(std::to_string(a.u()));
        break;
      case T::kFloat:
        out.append(FormatFloatGo(a.d()));
        break;
      case T::kBool:
        out.append(a.i() ? "true" : "false");
        break;
      case T::kNil:
        out.append("<nil>");
        break;
      default:
        out.append(a.str());
    }
    out.push_back(')');
  };
  if (verb == 'T') {
    Pad(out, a.goType(), spec, false);
    return;
  }
  switch (a.type()) {
    case T::kString:
    case T::kError:
    case T::kValue:
      if (verb == 's' || verb == 'v' || (verb == 'w' && a.type() == T::kError)) {
        body = std::string(a.str());
        // Precision cuts the text to that many bytes at a UTF-8 boundary; %w ignores it, so the
        // wrapped error's text stays whole.
        if (spec.precision >= 0 && verb != 'w') {
          body = std::string(utf8::TruncateAtBoundary(body, static_cast<size_t>(spec.precision)));
        }
      } else if (verb == 'q' && a.type() != T::kValue) {
        body = QuoteGo(a.str());
      } else if ((verb == 'x' || verb == 'X') && a.type() == T::kString) {
        for (unsigned char c : a.str()) AppendHex(body, c, 2);
        if (verb == 'X') {
          body = ToUpperASCII(body);
        }
      } else {
        return bad();
      }
      break;
    case T::kInt:
    case T::kUint: {
      // The sign is added later, so only the magnitude is formatted here; subtracting in uint64
      // turns INT64_MIN into 2^63 without overflow.
      const bool neg = a.type() == T::kInt && a.i() < 0;
      const uint64_t mag = a.type() == T::kUint ? a.u()
                           : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                 : static_cast<uint64_t>(a.i());
      numeric = true;
      if (verb == 'd' || verb == 'v') {
        body = std::to_string(mag);
      } else if (verb == 'x' || verb == 'X') {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
        body.assign(buf, r.ptr);
        if (verb == 'X') {
          body = ToUpperASCII(body);
        }
        // The prefix goes in before the sign is added, so %#x of -255 gives "-0xff".
        if (spec.sharp) body.insert(0, verb == 'x' ? "0x" : "0X");
      } else if (verb == 'c') {
        utf8::AppendRune(body, static_cast<char32_t>(mag));
        numeric = false;
      } else if (verb == 'q') {
        std::string r;
        utf8::AppendRune(r, static_cast<char32_t>(mag));
        body = "'" + r + "'";
        numeric = false;
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        return bad();
      } else {
        return bad();
      }
      // A minus sign beats '+', which beats ' ': %+d of 5 gives "+5".
      if (numeric) {
        if (neg)
          body.insert(0, "-");
        else if (spec.plus)
          body.insert(0, "+");
        else if (spec.space)
          body.insert(0, " ");
      }
      break;
    }
    case T::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F' || verb == 'G' ||
          verb == 'E') {
        body = FormatFloatSpec(a.d(), verb == 'F' ? 'f' : verb, spec);
        numeric = true;
      } else {
        return bad();
      }
      break;
    case T::kBool:
      if (verb == 't' || verb == 'v')
        body = a.i() ? "true" : "false";
      else
        return bad();
      break;
    case T::kNil:
      // nil prints <nil> for every verb except %s, which gives Go's bad-verb form.
      body = verb == 's' ? "%!s(<nil>)" : "<nil>";
      break;
  }
  Pad(out, body, spec, numeric);
}

}  // namespace

// The name used by %T and inside the %! markers: integers use the width-based name set when the
// FmtArg was built, and FmtValue uses the caller's name.
std::string_view FmtArg::goType() const {
  switch (type_) {
    case Type::kString:
      return "string";
    case Type::kInt:
      return goType_.empty() ? "int" : goType_;
    case Type::kUint:
      return goType_.empty() ? "uint" : goType_;
    case Type::kFloat:
      return "float64";
    case Type::kBool:
      return "bool";
    case Type::kError:
      return "*errors.errorString";
    case Type::kValue:
      return goType_;
    case Type::kNil:
      return "<nil>";
  }
  return "";
}

std::string FormatGo(std::string_view format, std::initializer_list<FmtArg> args,
                     const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  const FmtArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec spec;
    // Flags may repeat and come in any order, and a '0' here is always a flag, so %05d has width
    // 5.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    // A field still at -1 starts from 0; values stop at 10000, which bounds the padding Pad can
    // append.
    auto number = [&](int& into) {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = (into < 0 ? 0 : into) * 10 + (format[i] - '0');
        if (into > 10000) into = 10000;
        ++i;
      }
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      number(spec.precision);
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& a = *next++;
    // Only the first %w whose argument is an Error is recorded; later %w verbs still print their
    // text.
    if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr && a.err() != nullptr) {
      *wrapped = a.err();
    }
    FormatOne(out, verb, spec, a);
  }
  // Unused arguments are listed as type=value using %v: Sprintf("x", 1) ends in "%!(EXTRA int=1)".
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (const FmtArg* a = next; a != args.end(); ++a) {
      if (a != next) out.append(", ");
      out.append(a->goType());
      out.push_back('=');
      Spec none;
      FormatOne(out, 'v', none, *a);
    }
    out.push_back(')');
  }
  return out;
}

std::string QuoteGo(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '"':
          out.append("\\\"");
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out.append("\\x");
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // Checking for size 1 separates an invalid byte from a real U+FFFD, which decodes as three
    // bytes and is copied.
    if (d.rune == utf8::kReplacement && d.size == 1) {
      out.append("\\x");
      AppendHex(out, c, 2);
    } else if (IsPrint(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out.append("\\u");
      AppendHex(out, d.rune, 4);
    } else {
      out.append("\\U");
      AppendHex(out, d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloatGo(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, then laid out as Go's %v does:
  // exponent form when the decimal exponent is < -4 or >= 21.
  char buf[64];
  // to_chars with no precision gives the shortest digits that round-trip: 123456789.0 becomes
  // "1.23456789e+08", with exponent 8 and digits "123456789".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  const bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent has at least two digits, so 0.00001 gives "1e-05".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    // 0.1 has exponent -1 and digits "1", which gives "0." followed by no zeros and then "1".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace ost
