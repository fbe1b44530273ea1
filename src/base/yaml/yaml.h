// An ordered YAML tree for profile and runtime configuration documents.
//
// A Node is null, a scalar, a sequence or a mapping with insertion-ordered string
// keys. Scalars keep their text as written (after unescaping), their style and
// an explicit tag, so a document read and written again keeps `007`, `1.0` and
// quoted strings as they were. Typed accessors resolve plain scalars the way the
// core's reader (Go's yaml.v3) does: `true` is a bool, `0x1F` an int, `1e3` a
// float, `~` null, everything else a string.
//
// Parse reads the first document of a stream with libyaml, iteratively, with a
// bound on nesting and on the nodes and bytes that aliases expand to; it never throws and
// never crashes on any input. Write puts a tree back out in block style.
//
// Trees returned by Parse are at most ParseOptions::maxDepth deep; trees built by
// code are assumed to be shallow (a handful of levels). Clone, operator== and
// Write recurse once per level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ost::yaml {

// Every Parse error carries one of these identities; its text reads like
// yaml.v3's ("yaml: line 3: mapping values are not allowed in this context").
inline constexpr ErrorKind kErrSyntax{"invalid YAML"};
inline constexpr ErrorKind kErrTooDeep{"YAML nesting too deep"};
inline constexpr ErrorKind kErrTooLarge{"YAML aliases expand too much"};
inline constexpr ErrorKind kErrDuplicateKey{"YAML mapping key already defined"};
// Typed accessors (AsInt, AsBool, AsDouble) fail with this identity.
inline constexpr ErrorKind kErrType{"YAML value has another type"};

enum class Kind : uint8_t { kNull, kScalar, kSequence, kMapping };

// How a scalar was written. kAny lets the writer choose (scalars built by code).
enum class Style : uint8_t { kAny, kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// What a scalar means. Plain scalars resolve like yaml.v3; quoted and block
// scalars are strings unless an explicit tag says otherwise. Timestamps are
// strings (yaml.v3 gives them as strings to untyped values too).
enum class ScalarType : uint8_t { kNull, kBool, kInt, kFloat, kString };

struct MapEntry;

namespace internal {
// What Text() gives for sequences and mappings, which keep no text.
extern const std::string kNoText;
}  // namespace internal

class Node {
 public:
  // A null node.
  Node() noexcept : text_() {}
  Node(Node&&) noexcept;
  Node& operator=(Node&&) noexcept;
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  static Node Null() { return Node(); }
  // A string; the writer quotes it when a reader would take it for something else.
  static Node String(std::string text);
  static Node Int(int64_t v);
  static Node Bool(bool v);
  // Written as Go's shortest form with ".0" kept for whole numbers; .inf, -.inf, .nan.
  static Node Float(double v);
  static Node Sequence();
  static Node Mapping();
  // A scalar as a document would hold it: `text` with `style`, optional explicit
  // `tag` (full form "tag:yaml.org,2002:int" or a local "!name"). Plain text is
  // resolved (a plain "" or "~" gives a null node). Fails with kErrType when the
  // tag names a standard type the text is not (!!int "abc").
  static Result<Node> Scalar(std::string text, Style style = Style::kPlain, std::string tag = {});

  // A deep copy.
  Node Clone() const;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsMapping() const { return kind_ == Kind::kMapping; }

  // Scalars and nulls. Text() is the value as written (empty for collections and
  // for a null built by code); Type() is kNull for nulls and collections.
  const std::string& Text() const { return hasText() ? text_ : internal::kNoText; }
  ScalarType Type() const { return type_; }
  Style style() const { return style_; }
  void SetStyle(Style s) { style_ = s; }
  // The explicit tag in full form, or empty.
  std::string_view Tag() const { return tag_ ? std::string_view(*tag_) : std::string_view(); }
  // The 1-based line where a parsed node starts; 0 for nodes built by code.
  int Line() const { return static_cast<int>(line_); }

  // True iff this is a scalar that resolves to a string.
  bool IsString() const { return kind_ == Kind::kScalar && type_ == ScalarType::kString; }
  // The text iff IsString().
  std::optional<std::string_view> AsString() const;
  // The text as written of any non-null scalar (`1.0` gives "1.0", `007` "007").
  std::optional<std::string_view> AsText() const;
  // Integers in the forms yaml.v3 accepts (decimal, 0x, 0o, 0b, 0777 octal,
  // underscores, sign) and whole floats within range. Errors: kErrType.
  Result<int64_t> AsInt() const;
  // true/false; also y/yes/on/n/no/off in their three spellings, as yaml.v3
  // accepts them for a bool field. Errors: kErrType.
  Result<bool> AsBool() const;
  // Ints, floats, .inf, .nan. Errors: kErrType.
  Result<double> AsDouble() const;
  // Go's %T of the value yaml.v3 would decode into an untyped field
  // ("map[string]interface {}", "[]interface {}", "string", "int", "float64",
  // "bool", "<nil>").
  std::string_view GoTypeName() const;

