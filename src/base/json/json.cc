#include "base/json/json.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace ost::json {

Status CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return Errorf("%w: more than %d levels", Error(kErrTooDeep), maxDepth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the escape `\uXXXX` at `text[i]`, or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::optional<std::string> ReplaceInvalidUnicode(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this offset is in `out` (once something changed)
  bool changed = false;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
    changed = true;
  };
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int unit = EscapedUnit(text, i);
      if (unit < 0) {
        i += 2;  // any other escape (a bad one is the parser's to report)
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 6;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else {
      const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
      if (d.rune == utf8::kReplacement && d.size == 1) replace(i, i + 1, "\xEF\xBF\xBD");
      i += d.size;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

namespace {

template <class J>
Result<J> ParseAs(std::string_view text, const ParseOptions& opts) {
  // Comments may hide brackets from the scan, but they can only make it count more
  // levels than there are, never fewer.
  if (auto st = CheckDepth(text, opts.maxDepth); !st) return st.error();
  // Strings are decoded as Go's decoder does: bytes that are not UTF-8 and
  // unpaired surrogate escapes become U+FFFD instead of failing the document.
  const std::optional<std::string> repaired = ReplaceInvalidUnicode(text);
  if (repaired) text = *repaired;
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                 /*ignore_comments=*/opts.allowComments);
  if (j.is_discarded()) {
    // Parse again with exceptions only to obtain the parser's message.
    try {
      J ignored = J::parse(text.begin(), text.end(), nullptr, true, opts.allowComments);
    } catch (const typename J::exception& e) {
      return Error(e.what());
    }
    return Error("invalid JSON");
  }
  return j;
}

}  // namespace

Result<Json> Parse(std::string_view text, const ParseOptions& opts) {
  return ParseAs<Json>(text, opts);
}

Result<OrderedJson> ParseOrdered(std::string_view text, const ParseOptions& opts) {
  return ParseAs<OrderedJson>(text, opts);
}

std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string_view GoTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "<nil>";
    default:
      return "float64";
  }
}

}  // namespace ost::json
