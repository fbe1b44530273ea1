// ParseConfigs: Base64 unwrapping, comment and trailing-comma removal, and the
// reading of one configuration or an array of them.
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/utf8.h"
#include "xrayconv/xray/decode.h"
#include "xrayconv/xray/json_reader.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray {
namespace {

bool startsJSON(std::string_view s) { return !s.empty() && (s[0] == '[' || s[0] == '{'); }

// Step 1: a Base64-wrapped configuration (as some subscription servers send it)
// is unwrapped when one of Go's four encodings yields JSON text.
std::string_view unwrapBase64(std::string_view trimmed, std::string& storage) {
  if (trimmed.empty() || startsJSON(trimmed)) return trimmed;
  std::string compact;
  compact.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '-' || c == '_' ||
                          c == '=';
    if (!alphabet) return trimmed;  // no Base64 alphabet accepts it; skip the four tries
    compact.push_back(c);
  }
  for (const Base64Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    auto decoded = DecodeBase64(compact, enc);
    if (decoded && startsJSON(TrimSpace(*decoded))) {
      storage = std::move(*decoded);
      return storage;
    }
  }
  return trimmed;
}

std::string preview(std::string_view s) {
  std::string out(utf8::TruncateAtBoundary(s, 40));
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  if (s.size() > 40) out += "...";
  return out;
}

// The tree of `text`: the fast reader for the common shapes, the general parser
// (which gives the error message) for the rest.
Result<Json> parseJSON(std::string_view text, const json::ParseOptions& opts) {
  return detail::ReadJSON(text, opts);
}

// The item rule: one configuration object, or a bare outbound object.
Result<std::optional<Config>> readItem(Json& j) {
  if (j.is_null()) return std::optional<Config>();
  if (!j.is_object()) return Errorf("expected a JSON object, got %s", preview(JSONText(j)));
  Config cfg;
  if (auto st = DecodeOwned(j, cfg); !st) return st.error();
  if (cfg.Outbound) {
    cfg.Outbounds.push_back(std::move(cfg.Outbound));
    cfg.Outbound.reset();
  }
  if (cfg.Outbounds.empty() && j.contains("protocol")) {
    Outbound ob;
    if (auto st = DecodeOwned(j, ob); !st) return st.error();
    Config single;
    single.Outbounds.emplace_back(std::move(ob));
    return std::optional<Config>(std::move(single));
  }
  return std::optional<Config>(std::move(cfg));
}

// Hands configurations to the caller, and the outbounds of the configuration
// being read one at a time when the caller takes them so; keeps count of the
// outbounds handed for the configuration not yet handed, so that the caller
// learns when that configuration is read again.
class Handout {
 public:
  explicit Handout(const ConfigHandlers& h) : h_(h) {}

  // True when the caller takes outbounds one at a time.
  bool Streams() const { return static_cast<bool>(h_.outbound); }
  void Outbound(Opt<xray::Outbound>& ob) { h_.outbound(open_++, ob); }
  void Config(xray::Config& cfg) {
    const size_t handed = open_;
    open_ = 0;
    h_.config(cfg, handed);
    ++configs_;
  }
  // The configuration being read is left to another reading: what was handed
  // of it is void.
  void Discard() {
    if (open_ == 0) return;
    open_ = 0;
    if (h_.discard) h_.discard();
  }
  size_t Configs() const { return configs_; }

 private:
  const ConfigHandlers& h_;
  size_t open_ = 0;
  size_t configs_ = 0;
};

// After an entry of an object or array closed by `close`: consumes the comma
// (and a trailing comma before `close`) or the closing character.
enum class Next { kMore, kEnd, kBad };
Next afterEntry(detail::JSONReader& r, char close) {
  r.SkipSpace();
  if (r.Peek() == close) {
    r.Advance();
    return Next::kEnd;
  }
  if (r.Peek() != ',') return Next::kBad;
  r.Advance();
  r.SkipSpace();
  if (r.Peek() == close) {  // a trailing comma
    r.Advance();
    return Next::kEnd;
  }
  return Next::kMore;
}

