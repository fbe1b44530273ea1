// Scalar resolution shared by the reader, the writer and the typed accessors.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/yaml/yaml.h"

namespace ost::yaml::internal {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The value of a plain scalar resolved the way yaml.v3 does it.
struct Resolved {
  ScalarType type = ScalarType::kString;
  bool merge = false;       // the merge key `<<`
  bool isUnsigned = false;  // an int above INT64_MAX (then `u` holds it)
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
};

Resolved ResolvePlain(std::string_view s);

// True iff a plain `s` would be read as something other than the string `s` by
// yaml.v3 or by a YAML 1.1 reader (y/yes/on, base-60 numbers, timestamps, `=`).
bool MisreadAsPlain(std::string_view s);

}  // namespace ost::yaml::internal
