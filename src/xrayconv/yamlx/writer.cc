/*
 * Implements the insertion-ordered Map and the block-style YAML writer used to emit mihomo
 * documents. Map keeps parallel key and value vectors searched linearly; EncodeToString creates a
 * Writer, walks the Value tree recursively through write, writeMap and writeSeq, sends every
 * string scalar through AppendScalar's quoting rule, and moves the finished buffer out with Take.
 * The first unsupported value stops writing with an error, and the partial text is then discarded.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::yamlx {

// --- Map ---------------------------------------------------------------------

void Map::Set(std::string_view key, Value v) {
  // Linear search: an existing key keeps its original position and only its value is replaced, so
  // output order is first-insertion order.
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      values_[i] = std::move(v);
      return;
    }
  }
  keys_.emplace_back(key);
  values_.push_back(std::move(v));
}

const Value* Map::Get(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

Value* Map::Get(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

// SetStr, SetInt and SetBoolTrue store nothing for an empty string, zero or false, so such keys
// are absent from the output rather than written out.
void Map::SetStr(std::string_view key, std::string_view v) {
  if (!v.empty()) Set(key, Value(v));
}

void Map::SetInt(std::string_view key, int64_t v) {
  if (v != 0) Set(key, Value(v));
}

void Map::SetBoolTrue(std::string_view key, bool flag) {
  if (flag) Set(key, Value(true));
}

// The cases follow the order of the alternatives in the value variant; the default covers the
// Commented alternative. These names appear in the writer's %T error messages.
std::string_view Value::KindName() const {
  switch (v_.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "bool";
    case 2:
      return "int64";
    case 3:
      return "uint64";
    case 4:
      return "float64";
    case 5:
      return "string";
    case 6:
      return "yamlx.Raw";
    case 7:
      return "yamlx.Map";
    case 8:
      return "yamlx.Seq";
    case 9:
      return "yamlx.FlowSeq";
    default:
      return "yamlx.Commented";
  }
}

// --- Writer ------------------------------------------------------------------

namespace {

// Keys longer than this are written in the explicit form (? key / : value):
// YAML readers refuse implicit keys of 1024 characters or more.
constexpr size_t kMaxImplicitKey = 1000;

// Example: 5.0 formats as "5" with to_chars, which has no point or exponent, so ".0" is appended
// and "5.0" is written; 1e+20 already has an "e" and stays as it is.
std::string floatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Keep the value a float when read back: 5 would read as an integer.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Splits comment text at every line break YAML knows (LF, CR, CR LF, NEL, LS,
// PS), so outside text can never start a line of its own, and replaces other
// characters a YAML reader refuses in a comment.
std::vector<std::string> commentLines(std::string_view text) {
  // Starts with one empty line, so empty comment text still yields a single "# " line.
  std::vector<std::string> lines(1);
  const std::string clean = utf8::Sanitize(text);
  std::string_view s = clean;
  size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // In a CR LF pair the CR is skipped and the LF starts the new line, so the pair breaks the
    // line only once.
    if (r == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (r == '\n' || r == '\r' || r == 0x85 || r == 0x2028 || r == 0x2029) {
      lines.emplace_back();
    } else if ((r < 0x20 && r != '\t') || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0xFEFF ||
               r == 0xFFFE || r == 0xFFFF) {
      utf8::AppendRune(lines.back(), utf8::kReplacement);
    } else {
      lines.back().append(s.substr(i, d.size));
    }
    i += d.size;
  }
  // Trailing blanks are trimmed from each comment line.
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
  }
  return lines;
}

// The flag inl means "- " has already been written on the current line, so the first line of the
// value must not be indented; any later lines are indented to ind.
class Writer {
 public:
  Status Top(const Value& v) { return write(v, 0, false); }
  Status TopMap(const Map& m) { return writeMap(m, 0, false); }
  std::string Take() { return std::move(out_); }

 private:
  void indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  Status scalar(const Value& v, bool inFlow) {
    const auto& var = v.var();
    if (std::holds_alternative<std::monostate>(var)) return emit("null");
    if (const bool* b = std::get_if<bool>(&var)) return emit(*b ? "true" : "false");
    if (const int64_t* i = std::get_if<int64_t>(&var)) return emit(std::to_string(*i));
    if (const uint64_t* u = std::get_if<uint64_t>(&var)) return emit(std::to_string(*u));
    if (const double* d = std::get_if<double>(&var)) return emit(floatText(*d));
    if (const std::string* s = std::get_if<std::string>(&var)) {
      AppendScalar(out_, *s, inFlow);
      return {};
    }
    if (const Raw* r = std::get_if<Raw>(&var)) return emit(r->text);
    // A flow item that is not a plain scalar, including a nested FlowSeq, is rejected here;
    // outside flow only FlowSeq is accepted, and a Map, Seq or Commented reaching this point gives
    // the unsupported-type error.
    const FmtValue kind{"", v.KindName()};
    if (inFlow) return Errorf("yamlx: FlowSeq only supports scalar items, got %T", kind);
    if (const FlowSeq* f = std::get_if<FlowSeq>(&var)) return flow(*f);
    return Errorf("yamlx: unsupported scalar type %T", kind);
  }

  Status emit(std::string_view s) {
    out_.append(s);
    return {};
  }

  Status flow(const FlowSeq& f) {
    out_.push_back('[');
    for (size_t i = 0; i < f.items.size(); ++i) {
      if (i > 0) out_.append(", ");
      if (auto st = scalar(f.items[i], true); !st) return st;
    }
    out_.push_back(']');
    return {};
  }

  Status write(const Value& v, int ind, bool inl) {
    if (const Map* m = v.As<Map>()) return writeMap(*m, ind, inl);
    if (const Seq* s = v.As<Seq>()) {
      if (s->items.empty()) {
        // An empty sequence as a top-level value or as a sequence item: [] keeps
        // the line well-formed (a bare dash would read as null).
        if (!inl) indent(ind);
        out_.append("[]\n");
        return {};
      }
      return writeSeq(*s, ind, inl);
    }
    if (!inl) indent(ind);
    if (auto st = scalar(v, false); !st) return st;
    out_.push_back('\n');
    return {};
  }

  Status writeMap(const Map& m, int ind, bool inl) {
    if (m.Len() == 0) {
      if (!inl) indent(ind);
      out_.append("{}\n");
      return {};
    }
    const auto& keys = m.Keys();
    const auto& values = m.Values();
    for (size_t i = 0; i < keys.size(); ++i) {
      // Example: a sequence item {a: 1, b: 2} at indent 0 gives "- a: 1" and then "  b: 2",
      // because the first key shares the dash's line.
      if (i > 0 || !inl) indent(ind);
      const std::string key = QuoteScalar(keys[i]);
      // The length is measured after quoting, since that is what the reader sees.
      if (key.size() > kMaxImplicitKey) {
        out_.append("? ");
        out_.append(key);
        out_.push_back('\n');
        indent(ind);
        out_.push_back(':');
      } else {
        out_.append(key);
        out_.push_back(':');
      }
      const Value& val = values[i];
      if (const Map* sub = val.As<Map>()) {
        // An empty nested map or sequence is written as {} or [] on the key's line, since nothing
        // would follow the colon otherwise and the value would read as null.
        if (sub->Len() == 0) {
          out_.append(" {}\n");
        } else {
          out_.push_back('\n');
          if (auto st = writeMap(*sub, ind + 2, false); !st) return st;
        }
      } else if (const Seq* seq = val.As<Seq>()) {
        if (seq->items.empty()) {
          out_.append(" []\n");
        } else {
          out_.push_back('\n');
          if (auto st = writeSeq(*seq, ind + 2, false); !st) return st;
        }
      } else {
        out_.push_back(' ');
        if (auto st = scalar(val, false); !st) return st;
        out_.push_back('\n');
      }
    }
    return {};
  }

  Status writeSeq(const Seq& s, int ind, bool inl) {
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (i > 0 || !inl) indent(ind);
      const Value* item = &s.items[i];
      // The comment lines go above the dash at the item's indent, then the dash line is indented
      // afresh before the unwrapped item is written.
      if (const Commented* c = item->As<Commented>()) {
        const auto lines = commentLines(c->Comment);
        for (size_t l = 0; l < lines.size(); ++l) {
          if (l > 0) indent(ind);
          out_.append("# ");
          out_.append(lines[l]);
          out_.push_back('\n');
        }
        indent(ind);
        // Only one level of Commented is unwrapped; a Commented directly inside another is an
        // error.
        item = &*c->Inner;
        if (item->As<Commented>() != nullptr) {
          return Errorf("yamlx: unsupported scalar type %T", FmtValue{"", item->KindName()});
        }
      }
      out_.append("- ");
      if (auto st = write(*item, ind + 2, true); !st) return st;
    }
    return {};
  }

  std::string out_;
};

}  // namespace

Result<std::string> EncodeToString(const Value& v) {
  Writer w;
  // On failure the partially written text is dropped and only the error is returned.
  if (auto st = w.Top(v); !st) return st.error();
  return w.Take();
}

Result<std::string> EncodeToString(const Map& m) {
  Writer w;
  if (auto st = w.TopMap(m); !st) return st.error();
  return w.Take();
}

}  // namespace ost::xrayconv::yamlx