// Reads the configuration object at the reader's position (its opening brace)
// with its outbounds decoded one at a time as they are read, so that besides the
// records only the tree of one outbound and of the other keys is ever held.
// When `out` streams, each decoded outbound is handed over at once and not kept
// (the configuration then holds only the entries that follow them), so that a
// single configuration with thousands of outbounds costs what the same
// outbounds cost as an array of small configurations. `maxDepth` counts the
// object itself. Gives nullopt, with the position unspecified, when the object
// holds anything it leaves to the whole tree: text the fast reader does not
// take, two keys that both name the outbounds, outbounds that are not an array,
// any decoding error (the tree gives its message), or no outbounds beside a
// top-level `protocol` (a bare outbound).
std::optional<Config> streamConfig(detail::JSONReader& r, int maxDepth, Handout* out) {
  if (r.Peek() != '{' || maxDepth < 2) return std::nullopt;
  r.Advance();
  Json rest(Json::value_t::object);
  auto& fields = *rest.get_ptr<Json::object_t*>();
  List<Outbound> outbounds;
  size_t entries = 0;  // of the outbounds array, handed over or kept
  bool sawOutbounds = false;
  r.SkipSpace();
  if (r.Peek() == '}') {
    r.Advance();
  } else {
    while (true) {
      std::string key;
      if (r.Peek() != '"' || !r.String(key)) return std::nullopt;
      r.SkipSpace();
      if (r.Peek() != ':') return std::nullopt;
      r.Advance();
      r.SkipSpace();
      // Go's decoder matches a key to the field regardless of letter case.
      if (EqualFoldASCII(key, "outbounds")) {
        if (sawOutbounds || r.Peek() != '[') return std::nullopt;
        sawOutbounds = true;
        r.Advance();
        r.SkipSpace();
        if (r.Peek() == ']') {
          r.Advance();
        } else {
          while (true) {
            Json e;
            if (!r.Value(e, maxDepth - 2)) return std::nullopt;
            Opt<Outbound> entry;  // a null entry stays an empty entry
            if (!e.is_null()) {
              if (!e.is_object()) return std::nullopt;
              if (auto st = DecodeOwned(e, entry.emplace()); !st) return std::nullopt;
            }
            e = Json();
            ++entries;
            if (out != nullptr && out->Streams()) {
              out->Outbound(entry);
            } else {
              outbounds.push_back(std::move(entry));
            }
            const Next n = afterEntry(r, ']');
            if (n == Next::kBad) return std::nullopt;
            if (n == Next::kEnd) break;
          }
        }
      } else {
        Json v;
        if (!r.Value(v, maxDepth - 1)) return std::nullopt;
        // A later duplicate replaces the earlier value, as in the tree.
        fields.insert_or_assign(std::move(key), std::move(v));
      }
      const Next n = afterEntry(r, '}');
      if (n == Next::kBad) return std::nullopt;
      if (n == Next::kEnd) break;
    }
  }
  const bool bareOutbound = rest.contains("protocol");
  Config cfg;
  if (auto st = DecodeOwned(rest, cfg); !st) return std::nullopt;
  cfg.Outbounds = std::move(outbounds);
  if (cfg.Outbound) {
    cfg.Outbounds.push_back(std::move(cfg.Outbound));
    cfg.Outbound.reset();
  }
  if (entries == 0 && cfg.Outbounds.empty() && bareOutbound) return std::nullopt;
  return cfg;
}

// Reads one item at the reader's position: a configuration object (streamed,
// else as one tree), or another value for the item rule. Gives nullopt when the
// text holds anything the fast reader leaves to the general path. `out`, when
// not null, takes the outbounds of a streamed configuration.
std::optional<Result<std::optional<Config>>> readItemFast(detail::JSONReader& r, int maxDepth,
                                                          Handout* out) {
  const char* start = r.Mark();
  if (auto cfg = streamConfig(r, maxDepth, out)) {
    return Result<std::optional<Config>>(std::optional<Config>(std::move(*cfg)));
  }
  if (out != nullptr) out->Discard();
  r.Reset(start);
  Json j;
  if (!r.Value(j, maxDepth)) return std::nullopt;
  return readItem(j);
}