  // Sequences and mappings: the number of items or entries (0 for scalars).
  size_t Size() const;

  // Sequences: the items, empty for other kinds; they may be changed in place.
  // Append turns a null node into a sequence; on any other kind it replaces the
  // content with a one-item sequence. InsertItem puts `v` before `pos` (at the
  // end when `pos` is past it); EraseItem ignores a `pos` out of range.
  std::span<const Node> Items() const;
  std::span<Node> Items();
  Node& Append(Node v);
  Node& InsertItem(size_t pos, Node v);
  void EraseItem(size_t pos);

  // Mappings, in insertion order. Lookups are linear in the number of keys.
  // Set replaces the value of an existing key in place (its position is kept) or
  // appends a new entry; it turns a null node into a mapping and replaces the
  // content of any other kind. Entries() is empty for other kinds; callers that
  // change keys through it must keep them unique.
  std::span<const MapEntry> Entries() const;
  std::span<MapEntry> Entries();
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  Node& Set(std::string key, Node value);
  // Returns true iff the key was there.
  bool Erase(std::string_view key);

  // Structural equality: kinds, keys in order, scalar types, texts and tags;
  // styles and lines are ignored, and all nulls are equal.
  bool operator==(const Node& other) const;

 private:
  friend class Builder;

  // Nulls and scalars keep text; sequences and mappings keep children.
  bool hasText() const { return kind_ == Kind::kNull || kind_ == Kind::kScalar; }
  // Ends the lifetime of the union member that kind_ selects.
  void destroyContent() noexcept;
  // Starts the lifetime of the union member for `k` (empty) and sets kind_; the
  // previous member must have been destroyed.
  void initContent(Kind k) noexcept;

  // A node is small (48 bytes) because a large profile holds millions of them:
  // its text or its children share one place, chosen by kind_.
  union {
    std::string text_;               // kNull, kScalar
    std::vector<Node> items_;        // kSequence
    std::vector<MapEntry> entries_;  // kMapping
  };
  std::unique_ptr<std::string> tag_;
  uint32_t line_ = 0;
  Kind kind_ = Kind::kNull;
  Style style_ = Style::kAny;
  ScalarType type_ = ScalarType::kNull;
};

struct MapEntry {
  std::string key;
  Node value;
};

struct ParseOptions {
  // Collections nested deeper than this are an error as soon as they open.
  int maxDepth = 256;
  // Bounds on what copying anchored content (at the anchor and at every alias)
  // creates, so that an alias bomb is an error instead of exhausting memory: the
  // number of nodes, and the bytes of scalar and key text. maxAliasBytes 0 means
  // 16 times the input's size, at least 1 MiB and at most 256 MiB.
  size_t maxAliasNodes = 1'000'000;
  size_t maxAliasBytes = 0;
};

// Reads the first document of `text` (UTF-8, or UTF-16 with a byte-order mark).
// Later documents of a multi-document stream are neither read nor checked, as
// yaml.v3's Unmarshal does. An empty stream gives a null node. Merge keys (`<<`
// with a mapping or a sequence of mappings) are resolved: keys written in the
// mapping win over merged ones, earlier merged mappings over later ones, and the
// merged keys take the place of the `<<` entry. Aliases are expanded into copies;
// anchors and comments are not kept. A key is its scalar's text (`1.0: x` has the
// key "1.0"); two keys with the same text in one mapping are an error.
// Errors, each with the 1-based line of the problem: kErrSyntax (libyaml's
// message, unknown anchors, non-scalar keys, bad merges, invalid UTF-8 and control
// characters), kErrDuplicateKey, kErrTooDeep, kErrTooLarge (also when memory runs
// out), kErrType (an explicit tag the text does not fit).
Result<Node> Parse(std::string_view text, const ParseOptions& opts = {});

// Writes `root` as one block-style document ending in a newline: two-space
// indentation, sequences under a key indented by two (`key:\n  - a`), a mapping
// in a sequence starting on the dash's line, key order kept. Strings that a
// reader would take for something else are quoted; scalars keep their style
// where that is safe (folded ones are written as literal blocks, with the same
// value); non-ASCII text stays UTF-8; non-printable characters are escaped in
// double quotes; bytes that are not UTF-8 are written as U+FFFD.
std::string Write(const Node& root);

}  // namespace ost::yaml
