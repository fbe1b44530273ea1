// Builds the tree from libyaml's events with an explicit stack: nothing here
// recurses on the input's depth, and a collection that opens past the depth
// bound stops the parse at once (libyaml itself slows down superlinearly on very
// deep input, so the bound must act while events arrive, not after).
#include <yaml.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/yaml/resolve.h"
#include "base/yaml/yaml.h"

namespace ost::yaml {
namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
// Mappings with more keys than this get a hash index for the duplicate check.
constexpr size_t kIndexThreshold = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    if (haveEvent_) yaml_event_delete(&ev_);
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  // Returns false on a parse error; the event is valid until the next call.
  bool Next() {
    if (haveEvent_) yaml_event_delete(&ev_);
    haveEvent_ = yaml_parser_parse(&p_, &ev_) != 0;
    return haveEvent_;
  }
  const yaml_event_t& event() const { return ev_; }
  const yaml_parser_t& parser() const { return p_; }

 private:
  yaml_parser_t p_{};
  yaml_event_t ev_{};
  bool ok_ = false;
  bool haveEvent_ = false;
};

std::string_view cstr(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

Error withoutPrefixAtLine(const Error& e, int line) {
  std::string_view t = e.Text();
  if (t.starts_with("yaml: ")) t.remove_prefix(6);
  return ErrorfKind(kErrType, "yaml: line %d: %s", line, t);
}

}  // namespace

