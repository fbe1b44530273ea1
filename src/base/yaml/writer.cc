// Block-style output. Recursion is one call per level of the tree: parsed trees
// are depth-bounded, trees built by code are shallow.
#include <cstdio>

#include "base/utf8.h"
#include "base/yaml/resolve.h"
#include "base/yaml/yaml.h"

namespace ost::yaml {
namespace {

// libyaml takes an implicit key only up to 1024 characters; keys whose written
// form is longer are written in the explicit `? key` form.
constexpr size_t kMaxImplicitKey = 1000;

// Printable in YAML's sense, except that line breaks and tab are handled apart.
bool printable(char32_t r) {
  // U+FFFD counts as printable so that doubleQuoted appends it as is; bytes that fail to decode
  // come back from DecodeRune as this rune.
  if (r == utf8::kReplacement) return true;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r == 0x85 || r == 0xFEFF) return false;
  // The line and paragraph separators fall inside this range; refusing them sends them to the \L
  // and \P escapes.
  if (r >= 0xA0 && r <= 0xD7FF) return r != 0x2028 && r != 0x2029;
  if (r >= 0xE000 && r <= 0xFFFD) return true;
  return r >= 0x10000 && r <= 0x10FFFF;
}

struct Analysis {
  bool hasBreak = false;  // \n
  bool special = false;   // a character that only double quotes can hold
  bool tab = false;
  bool hasContent = false;  // something other than spaces and breaks
};

// Bytes from 0x21 to 0x7E take the fast path. Everything else is decoded, so space, \r and other
// control bytes reach the checks below; for example, "  \n" gives hasBreak with hasContent false.
Analysis analyze(std::string_view s) {
  Analysis a;
  for (size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte > 0x20 && byte < 0x7F) {  // the common case
      a.hasContent = true;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // A genuine U+FFFD in the text is three bytes long, so only a single undecodable byte of 0x80
    // or above counts as invalid.
    const bool invalid =
        d.rune == utf8::kReplacement && d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) a.special = true;  // written as U+FFFD in double quotes
    if (d.rune == '\n') {
      a.hasBreak = true;
    } else if (d.rune == '\t') {
      a.tab = true;
      a.hasContent = true;
    } else if (!printable(d.rune)) {
      a.special = true;
    } else if (d.rune != ' ') {
      a.hasContent = true;
    }
    i += d.size;
  }
  return a;
}

// Checks syntax only; whether the text resolves to another type is checked by the callers. For
// example, "-a" passes, while "- a", "a:", "a: b" and "a #b" all fail.
bool plainSafe(std::string_view s, const Analysis& a) {
  if (s.empty() || a.hasBreak || a.special || a.tab) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  const char c = s[0];
  const bool followedBySpace = s.size() == 1 || s[1] == ' ';
  switch (c) {
    case '-':
    case '?':
    case ':':
      if (followedBySpace) return false;
      break;
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    default:
      break;
  }
  // Text starting with a document marker could end or start a document.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  return true;
}

// Single quotes have no escapes, and a line break inside them would be folded when read back.
bool singleSafe(const Analysis& a) { return !a.hasBreak && !a.special; }

// A block scalar has no escapes and needs some character besides spaces and breaks. A carriage
// return inside a block would be read as a line break, not kept as written.
bool literalSafe(std::string_view s, const Analysis& a) {
  return !a.special && a.hasContent && s.find('\r') == std::string_view::npos;
}

enum class Form { kPlain, kSingle, kDouble, kLiteral };

class Writer {
 public:
  // Only collections have a nonzero Size(), so scalar roots skip the reserve.
  explicit Writer(const Node& root) {
    // About one line per node; a guess that saves most regrowth of the output.
    if (root.Size() > 0) out_.reserve(root.Size() * 64);
  }
  std::string Take() { return std::move(out_); }

  // Empty collections are written in flow form ({} or []) with any tag before them; non-empty ones
  // start at column 0, with the tag on its own line above.
  void Document(const Node& root) {
    if (root.IsMapping() || root.IsSequence()) {
      if (root.Size() == 0) {
        if (!root.Tag().empty()) {
          writeTag(root, "");
          out_ += ' ';
        }
        out_ += root.IsMapping() ? "{}\n" : "[]\n";
        return;
      }
      if (!root.Tag().empty()) {
        writeTag(root, "");
        out_ += '\n';
      }
      if (root.IsMapping())
        mappingBody(root, 0, false);
      else
        sequenceBody(root, 0, false);
      return;
    }
    writeTag(root, "");
    if (!root.Tag().empty()) out_ += ' ';
    scalar(root, 0, false);
  }

