// mihomo's weakly typed option decoder (common/structure/structure.go), as the
// core applies it to a proxy or group mapping read by yaml.v3: which key feeds
// which field, which YAML values each field type takes, and what it silently
// changes. Internal to the load check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml/yaml.h"
#include "check.h"

namespace ost::loadcheck {

// Go field types of the option structs.
enum class Type : uint8_t {
  kString,      // string
  kInt,         // int
  kUint,        // uint64, uint32
  kBool,        // bool
  kStrings,     // []string
  kBytes,       // []uint8
  kStringMap,   // map[string]string
  kStringsMap,  // map[string][]string
  kAnyMap,      // map[string]any
  kStruct,      // a nested option struct
  kStructList,  // a slice of option structs
};

struct Schema;

struct Field {
  std::string_view key;
  Type type;
  // A top-level field without omitempty: "key '%s' missing" when absent or null.
  bool required = false;
  const Schema* sub = nullptr;  // kStruct, kStructList
};

struct Schema {
  std::span<const Field> fields;
};

// Collects the findings of one place of the document.
class Sink {
 public:
  Sink(std::string where, std::vector<Finding>& out) : where_(std::move(where)), out_(&out) {}
  void Add(std::string message, std::string_view mirrors) const;
  const std::string& Where() const { return where_; }

 private:
  std::string where_;
  std::vector<Finding>* out_;
};

// The key lookup of Decoder.Decode and decodeStructFromMap: the exact key, else
// the first key that equals it regardless of case (with '_' read as '-' when
// `replacer`, as ParseProxy's DefaultKeyReplacer does). Null when absent.
const yaml::Node* Lookup(const yaml::Node& m, std::string_view key, bool replacer);

// Decodes mapping `m` into the struct described by `s` as Decoder.Decode does
// (`top`: required keys are checked; nested structs only take what is there) and
// reports every error the core gives, every value it changes on the way, and
// every key no field takes (the decoder drops it without a word).
void Decode(const yaml::Node& m, const Schema& s, bool top, bool replacer, std::string_view path,
            const Sink& sink);

// Values as the decoder gives them, for values that Decode accepted. Absent or
// null gives the zero value.
std::string Str(const yaml::Node* n);
int64_t Int(const yaml::Node* n);
bool Bool(const yaml::Node* n);
std::vector<std::string> Strs(const yaml::Node* n);

// Go's base64 decodings (strict: no line breaks, padding as the encoding says).
std::optional<std::string> Base64Std(std::string_view s);
std::optional<std::string> Base64RawURL(std::string_view s);
// Go's hex.DecodeString.
std::optional<std::string> Hex(std::string_view s);
// Go's strconv.ParseInt / ParseUint with base 0 (prefixes, underscores).
std::optional<int64_t> ParseGoInt(std::string_view s);
// Go's netip.ParsePrefix / netip.ParseAddr (no zone, canonical forms only).
bool ParsePrefix(std::string_view s);
bool ParseAddr(std::string_view s);

}  // namespace ost::loadcheck
