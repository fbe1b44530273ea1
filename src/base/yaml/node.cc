/*
 * Node is a YAML value whose content lives in a union selected by kind_. Null and scalar nodes
 * hold one string, sequences hold a vector of child nodes, and mappings hold a vector of key and
 * value entries. Every constructor, assignment and change of kind must destroy the live member and
 * construct the new one in place, through destroyContent and initContent. Scalar fixes a scalar's
 * type from its tag and style via internal::ResolvePlain. The As accessors resolve the text again
 * on each call and report a mismatch through typeError, and the mutators first turn a node of
 * another kind into an empty sequence or mapping.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/format.h"
#include "base/yaml/resolve.h"
#include "base/yaml/yaml.h"

namespace ost::yaml {

static_assert(sizeof(Node) <= 48, "keep nodes small: profiles hold millions of them");

const std::string internal::kNoText;

// Only the member that the source's kind names is live, so it alone is move-constructed into
// place. The source keeps a moved-from member of the same kind, which its destructor still
// destroys.
Node::Node(Node&& o) noexcept
    : tag_(std::move(o.tag_)), line_(o.line_), kind_(o.kind_), style_(o.style_), type_(o.type_) {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kScalar:
      new (&text_) std::string(std::move(o.text_));
      break;
    case Kind::kSequence:
      new (&items_) std::vector<Node>(std::move(o.items_));
      break;
    case Kind::kMapping:
      new (&entries_) std::vector<MapEntry>(std::move(o.entries_));
      break;
  }
}

Node& Node::operator=(Node&& o) noexcept {
  if (this == &o) return *this;
  // `o` may live inside this node: take it out before the children go.
  Node tmp(std::move(o));
  destroyContent();
  tag_ = std::move(tmp.tag_);
  line_ = tmp.line_;
  style_ = tmp.style_;
  type_ = tmp.type_;
  // initContent constructs an empty member of the new kind and sets kind_, so the switch below
  // assigns into a live object.
  initContent(tmp.kind_);
  switch (kind_) {
    case Kind::kNull:
    case Kind::kScalar:
      text_ = std::move(tmp.text_);
      break;
    case Kind::kSequence:
      items_ = std::move(tmp.items_);
      break;
    case Kind::kMapping:
      entries_ = std::move(tmp.entries_);
      break;
  }
  return *this;
}

Node::~Node() { destroyContent(); }

void Node::destroyContent() noexcept {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kScalar:
      text_.~basic_string();
      break;
    case Kind::kSequence:
      items_.~vector();
      break;
    case Kind::kMapping:
      entries_.~vector();
      break;
  }
}

void Node::initContent(Kind k) noexcept {
  kind_ = k;
  switch (k) {
    case Kind::kNull:
    case Kind::kScalar:
      new (&text_) std::string();
      break;
    case Kind::kSequence:
      new (&items_) std::vector<Node>();
      break;
    case Kind::kMapping:
      new (&entries_) std::vector<MapEntry>();
      break;
  }
}

Node Node::String(std::string text) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.type_ = ScalarType::kString;
  n.text_ = std::move(text);
  return n;
}

Node Node::Int(int64_t v) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.type_ = ScalarType::kInt;
  n.text_ = std::to_string(v);
  return n;
}

Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.type_ = ScalarType::kBool;
  n.text_ = v ? "true" : "false";
  return n;
}

Node Node::Float(double v) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.type_ = ScalarType::kFloat;
  if (std::isnan(v)) {
    n.text_ = ".nan";
  } else if (std::isinf(v)) {
    n.text_ = v > 0 ? ".inf" : "-.inf";
  } else {
    n.text_ = FormatFloatGo(v);
    // A whole number formatted as "3" becomes "3.0", so the text still reads as a float.
    if (n.text_.find_first_of(".e") == std::string::npos) n.text_ += ".0";
  }
  return n;
}

Node Node::Sequence() {
  Node n;
  // The default node's content is a string; destroying it before the vector is constructed keeps
  // exactly one live member in the union.
  n.destroyContent();
  n.initContent(Kind::kSequence);
  return n;
}

Node Node::Mapping() {
  Node n;
  n.destroyContent();
  n.initContent(Kind::kMapping);
  return n;
}

namespace {

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(internal::kTagPrefix)) {
    // Shortens a tag that carries the standard prefix to its !! form for error messages; any other
    // tag is returned whole.
    return "!!" + std::string(tag.substr(internal::kTagPrefix.size()));
  }
  return std::string(tag);
}

}  // namespace

Result<Node> Node::Scalar(std::string text, Style style, std::string tag) {
  Node n;
  n.kind_ = Kind::kScalar;
  n.style_ = style;
  const bool plain = style == Style::kPlain || style == Style::kAny;
  std::string_view t = tag;
  // The tag is still stored, so a scalar tagged "!" is kept as a string rather than resolved.
  if (t == "!") t = {};  // the non-specific tag: quoted meaning, no resolution
  if (!t.empty() || !tag.empty()) {
    n.tag_ = std::make_unique<std::string>(std::move(tag));
  }
  if (t.empty()) {
    // Only an untagged plain scalar is resolved from its text; quoted or "!"-tagged ones are
    // strings.
    if (plain && n.tag_ == nullptr) {
      n.type_ = internal::ResolvePlain(text).type;
    } else {
      n.type_ = ScalarType::kString;
    }
  } else if (t.starts_with(internal::kTagPrefix)) {
    const std::string_view name = t.substr(internal::kTagPrefix.size());
    const internal::Resolved r = internal::ResolvePlain(text);
    auto mismatch = [&](std::string_view rtag) {
      // The message names the type the text resolves to and the requested tag in short form, for
      // example !!str and !!int.
      return ErrorfKind(kErrType, "yaml: cannot decode %s `%s` as a %s", rtag, text, shortTag(t));
    };
    auto rtagOf = [&]() -> std::string_view {
      switch (r.type) {
        case ScalarType::kNull:
          return "!!null";
        case ScalarType::kBool:
          return "!!bool";
        case ScalarType::kInt:
          return "!!int";
        case ScalarType::kFloat:
          return "!!float";
        case ScalarType::kString:
          return "!!str";
      }
      return "!!str";
    };
    if (name == "int") {
      if (r.type != ScalarType::kInt) return mismatch(rtagOf());
      n.type_ = ScalarType::kInt;
    } else if (name == "float") {
      // Integer text is accepted under !!float: the text 3 gets type kFloat and keeps its text.
      if (r.type != ScalarType::kInt && r.type != ScalarType::kFloat) return mismatch(rtagOf());
      n.type_ = ScalarType::kFloat;
    } else if (name == "bool") {
      if (r.type != ScalarType::kBool) return mismatch(rtagOf());
      n.type_ = ScalarType::kBool;
    } else if (name == "null") {
      // Under !!null the node becomes null whatever its text, and the text is still stored below.
      n.kind_ = Kind::kNull;
      n.type_ = ScalarType::kNull;
    } else {
      n.type_ = ScalarType::kString;  // !!str, !!binary, !!timestamp, !!merge and the rest
    }
  } else {
    n.type_ = ScalarType::kString;  // local tags: the text is kept as a string
  }
  // A plain scalar whose text resolves to null becomes a null node.
  if (n.kind_ == Kind::kScalar && n.type_ == ScalarType::kNull) n.kind_ = Kind::kNull;
  n.text_ = std::move(text);
  return n;
}

Node Node::Clone() const {
  Node n;
  // The default node holds text, so a sequence or mapping needs its own member constructed before
  // the copy below.
  if (!hasText()) {
    n.destroyContent();
    n.initContent(kind_);
  }
  if (tag_) n.tag_ = std::make_unique<std::string>(*tag_);
  n.line_ = line_;
  n.kind_ = kind_;
  n.style_ = style_;
  n.type_ = type_;
  switch (kind_) {
    case Kind::kNull:
    case Kind::kScalar:
      n.text_ = text_;
      break;
    case Kind::kSequence:
      n.items_.reserve(items_.size());
      for (const Node& item : items_) n.items_.push_back(item.Clone());
      break;
    case Kind::kMapping:
      n.entries_.reserve(entries_.size());
      // Keys are copied and values cloned recursively, so the copy shares no child nodes with the
      // original.
      for (const MapEntry& e : entries_) n.entries_.push_back(MapEntry{e.key, e.value.Clone()});
      break;
  }
  return n;
}

std::optional<std::string_view> Node::AsString() const {
  if (!IsString()) return std::nullopt;
  return std::string_view(text_);
}

std::optional<std::string_view> Node::AsText() const {
  // Any scalar type qualifies, unlike AsString; a null node gives nullopt even though it stores
  // text.
  if (kind_ != Kind::kScalar) return std::nullopt;
  return std::string_view(text_);
}

namespace {

Error typeError(const Node& n, std::string_view want) {
  std::string what;
  switch (n.kind()) {
    case Kind::kNull:
      what = "!!null";
      break;
    case Kind::kSequence:
      what = "!!seq";
      break;
    case Kind::kMapping:
      what = "!!map";
      break;
    case Kind::kScalar: {
      static constexpr std::string_view kNames[] = {"!!null", "!!bool", "!!int", "!!float",
                                                    "!!str"};
      // kNames is indexed by the numeric value of Type(), so its order must follow the order of
      // ScalarType's enumerators.
      what = Sprintf("%s `%s`", kNames[static_cast<int>(n.Type())], n.Text());
      break;
    }
  }
  if (n.Line() > 0) {
    return ErrorfKind(kErrType, "yaml: line %d: cannot unmarshal %s into %s", n.Line(), what, want);
  }
  return ErrorfKind(kErrType, "yaml: cannot unmarshal %s into %s", what, want);
}

}  // namespace

Result<int64_t> Node::AsInt() const {
  if (kind_ != Kind::kScalar) return typeError(*this, "int64");
  if (type_ == ScalarType::kInt) {
    const internal::Resolved r = internal::ResolvePlain(text_);
    // Text that resolves beyond int64 (isUnsigned) is refused rather than wrapped.
    if (r.type == ScalarType::kInt && !r.isUnsigned) return r.i;
  } else if (type_ == ScalarType::kFloat) {
    const internal::Resolved r = internal::ResolvePlain(text_);
    // Whole floats within range, as a typed int field accepts them.
    if (r.type == ScalarType::kFloat && std::isfinite(r.d) && r.d == std::trunc(r.d) &&
        r.d >= -9223372036854775808.0 && r.d < 9223372036854775808.0) {
      // 2^63 is exactly representable as a double and is excluded by <, so this cast cannot
      // overflow; 3.0 gives 3, while 3.5 fails.
      return static_cast<int64_t>(r.d);
    }
  }
  return typeError(*this, "int64");
}

Result<bool> Node::AsBool() const {
  if (kind_ == Kind::kScalar) {
    if (type_ == ScalarType::kBool) return internal::ResolvePlain(text_).b;
    if (type_ == ScalarType::kString) {
      // String-typed text in these spellings still converts, but a string-typed "true" is in
      // neither list and fails.
      static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static constexpr std::string_view kFalse[] = {"n",  "N",   "no",  "No",
                                                    "NO", "off", "Off", "OFF"};
      for (std::string_view s : kTrue) {
        if (text_ == s) return true;
      }
      for (std::string_view s : kFalse) {
        if (text_ == s) return false;
      }
    }
  }
  return typeError(*this, "bool");
}

Result<double> Node::AsDouble() const {
  if (kind_ == Kind::kScalar && (type_ == ScalarType::kInt || type_ == ScalarType::kFloat)) {
    const internal::Resolved r = internal::ResolvePlain(text_);
    if (r.type == ScalarType::kFloat) return r.d;
    if (r.type == ScalarType::kInt) {
      // Integers beyond int64 resolve as unsigned and are read from r.u.
      return r.isUnsigned ? static_cast<double>(r.u) : static_cast<double>(r.i);
    }
  }
  return typeError(*this, "float64");
}

std::string_view Node::GoTypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kSequence:
      return "[]interface {}";
    case Kind::kMapping:
      return "map[string]interface {}";
    case Kind::kScalar:
      break;
  }
  switch (type_) {
    case ScalarType::kBool:
      return "bool";
    case ScalarType::kInt:
      // Integer text beyond int64 is reported as uint64.
      return internal::ResolvePlain(text_).isUnsigned ? "uint64" : "int";
    case ScalarType::kFloat:
      return "float64";
    default:
      return "string";
  }
}

size_t Node::Size() const {
  if (kind_ == Kind::kSequence) return items_.size();
  if (kind_ == Kind::kMapping) return entries_.size();
  return 0;
}

std::span<const Node> Node::Items() const {
  if (kind_ != Kind::kSequence) return {};
  return items_;
}

std::span<Node> Node::Items() {
  if (kind_ != Kind::kSequence) return {};
  return items_;
}

std::span<const MapEntry> Node::Entries() const {
  if (kind_ != Kind::kMapping) return {};
  return entries_;
}

std::span<MapEntry> Node::Entries() {
  if (kind_ != Kind::kMapping) return {};
  return entries_;
}

Node& Node::Append(Node v) {
  // Any other kind, including a scalar, is replaced by an empty sequence, and its content is lost.
  if (kind_ != Kind::kSequence) *this = Sequence();
  items_.push_back(std::move(v));
  return items_.back();
}

Node& Node::InsertItem(size_t pos, Node v) {
  if (kind_ != Kind::kSequence) *this = Sequence();
  // A position past the end appends.
  pos = std::min(pos, items_.size());
  return *items_.insert(items_.begin() + static_cast<ptrdiff_t>(pos), std::move(v));
}

void Node::EraseItem(size_t pos) {
  // A non-sequence node or an out-of-range position is ignored.
  if (kind_ != Kind::kSequence || pos >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<ptrdiff_t>(pos));
}

const Node* Node::Find(std::string_view key) const {
  if (kind_ != Kind::kMapping) return nullptr;
  // A linear scan: with duplicate keys the first entry wins, as it does in Set and Erase.
  for (const MapEntry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  // Delegates to the const overload; the cast gives back the non-const access the caller already
  // had.
  return const_cast<Node*>(static_cast<const Node*>(this)->Find(key));
}

Node& Node::Set(std::string key, Node value) {
  if (kind_ != Kind::kMapping) *this = Mapping();
  for (MapEntry& e : entries_) {
    if (e.key == key) {
      // Replacing a value keeps the key's position, while a new key goes to the end, so entries
      // keep insertion order.
      e.value = std::move(value);
      return e.value;
    }
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
  return entries_.back().value;
}

bool Node::Erase(std::string_view key) {
  if (kind_ != Kind::kMapping) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Removes only the first match and shifts the later entries down, keeping their order.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Node::operator==(const Node& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      // Null nodes are equal whatever their text and tag, and style and line are never compared.
      return true;
    case Kind::kScalar:
      return type_ == other.type_ && text_ == other.text_ && Tag() == other.Tag();
    case Kind::kSequence:
      if (Tag() != other.Tag() || items_.size() != other.items_.size()) return false;
      for (size_t i = 0; i < items_.size(); ++i) {
        if (!(items_[i] == other.items_[i])) return false;
      }
      return true;
    case Kind::kMapping:
      if (Tag() != other.Tag() || entries_.size() != other.entries_.size()) return false;
      // Mappings compare entry by entry, so the same pairs in a different order are unequal.
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key != other.entries_[i].key ||
            !(entries_[i].value == other.entries_[i].value)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace ost::yaml