 private:
  void indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // Writes the tag (short form for the standard ones) after `lead`.
  void writeTag(const Node& n, std::string_view lead) {
    // Standard tags take the short form ("tag:yaml.org,2002:int" gives "!!int"). A local tag with
    // no space, flow character or non-ASCII byte is written as is; anything else takes the
    // verbatim form, so "!a b" becomes "!<!a%20b>".
    const std::string_view tag = n.Tag();
    if (tag.empty()) return;
    out_ += lead;
    if (tag.starts_with(internal::kTagPrefix)) {
      out_ += "!!";
      out_ += tag.substr(internal::kTagPrefix.size());
      return;
    }
    bool simple = tag.starts_with('!');
    for (char c : tag) {
      if (c == ' ' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
          static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7F) {
        simple = false;
      }
    }
    if (simple) {
      out_ += tag;
      return;
    }
    out_ += "!<";
    for (char c : tag) {
      const auto u = static_cast<unsigned char>(c);
      // '>' would close the verbatim form and '%' starts an escape, so both are escaped too.
      if (u <= 0x20 || u >= 0x7F || c == '>' || c == '%') {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", u);
        out_ += buf;
      } else {
        out_ += c;
      }
    }
    out_ += '>';
  }

  // After `key:` or `-`: the value on the same line or indented below.
  // `inSequence` is true after a dash, where a mapping or sequence starts inline.
  void value(const Node& v, int ind, bool inSequence) {
    const bool collection = v.IsMapping() || v.IsSequence();
    if (collection) {
      writeTag(v, " ");
      if (v.Size() == 0) {
        out_ += v.IsMapping() ? " {}\n" : " []\n";
        return;
      }
      // A tagged collection, or any collection after a key, starts on the next line at ind + 2, as
      // in "key:\n  - a". An untagged one after a dash starts on the dash's line.
      if (!v.Tag().empty() || !inSequence) {
        out_ += '\n';
        if (v.IsMapping())
          mappingBody(v, ind + 2, false);
        else
          sequenceBody(v, ind + 2, false);
        return;
      }
      out_ += ' ';
      if (v.IsMapping())
        mappingBody(v, ind + 2, true);
      else
        sequenceBody(v, ind + 2, true);
      return;
    }
    out_ += ' ';
    if (!v.Tag().empty()) {
      writeTag(v, "");
      out_ += ' ';
    }
    scalar(v, ind, false);
  }

  // Keys go through stringScalar as untyped strings with isKey set. Keys a reader would resolve,
  // such as "true", are quoted, and a key never takes the literal form.
  void mappingBody(const Node& m, int ind, bool firstInline) {
    bool first = true;
    for (const MapEntry& e : m.Entries()) {
      if (!(first && firstInline)) indent(ind);
      first = false;
      const size_t keyStart = out_.size();
      stringScalar(e.key, Style::kAny, ind, true, false);
      // The key is measured as written. Past the limit, "? " goes in front of it and ':' moves to
      // the next line at the same indentation.
      if (out_.size() - keyStart > kMaxImplicitKey) {
        out_.insert(keyStart, "? ");
        out_ += '\n';
        indent(ind);
      }
      out_ += ':';
      value(e.value, ind, false);
    }
  }

  void sequenceBody(const Node& s, int ind, bool firstInline) {
    bool first = true;
    for (const Node& item : s.Items()) {
      if (!(first && firstInline)) indent(ind);
      first = false;
      out_ += '-';
      value(item, ind, true);
    }
  }

  // A scalar or null value ending its line(s) with a newline.
  void scalar(const Node& n, int ind, bool isKey) {
    // A null keeps one of these four spellings; any other text, including the empty text of a null
    // built by code, is written as "null".
    if (n.IsNull()) {
      const std::string& t = n.Text();
      out_ += (t == "~" || t == "null" || t == "Null" || t == "NULL") ? t : std::string("null");
      out_ += '\n';
      return;
    }
    // A typed scalar is written bare only when it has no tag, its text resolves back to the same
    // type and it is syntactically safe. For example, Bool text "true" resolves to kBool and stays
    // plain.
    if (n.Type() != ScalarType::kString && n.Tag().empty() &&
        internal::ResolvePlain(n.Text()).type == n.Type() &&
        plainSafe(n.Text(), analyze(n.Text()))) {
      out_ += n.Text();
      out_ += '\n';
      return;
    }
    // With a tag the text needs no protection from resolution, only from syntax.
    stringScalar(n.Text(), n.style(), ind, isKey,
                 !n.Tag().empty() || n.Type() != ScalarType::kString);
    out_ += '\n';
  }

