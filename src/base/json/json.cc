#include "base/json/json.h"

#include "base/format.h"

namespace ost::json {

Status CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return Errorf("%w: more than %d levels", Error(kErrTooDeep), maxDepth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

namespace {

template <class J>
Result<J> ParseAs(std::string_view text, const ParseOptions& opts) {
  // Comments may hide brackets from the scan, but they can only make it count more
  // levels than there are, never fewer.
  if (auto st = CheckDepth(text, opts.maxDepth); !st) return st.error();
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
    case Json::value_t::object: return "map[string]interface {}";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "<nil>";
    default: return "float64";
  }
}

}  // namespace ost::json
