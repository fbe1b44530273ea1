// An insertion-ordered YAML mapping and a writer made for the converter's output:
// keys come out in the order they were first set, block style, two-space
// indentation, and a scalar is quoted only where a YAML reader (mihomo's in
// particular) would otherwise read something else than the text that went in.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ost::xrayconv::yamlx {

class Value;

// A value-semantic owning pointer, so that the recursive kinds can be copied.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// A block mapping whose keys keep the order in which they were first set. Lookups
// are linear: maps hold a few dozen keys at most.
class Map {
 public:
  Map() = default;

  // Replaces the value of an existing key in place, or appends the key at the end.
  void Set(std::string_view key, Value v);
  // The value of `key`, or null when the key is absent.
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  size_t Len() const { return keys_.size(); }
  // Makes room for `n` keys, so that setting them does not regrow the map.
  // (Defined below Value: a vector of a still-incomplete type cannot reserve.)
  void Reserve(size_t n);

  // Conditional setters: text only when not empty (no trimming), an integer only
  // when not 0, true only when `flag` is true (false is never written by it).
  void SetStr(std::string_view key, std::string_view v);
  void SetInt(std::string_view key, int64_t v);
  void SetBoolTrue(std::string_view key, bool flag);

  const std::vector<std::string>& Keys() const { return keys_; }
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

// A block sequence.
struct Seq {
  std::vector<Value> items;
};

// A flow sequence of scalars, written on one line: [a, b].
struct FlowSeq {
  std::vector<Value> items;
};

// Text written verbatim, never quoted.
struct Raw {
  std::string text;
};

// An item of a Seq with comment lines written above it.
struct Commented {
  std::string Comment;
  Box<Value> Inner;
};

class Value {
 public:
  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Raw r) : v_(std::move(r)) {}                 // NOLINT
  Value(Map m) : v_(std::move(m)) {}                 // NOLINT
  Value(Seq s) : v_(std::move(s)) {}                 // NOLINT
  Value(FlowSeq s) : v_(std::move(s)) {}             // NOLINT
  Value(Commented c) : v_(std::move(c)) {}           // NOLINT

  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Raw,
                               Map, Seq, FlowSeq, Commented>;
  const Variant& var() const { return v_; }
  Variant& var() { return v_; }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The held value of kind T, or null when the value has another kind.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&v_);
  }

  // The name of the value's kind, as %T prints it in the writer's errors.
  std::string_view KindName() const;

 private:
  Variant v_;
};

inline void Map::Reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}

// Commented value helper: a Seq item with `comment` above it.
inline Commented WithComment(std::string comment, Value v) {
  return Commented{std::move(comment), Box<Value>(std::move(v))};
}

// Writes `v` as a YAML document. Fails only for a value the writer does not
// support: a mapping or sequence inside a FlowSeq ("yamlx: FlowSeq only supports
// scalar items, got %T") or a Commented value outside a Seq ("yamlx: unsupported
// scalar type %T"); no partial text is returned then.
Result<std::string> EncodeToString(const Value& v);
Result<std::string> EncodeToString(const Map& m);

// The scalar text of `s` as the writer emits it (plain, single- or double-quoted);
// `inFlow` applies the extra rules of flow-sequence items.
std::string QuoteScalar(std::string_view s, bool inFlow = false);
// The same text appended to `out`.
void AppendScalar(std::string& out, std::string_view s, bool inFlow = false);

}  // namespace ost::xrayconv::yamlx