  // Writes `s` without the final newline (a literal block ends with its own).
  void stringScalar(std::string_view s, Style style, int ind, bool isKey, bool typed) {
    // Single and double styles are kept when they can hold the text; literal and folded become
    // literal unless the text is a key or unsafe for a block. kAny and kPlain pick the first fit.
    // For example, "abc" is plain, " a" becomes 'single', "yes" is misread and so goes in double
    // quotes, and "a\nb" becomes a literal block.
    const Analysis a = analyze(s);
    const bool plainOk = plainSafe(s, a);
    const bool misread = !typed && internal::MisreadAsPlain(s);
    Form form;
    switch (style) {
      case Style::kSingleQuoted:
        form = singleSafe(a) ? Form::kSingle : Form::kDouble;
        break;
      case Style::kDoubleQuoted:
        form = Form::kDouble;
        break;
      case Style::kLiteral:
      case Style::kFolded:
        form = !isKey && literalSafe(s, a) ? Form::kLiteral : Form::kDouble;
        break;
      default:
        if (plainOk && !misread) {
          form = Form::kPlain;
        } else if (a.hasBreak) {
          form = !isKey && literalSafe(s, a) ? Form::kLiteral : Form::kDouble;
        } else if (misread || !singleSafe(a)) {
          form = Form::kDouble;
        } else {
          form = Form::kSingle;
        }
        break;
    }
    switch (form) {
      case Form::kPlain:
        out_ += s;
        break;
      case Form::kSingle:
        single(s);
        break;
      case Form::kDouble:
        doubleQuoted(s);
        break;
      case Form::kLiteral:
        literal(s, ind);
        // literal() ends with its own newline; dropping it keeps the caller's newline from
        // doubling it.
        out_.pop_back();  // the caller ends the line
        break;
    }
  }

  void single(std::string_view s) {
    out_ += '\'';
    for (char c : s) {
      // Inside single quotes a quote is written twice.
      if (c == '\'') out_ += '\'';
      out_ += c;
    }
    out_ += '\'';
  }

  void doubleQuoted(std::string_view s) {
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      // An undecodable byte comes back as U+FFFD with size 1, and the default branch writes it as
      // that rune.
      const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      const char32_t r = d.rune;
      switch (r) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case 0:
          out_ += "\\0";
          break;
        case 0x07:
          out_ += "\\a";
          break;
        case 0x08:
          out_ += "\\b";
          break;
        case 0x0B:
          out_ += "\\v";
          break;
        case 0x0C:
          out_ += "\\f";
          break;
        case 0x1B:
          out_ += "\\e";
          break;
        case 0x85:
          out_ += "\\N";
          break;
        case 0x2028:
          out_ += "\\L";
          break;
        case 0x2029:
          out_ += "\\P";
          break;
        default:
          if (printable(r)) {
            utf8::AppendRune(out_, r);
          } else {
            char buf[16];
            if (r <= 0xFF)
              std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r));
            else if (r <= 0xFFFF)
              std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
            else
              std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(r));
            out_ += buf;
          }
          break;
      }
      i += d.size;
    }
    out_ += '"';
  }

  // `|` with chomping from the trailing newlines and an indentation indicator
  // when the text starts with a space or a break; the lines at ind + 2.
  void literal(std::string_view s, int ind) {
    // The indicators follow the text's ends: "a" gives |-, "a\n" gives |, "a\n\n" gives |+, and "
    // x\n" gives |2. The 2 matches the content being written at ind + 2.
    out_ += '|';
    if (s.front() == ' ' || s.front() == '\n') out_ += '2';
    std::string_view body = s;
    if (!s.ends_with('\n')) {
      out_ += '-';
    } else {
      body.remove_suffix(1);
      if (body.ends_with('\n')) out_ += '+';
    }
    out_ += '\n';
    size_t start = 0;
    while (true) {
      const size_t nl = body.find('\n', start);
      const std::string_view line =
          body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
      // Empty lines get no indentation, so the output has no trailing spaces.
      if (!line.empty()) {
        indent(ind + 2);
        out_ += line;
      }
      out_ += '\n';
      // The final newline written by the loop replaces the one removed from `body`. For "a\n",
      // body is "a" and the output is "|\n  a\n".
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  std::string out_;
};

}  // namespace

// Each call uses a fresh Writer, and the output is moved out of it.
std::string Write(const Node& root) {
  Writer w(root);
  w.Document(root);
  return w.Take();
}

}  // namespace ost::yaml