// The fast path: reads the commented text directly, one array element at a
// time, and hands each configuration to `each` as soon as it is decoded. Gives
// the status of the general path, or nullopt when the text holds anything the
// fast reader leaves to it (then the general path runs and gives the same
// configurations, or the error).
std::optional<Status> forEachFast(std::string_view source, Handout& out) {
  detail::JSONReader r(source, /*commented=*/true);
  r.SkipSpace();
  if (r.Peek() == '{') {
    auto item = readItemFast(r, json::kMaxDepth, &out);
    if (!item) return std::nullopt;
    r.SkipSpace();
    if (!r.AtEnd()) return std::nullopt;
    if (!*item) return Status(item->error());
    if (**item) out.Config(***item);
    return Status();
  }
  if (r.Peek() != '[') return std::nullopt;
  r.Advance();
  r.SkipSpace();
  std::optional<Error> entryError;
  if (r.Peek() == ']') {
    r.Advance();
  } else {
    for (size_t i = 0;; ++i) {
      // Nothing is handed over after a failed entry.
      auto item = readItemFast(r, json::kMaxDepth - 1, entryError ? nullptr : &out);
      if (!item) return std::nullopt;
      if (!entryError) {
        if (!*item) {
          entryError = Errorf("entry %d: %w", i, item->error());
        } else if (**item) {
          out.Config(***item);
        }
      }
      const Next n = afterEntry(r, ']');
      if (n == Next::kBad) return std::nullopt;
      if (n == Next::kEnd) break;
    }
  }
  r.SkipSpace();
  if (!r.AtEnd()) return std::nullopt;
  if (entryError) return Status(*entryError);
  return Status();
}

// The index of the first `a` or `b` at or after `from`, or npos. A plain loop:
// string_view::find_first_of is several times slower on large inputs.
size_t findAny2(std::string_view s, size_t from, char a, char b) {
  const char* p = s.data();
  for (size_t i = from; i < s.size(); ++i) {
    if (p[i] == a || p[i] == b) return i;
  }
  return std::string_view::npos;
}

// Copies the string that starts at in[i] (the opening quote) to `out`, bulk-wise,
// and returns the index just past its closing quote (or the end of input). A
// backslash escapes the next byte, so \" does not close the string.
size_t copyString(std::string_view in, size_t i, std::string& out) {
  size_t j = i + 1;
  while (true) {
    j = findAny2(in, j, '"', '\\');
    if (j == std::string_view::npos) {
      out.append(in.substr(i));
      return in.size();
    }
    if (in[j] == '"') {
      out.append(in.substr(i, j + 1 - i));
      return j + 1;
    }
    j += 2;  // backslash and the escaped byte
    if (j >= in.size()) {
      out.append(in.substr(i));
      return in.size();
    }
  }
}

// The index of the first double quote, slash or comma at or after `from`, or npos.
size_t findSpecial(std::string_view s, size_t from) {
  const char* p = s.data();
  for (size_t i = from; i < s.size(); ++i) {
    const char c = p[i];
    if (c == '"' || c == '/' || c == ',') return i;
  }
  return std::string_view::npos;
}

// When a comment starts at in[i], the index just past it: a line comment ends
// before its line feed, a block comment after its "*/", and either at the end
// of input when not closed. `i` itself when no comment starts there.
size_t commentEnd(std::string_view in, size_t i) {
  if (in[i] != '/' || i + 1 >= in.size()) return i;
  if (in[i + 1] == '/') {
    const size_t eol = in.find('\n', i);
    return eol == std::string_view::npos ? in.size() : eol;
  }
  if (in[i + 1] == '*') {
    const size_t close = in.find("*/", i + 2);
    return close == std::string_view::npos ? in.size() : close + 2;
  }
  return i;
}

// True when the first character at or after `k` that is neither white space
// nor inside a comment is a closing brace or bracket.
bool closesAfter(std::string_view in, size_t k) {
  while (k < in.size()) {
    const char c = in[k];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++k;
      continue;
    }
    const size_t end = commentEnd(in, k);
    if (end == k) return c == '}' || c == ']';
    k = end;
  }
  return false;
}

