#include "xrayconv/xray/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "xrayconv/xray/lenient.h"

namespace ost::xrayconv::xray::detail {
namespace {

using json::Json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void JSONReader::SkipSpace() {
  while (p_ != end_) {
    const char c = *p_;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++p_;
      continue;
    }
    if (!commented_ || c != '/' || end_ - p_ < 2) return;
    const std::string_view rest(p_ + 2, static_cast<size_t>(end_ - p_ - 2));
    if (p_[1] == '/') {
      // A line comment ends before its line feed, or at the end of the text.
      const size_t eol = rest.find('\n');
      p_ = eol == std::string_view::npos ? end_ : rest.data() + eol;
    } else if (p_[1] == '*') {
      const size_t close = rest.find("*/");
      p_ = close == std::string_view::npos ? end_ : rest.data() + close + 2;
    } else {
      return;
    }
  }
}

bool JSONReader::Value(Json& out, int maxDepth) {
  maxDepth_ = maxDepth;
  return value(out, 0);
}

bool JSONReader::trailingClose(char close) {
  if (!commented_ || p_ == end_ || *p_ != close) return false;
  ++p_;
  return true;
}

bool JSONReader::value(Json& out, int depth) {
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
      return object(out, depth + 1);
    case '[':
      return array(out, depth + 1);
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Json(std::move(s));
      return true;
    }
    case 't':
      return literal("true", out, Json(true));
    case 'f':
      return literal("false", out, Json(false));
    case 'n':
      return literal("null", out, Json(nullptr));
    default:
      return number(out);
  }
}

bool JSONReader::literal(std::string_view word, Json& out, Json v) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  out = std::move(v);
  return true;
}

bool JSONReader::object(Json& out, int depth) {
  if (depth > maxDepth_) return false;
  ++p_;  // {
  out = Json(Json::value_t::object);
  auto& obj = *out.get_ptr<Json::object_t*>();
  SkipSpace();
  if (p_ != end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  while (true) {
    if (p_ == end_ || *p_ != '"') return false;
    std::string key;
    if (!string(key)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    SkipSpace();
    Json v;
    if (!value(v, depth)) return false;
    // A later duplicate replaces the earlier value, as the general parser does.
    obj.insert_or_assign(std::move(key), std::move(v));
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    SkipSpace();
    if (trailingClose('}')) return true;
  }
}

bool JSONReader::array(Json& out, int depth) {
  if (depth > maxDepth_) return false;
  ++p_;  // [
  out = Json(Json::value_t::array);
  auto& arr = *out.get_ptr<Json::array_t*>();
  SkipSpace();
  if (p_ != end_ && *p_ == ']') {
    ++p_;
    return true;
  }
  while (true) {
    Json v;
    if (!value(v, depth)) return false;
    arr.push_back(std::move(v));
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    SkipSpace();
    if (trailingClose(']')) return true;
  }
}

// The number grammar of JSON: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool JSONReader::number(Json& out) {
  const char* start = p_;
  bool negative = false;
  if (p_ != end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  // Integers in the 64-bit range become numbers; every other number keeps its
  // source text, as the general reader keeps it.
  if (integral && negative) {
    int64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec == std::errc() && r.ptr == p_) {
      out = Json(v);
      return true;
    }
  } else if (integral) {
    uint64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec == std::errc() && r.ptr == p_) {
      out = Json(v);
      return true;
    }
  }
  // The general parser refuses a number past the float range (and takes one
  // that underflows to zero).
  double d = 0;
  if (std::from_chars(start, p_, d).ec == std::errc::result_out_of_range &&
      !std::isfinite(std::strtod(std::string(start, p_).c_str(), nullptr))) {
    return false;
  }
  out = NumberText(std::string_view(start, static_cast<size_t>(p_ - start)));
  return true;
}

// Reads the four hex digits of a \u escape (p_ just past the 'u').
bool JSONReader::hex4(uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexDigitValue(p_[i]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  p_ += 4;
  return true;
}

bool JSONReader::escape(std::string& out) {
  ++p_;  // backslash
  if (p_ == end_) return false;
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::AppendRune(out, static_cast<char32_t>(cp));
  return true;
}

// The length of the well-formed UTF-8 sequence at p_ (its lead byte is
// 0x80 or above), or 0 when it is not well-formed.
size_t JSONReader::utf8Sequence() const {
  const auto b = static_cast<unsigned char>(*p_);
  size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b == 0xE0) {
    extra = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    extra = 2;
  } else if (b == 0xED) {
    extra = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    extra = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    extra = 3;
  } else if (b == 0xF4) {
    extra = 3;
    hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end_ - p_) <= extra) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    const auto c = static_cast<unsigned char>(p_[i]);
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return extra + 1;
}

// Reads the string at p_ (its opening quote) into `out`.
bool JSONReader::string(std::string& out) {
  ++p_;  // opening quote
  while (true) {
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    out.append(run, p_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
      continue;
    }
    if (c < 0x20) return false;  // control characters must be escaped
    const size_t n = utf8Sequence();
    if (n == 0) return false;
    out.append(p_, n);
    p_ += n;
  }
}

namespace {

// Builds the tree from the general parser's events as its own tree builder
// does (a later duplicate key replaces the earlier value), except that a
// number the parser reads as a float keeps its source text (NumberText).
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t, const string_t& text) {
    return put(NumberText(text)) != nullptr;
  }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Json& Root() { return root_; }

 private:
  // Places `v` in the open container (or as the root) and returns where it is.
  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(v));
      return &top.get_ref<Json::array_t&>().back();
    }
    Json& slot = top.get_ref<Json::object_t&>()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json::value_t kind) {
    open_.push_back(put(Json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  string_t key_;
};

}  // namespace

Result<Json> ReadJSON(std::string_view text, const json::ParseOptions& opts) {
  if (auto fast = ReadJSONFast(text, opts.maxDepth)) return std::move(*fast);
  if (auto st = json::CheckDepth(text, opts.maxDepth); !st) return st.error();
  TreeBuilder builder;
  if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/opts.allowComments)) {
    return std::move(builder.Root());
  }
  // The general parser reads what the strict one refuses in the way Go does
  // (bad UTF-8 becomes U+FFFD), and otherwise gives its message.
  Result<Json> general = json::Parse(text, opts);
  if (!general) return general.error();
  return std::move(*general);
}

std::optional<Json> ReadJSONFast(std::string_view text, int maxDepth) {
  JSONReader r(text, /*commented=*/false);
  Json out;
  r.SkipSpace();
  if (!r.Value(out, maxDepth)) return std::nullopt;
  r.SkipSpace();
  if (!r.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace ost::xrayconv::xray::detail