// Friend of Node: fills nodes in place.
class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& opts)
      : text_(text), opts_(opts), maxAliasBytes_(aliasByteBound(text.size(), opts)) {}

  Result<Node> Run() {
    Parser parser(text_);
    if (!parser.initialized()) return ErrorfKind(kErrSyntax, "yaml: out of memory");
    while (true) {
      if (!parser.Next()) return parseError(parser.parser());
      const yaml_event_t& ev = parser.event();
      const uint32_t line = static_cast<uint32_t>(ev.start_mark.line) + 1;
      switch (ev.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          // Only the first document is read; later ones are left unparsed.
          return std::move(root_);
        case YAML_SCALAR_EVENT: {
          if (auto st = onScalar(ev, line); !st) return st.error();
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (auto st = onStart(ev, line); !st) return st.error();
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          if (auto st = onEnd(); !st) return st.error();
          break;
        }
        case YAML_ALIAS_EVENT: {
          if (auto st = onAlias(cstr(ev.data.alias.anchor), line); !st) return st.error();
          break;
        }
      }
    }
  }

 private:
  struct Frame {
    Node node;
    std::string anchor;
    size_t count = 1;  // nodes in the subtree so far, itself included
    int height = 1;    // collection levels in the subtree, itself included
    size_t bytes = 0;  // text of the scalars and keys in the subtree so far
    // Mappings: the key waiting for its value, and what the duplicate check needs.
    bool haveKey = false;
    bool keyIsMerge = false;
    std::string key;
    uint32_t keyLine = 0;
    // Children wait in the shared scratch stacks from these positions on, and
    // move into the node, sized exactly, when it ends.
    size_t itemStart = 0;
    size_t entryStart = 0;
    std::unordered_map<std::string, uint32_t> keyIndex;
    bool haveMerge = false;
    Node merge;
    size_t mergePos = 0;
    uint32_t mergeLine = 0;
  };
  struct Anchored {
    Node node;
    size_t count;
    int height;
    size_t bytes;
  };

  static size_t aliasByteBound(size_t inputSize, const ParseOptions& opts) {
    if (opts.maxAliasBytes > 0) return opts.maxAliasBytes;
    constexpr size_t kFloor = size_t{1} << 20, kCeiling = size_t{256} << 20;
    const size_t scaled = inputSize > kCeiling / 16 ? kCeiling : inputSize * 16;
    return std::clamp(scaled, kFloor, kCeiling);
  }

  Error parseError(const yaml_parser_t& p) const {
    if (p.error == YAML_MEMORY_ERROR) return ErrorfKind(kErrSyntax, "yaml: out of memory");
    std::string_view problem = p.problem ? std::string_view(p.problem) : "unknown error";
    size_t line;
    if (p.error == YAML_READER_ERROR) {
      const size_t end = std::min(p.problem_offset, text_.size());
      line = static_cast<size_t>(
                 std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(end), '\n')) +
             1;
    } else {
      line = p.problem_mark.line + 1;
    }
    return ErrorfKind(kErrSyntax, "yaml: line %d: %s", line, problem);
  }

  // Charges a copy of anchored content: `n` nodes holding `bytes` bytes of text.
  // Both are bounded, so neither many small nodes nor one huge scalar copied
  // many times can exhaust memory.
  Status chargeAliasCopy(size_t n, size_t bytes, uint32_t line) {
    aliasNodes_ += n;
    if (aliasNodes_ > opts_.maxAliasNodes) {
      return ErrorfKind(kErrTooLarge,
                        "yaml: line %d: document expands to more than %d nodes through aliases",
                        line, opts_.maxAliasNodes);
    }
    aliasBytes_ += bytes;
    if (aliasBytes_ > maxAliasBytes_) {
      return ErrorfKind(kErrTooLarge,
                        "yaml: line %d: document expands to more than %d bytes through aliases",
                        line, maxAliasBytes_);
    }
    return {};
  }

  Status remember(std::string_view anchor, const Node& n, size_t count, int height, size_t bytes,
                  uint32_t line) {
    if (anchor.empty()) return {};
    if (auto st = chargeAliasCopy(count, bytes, line); !st) return st;
    anchors_.insert_or_assign(std::string(anchor), Anchored{n.Clone(), count, height, bytes});
    return {};
  }

  Status onScalar(const yaml_event_t& ev, uint32_t line) {
    const auto& s = ev.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const std::string_view anchor = cstr(s.anchor);
    const std::string_view tag = cstr(s.tag);
    Style style;
    switch (s.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        style = Style::kSingleQuoted;
        break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        style = Style::kDoubleQuoted;
        break;
      case YAML_LITERAL_SCALAR_STYLE:
        style = Style::kLiteral;
        break;
      case YAML_FOLDED_SCALAR_STYLE:
        style = Style::kFolded;
        break;
      default:
        style = Style::kPlain;
        break;
    }
    // Untagged, as nearly every scalar is: resolved here the way Node::Scalar
    // does it, without its tag handling.
    auto fill = [&](Node& n) {
      n.kind_ = Kind::kScalar;
      n.style_ = style;
      n.type_ = style == Style::kPlain ? internal::ResolvePlain(value).type : ScalarType::kString;
      if (n.type_ == ScalarType::kNull) n.kind_ = Kind::kNull;
      n.text_.assign(value);
      n.line_ = line;
    };
    // The common cases, a key or a value without anchor or tag, are built in
    // place: a key is kept as text, a value where it waits for its collection's end.
    if (depth_ > 0 && anchor.empty() && tag.empty()) {
      Frame& f = stack_[depth_ - 1];
      if (f.node.kind_ == Kind::kSequence) {
        f.count += 1;
        f.bytes += value.size();
        fill(items_.emplace_back());
        return {};
      }
      if (!f.haveKey) {
        f.keyIsMerge = style == Style::kPlain && value == "<<";
        f.key.assign(value);
        f.keyLine = line;
        f.haveKey = true;
        f.bytes += value.size();
        return {};
      }
      if (!f.keyIsMerge) {
        if (auto st = checkDuplicate(f); !st) return st;
        f.count += 1;
        f.bytes += value.size();
        fill(addEntry(f));
        return {};
      }
    }
    if (tag.empty()) {
      Node n;
      fill(n);
      const bool merge = n.kind_ == Kind::kScalar && style == Style::kPlain && value == "<<";
      if (auto st = remember(anchor, n, 1, 0, value.size(), line); !st) return st;
      return deliver(std::move(n), 1, 0, value.size(), line, merge);
    }
    Result<Node> n = Node::Scalar(std::string(value), style, std::string(tag));
    if (!n) return withoutPrefixAtLine(n.error(), static_cast<int>(line));
    n->line_ = line;
    if (auto st = remember(anchor, *n, 1, 0, value.size(), line); !st) return st;
    const bool merge = n->kind_ == Kind::kScalar && tag == kMergeTag;
    return deliver(std::move(*n), 1, 0, value.size(), line, merge);
  }

  Status onStart(const yaml_event_t& ev, uint32_t line) {
    if (depth_ >= static_cast<size_t>(std::max(opts_.maxDepth, 0))) {
      return ErrorfKind(kErrTooDeep, "yaml: line %d: nesting deeper than %d levels", line,
                        opts_.maxDepth);
    }
    const bool isMap = ev.type == YAML_MAPPING_START_EVENT;
    const std::string_view anchor =
        cstr(isMap ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
    const std::string_view tag =
        cstr(isMap ? ev.data.mapping_start.tag : ev.data.sequence_start.tag);
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.node = isMap ? Node::Mapping() : Node::Sequence();
    f.node.line_ = line;
    if (!tag.empty() && tag != "!" &&
        tag != (isMap ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq")) {
      f.node.tag_ = std::make_unique<std::string>(tag);
    }
    f.anchor.assign(anchor);
    f.count = 1;
    f.height = 1;
    f.bytes = 0;
    f.haveKey = false;
    f.keyIsMerge = false;
    f.itemStart = items_.size();
    f.entryStart = entries_.size();
    if (!f.keyIndex.empty()) f.keyIndex.clear();  // clear() writes every bucket
    f.haveMerge = false;
    return {};
  }

  Status onEnd() {
    if (depth_ == 0) return ErrorfKind(kErrSyntax, "yaml: unexpected end of collection");
    Frame& f = stack_[--depth_];
    if (f.node.kind_ == Kind::kSequence) {
      moveRange(items_, f.itemStart, f.node.items_);
    } else {
      if (f.haveMerge) applyMerge(f);
      moveRange(entries_, f.entryStart, f.node.entries_);
      keyLines_.resize(f.entryStart);
    }
    const uint32_t line = f.node.line_;
    if (auto st = remember(f.anchor, f.node, f.count, f.height, f.bytes, line); !st) return st;
    // The parent is a different frame, and the stack does not grow while delivering.
    return deliver(std::move(f.node), f.count, f.height, f.bytes, line, false);
  }

  Status onAlias(std::string_view anchor, uint32_t line) {
    auto it = anchors_.find(std::string(anchor));
    if (it == anchors_.end()) {
      return ErrorfKind(kErrSyntax, "yaml: line %d: unknown anchor '%s' referenced", line, anchor);
    }
    const Anchored& a = it->second;
    if (depth_ + static_cast<size_t>(a.height) > static_cast<size_t>(std::max(opts_.maxDepth, 0))) {
      return ErrorfKind(kErrTooDeep, "yaml: line %d: nesting deeper than %d levels", line,
                        opts_.maxDepth);
    }
    if (auto st = chargeAliasCopy(a.count, a.bytes, line); !st) return st;
    Node copy = a.node.Clone();
    const bool merge = false;  // an alias is never the merge key itself
    return deliver(std::move(copy), a.count, a.height, a.bytes, line, merge);
  }

  // Hands a finished node to the collection on top of the stack.
  Status deliver(Node&& n, size_t count, int height, size_t bytes, uint32_t line, bool isMergeKey) {
    if (depth_ == 0) {
      root_ = std::move(n);
      return {};
    }
    Frame& f = stack_[depth_ - 1];
    f.count += count;
    f.bytes += bytes;
    f.height = std::max(f.height, height + 1);
    if (f.node.kind_ == Kind::kSequence) {
      items_.push_back(std::move(n));
      return {};
    }
    if (!f.haveKey) {
      if (n.kind_ == Kind::kSequence || n.kind_ == Kind::kMapping) {
        return ErrorfKind(kErrSyntax, "yaml: line %d: mapping key must be a scalar, not a %s", line,
                          n.kind_ == Kind::kMapping ? "mapping" : "sequence");
      }
      f.keyIsMerge = isMergeKey;
      f.key = std::move(n.text_);
      f.keyLine = line;
      f.haveKey = true;
      return {};
    }
    if (auto st = checkDuplicate(f); !st) return st;
    if (f.keyIsMerge) {
      f.haveKey = false;
      bool ok = n.kind_ == Kind::kMapping;
      if (n.kind_ == Kind::kSequence) {
        ok = std::all_of(n.items_.begin(), n.items_.end(),
                         [](const Node& m) { return m.kind_ == Kind::kMapping; });
      }
      if (!ok) {
        return ErrorfKind(kErrSyntax,
                          "yaml: line %d: map merge requires map or sequence of maps as the value",
                          f.keyLine);
      }
      f.haveMerge = true;
      f.merge = std::move(n);
      f.mergePos = entries_.size();
      f.mergeLine = f.keyLine;
      return {};
    }
    entries_.emplace_back(std::move(f.key), std::move(n));
    noteEntry(f);
    return {};
  }

  // Appends an entry for the key waiting in `f` (already checked for duplicates)
  // and returns its value, a null node.
  Node& addEntry(Frame& f) {
    MapEntry& e = entries_.emplace_back();
    e.key = std::move(f.key);
    noteEntry(f);
    return e.value;
  }

  // Records the entry just appended for the key waiting in `f`.
  void noteEntry(Frame& f) {
    f.haveKey = false;
    const MapEntry& e = entries_.back();
    keyLines_.push_back(f.keyLine);
    if (!f.keyIndex.empty()) {
      f.keyIndex.emplace(e.key, f.keyLine);
    } else if (entries_.size() - f.entryStart > kIndexThreshold) {
      for (size_t i = f.entryStart; i < entries_.size(); ++i) {
        f.keyIndex.emplace(entries_[i].key, keyLines_[i]);
      }
    }
  }

  // Keys are compared by their text, as yaml.v3 does (`"a"` and `a` collide).
  Status checkDuplicate(const Frame& f) const {
    uint32_t first = 0;
    if (f.key == "<<" && f.haveMerge) {
      first = f.mergeLine;
    } else if (!f.keyIndex.empty()) {
      auto it = f.keyIndex.find(f.key);
      if (it != f.keyIndex.end()) first = it->second;
    } else {
      for (size_t i = f.entryStart; i < entries_.size(); ++i) {
        if (entries_[i].key == f.key) {
          first = keyLines_[i];
          break;
        }
      }
    }
    if (first == 0) return {};
    return ErrorfKind(kErrDuplicateKey, "yaml: line %d: mapping key %q already defined at line %d",
                      f.keyLine, f.key, first);
  }

  // Puts the merged keys where `<<` stood. Keys written in the mapping win; among
  // merged mappings the earlier one wins.
  void applyMerge(Frame& f) {
    std::unordered_set<std::string> seen;
    for (size_t i = f.entryStart; i < entries_.size(); ++i) seen.insert(entries_[i].key);
    std::vector<MapEntry> merged;
    auto take = [&](Node& src) {
      for (MapEntry& e : src.entries_) {
        if (seen.insert(e.key).second) merged.push_back(std::move(e));
      }
    };
    if (f.merge.kind_ == Kind::kMapping) {
      take(f.merge);
    } else {
      for (Node& m : f.merge.items_) take(m);
    }
    auto& entries = entries_;
    keyLines_.insert(keyLines_.begin() + static_cast<ptrdiff_t>(f.mergePos), merged.size(), 0);
    entries.insert(entries.begin() + static_cast<ptrdiff_t>(f.mergePos),
                   std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
    f.merge = Node();
    f.haveMerge = false;
  }

  std::string_view text_;
  const ParseOptions& opts_;
  // Moves the children waiting in `scratch` from `start` on into the empty `into`,
  // which gets exactly their number, and drops them from `scratch`.
  template <class T>
  static void moveRange(std::vector<T>& scratch, size_t start, std::vector<T>& into) {
    const auto first = scratch.begin() + static_cast<ptrdiff_t>(start);
    into.assign(std::make_move_iterator(first), std::make_move_iterator(scratch.end()));
    scratch.erase(first, scratch.end());
  }

  std::vector<Frame> stack_;
  std::vector<Node> items_;
  std::vector<MapEntry> entries_;
  std::vector<uint32_t> keyLines_;
  size_t depth_ = 0;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t aliasNodes_ = 0;
  size_t maxAliasBytes_;
  size_t aliasBytes_ = 0;
  Node root_;
};

Result<Node> Parse(std::string_view text, const ParseOptions& opts) {
  try {
    Builder b(text, opts);
    return b.Run();
  } catch (const std::bad_alloc&) {
    return ErrorfKind(kErrTooLarge, "yaml: out of memory");
  } catch (...) {
    return ErrorfKind(kErrSyntax, "yaml: internal error");
  }
}

}  // namespace ost::yaml