// Cuts a JSON array into the texts of its elements, tracking strings and
// nesting; every element is then parsed on its own, which validates it. Fails
// when the array is not closed, is closed by a brace, or is followed by
// anything but white space.
Result<std::vector<std::string_view>> splitTopLevelArray(std::string_view text) {
  std::vector<std::string_view> out;
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  int depth = 0;
  size_t start = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth > 0) break;
        if (c != ']') return Errorf("syntax error at byte %d: unexpected '}'", i + 1);
        {
          std::string_view last = TrimSpace(text.substr(start, i - start));
          if (!last.empty() || !out.empty()) out.push_back(last);
        }
        for (size_t k = i + 1; k < text.size(); ++k) {
          if (!isWS(text[k])) {
            return Errorf("syntax error at byte %d: unexpected data after the array", k + 1);
          }
        }
        return out;
      case ',':
        if (depth == 1) {
          out.push_back(TrimSpace(text.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return Error("syntax error: unexpected end of input; the array is not closed");
}

}  // namespace

std::string StripJSONC(std::string_view in) {
  // One pass into one buffer. A comma is dropped when the next character that
  // is neither white space nor part of a comment closes an object or array.
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const size_t next = findSpecial(in, i);
    if (next == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, next - i));
    i = next;
    if (in[i] == '"') {
      i = copyString(in, i, out);
    } else if (in[i] == ',') {
      if (!closesAfter(in, i + 1)) out.push_back(',');
      ++i;
    } else if (const size_t end = commentEnd(in, i); end != i) {
      if (in[i + 1] == '*') {
        for (size_t k = i + 2; k < end; ++k) {
          if (in[k] == '\n') out.push_back('\n');
        }
      }
      i = end;
    } else {
      out.push_back('/');
      ++i;
    }
  }
  return out;
}

namespace {

// The general path: strips comments and trailing commas, cuts a top-level
// array into its elements and parses each with the general parser (behind the
// fast reader) for the error messages.
Result<std::vector<Config>> parseStripped(std::string_view source) {
  const std::string stripped = StripJSONC(source);
  const std::string_view text = TrimSpace(stripped);
  if (text.empty()) return Error("input is empty");

  std::vector<Config> out;
  if (text[0] == '[') {
    // Each element is parsed and decoded on its own, so the tree of one element
    // is all that is held at a time: a large subscription costs a fraction of
    // the memory and time of one tree for the whole array. Syntax errors anywhere
    // in the array still take precedence over a failing entry.
    auto elements = splitTopLevelArray(text);
    if (!elements) return Errorf("parsing the top-level JSON array: %w", elements.error());
    std::optional<Error> entryError;
    json::ParseOptions inner;
    inner.maxDepth = json::kMaxDepth - 1;
    out.reserve(elements->size());
    for (size_t i = 0; i < elements->size(); ++i) {
      auto parsed = parseJSON((*elements)[i], inner);
      if (!parsed) return Errorf("parsing the top-level JSON array: %w", parsed.error());
      if (entryError) continue;  // only syntax is checked after a failed entry
      auto item = readItem(*parsed);
      if (!item) {
        entryError = Errorf("entry %d: %w", i, item.error());
        out.clear();
        continue;
      }
      if (*item) out.push_back(std::move(**item));
    }
    if (entryError) return *entryError;
    return out;
  }
  if (text[0] != '{') {
    // Not JSON at all (or something other than an object): say what was found.
    if (text == "null") return out;
    return Errorf("expected a JSON object, got %s", preview(text));
  }
  auto parsed = parseJSON(text, json::ParseOptions{});
  if (!parsed) return parsed.error();
  auto item = readItem(*parsed);
  if (!item) return item.error();
  if (*item) out.push_back(std::move(**item));
  return out;
}

}  // namespace

Result<size_t> ForEachConfig(std::string_view input, const ConfigHandlers& handlers) {
  std::string unwrapped;
  const std::string_view source = unwrapBase64(TrimSpace(input), unwrapped);
  Handout out(handlers);
  if (auto fast = forEachFast(source, out)) {
    if (!*fast) return fast->error();
    return out.Configs();
  }
  // The general path reads the same configurations in the same order; those the
  // fast path already handed over are not handed over again, and one it handed
  // outbounds of comes again whole.
  out.Discard();
  auto all = parseStripped(source);
  if (!all) return all.error();
  for (size_t i = out.Configs(); i < all->size(); ++i) handlers.config((*all)[i], 0);
  return all->size();
}

Result<size_t> ForEachConfig(std::string_view input, const std::function<void(Config&)>& each) {
  ConfigHandlers handlers;
  handlers.config = [&each](Config& cfg, size_t) { each(cfg); };
  return ForEachConfig(input, handlers);
}

Result<std::vector<Config>> ParseConfigs(std::string_view input) {
  std::vector<Config> out;
  auto n = ForEachConfig(input, [&](Config& cfg) { out.push_back(std::move(cfg)); });
  if (!n) return n.error();
  return out;
}

}  // namespace ost::xrayconv::xray
