// A fast reader of JSON text into the nlohmann tree the model decodes. It
// takes the common shapes of subscription files (ASCII or valid UTF-8 strings,
// simple escapes, integers, ordinary decimals) straight into the tree, skipping
// the general parser's per-character lexing. It accepts only text the general
// parser accepts and then yields the same tree (non-negative integers unsigned,
// negative ones signed, later duplicate keys replacing earlier ones); on
// anything else it gives up, and the caller runs the general parser, which
// gives the tree or the error message.
//
// In the commented form it also reads what StripJSONC removes: comments where
// white space may stand, and a comma after the last entry of an object or
// array. It then accepts only text whose stripped form the general parser
// accepts, with the same tree. Internal to the xray module.
#pragma once

#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace ost::xrayconv::xray::detail {

class JSONReader {
 public:
  // `commented`: comments and trailing commas are allowed.
  JSONReader(std::string_view text, bool commented)
      : p_(text.data()), end_(text.data() + text.size()), commented_(commented) {}

  // Skips white space (and comments in the commented form).
  void SkipSpace();
  // The next character, or 0 at the end of the text. Call after SkipSpace.
  char Peek() const { return p_ == end_ ? '\0' : *p_; }
  void Advance() { ++p_; }
  bool AtEnd() const { return p_ == end_; }
  // The current position, and a return to a position taken before.
  const char* Mark() const { return p_; }
  void Reset(const char* mark) { p_ = mark; }

  // Reads the string at the current position (its opening quote) into `out`.
  // False when the fast path does not take it.
  bool String(std::string& out) { return string(out); }

  // Reads one value at the current position into `out`, containers nested at
  // most `maxDepth` deep. False when the fast path does not take it; the
  // position is then unspecified. Recursion is bounded by `maxDepth`.
  bool Value(json::Json& out, int maxDepth);

 private:
  bool value(json::Json& out, int depth);
  bool literal(std::string_view word, json::Json& out, json::Json v);
  bool object(json::Json& out, int depth);
  bool array(json::Json& out, int depth);
  bool number(json::Json& out);
  bool hex4(uint32_t& cp);
  bool escape(std::string& out);
  size_t utf8Sequence() const;
  bool string(std::string& out);
  // After a comma (white space skipped): true when a closing `close` follows,
  // which the commented form takes as the end of the container.
  bool trailingClose(char close);

  const char* p_;
  const char* end_;
  const bool commented_;
  int maxDepth_ = 0;
};

// The tree of plain JSON `text`, or nullopt when the text is not JSON, nests
// deeper than `maxDepth`, or holds something the fast path leaves to the
// general parser.
std::optional<json::Json> ReadJSONFast(std::string_view text, int maxDepth);

}  // namespace ost::xrayconv::xray::detail
