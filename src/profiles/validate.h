// The two checks a document passes before it may become a profile or be handed
// to the core. Both only read the document; the first problem found is the
// error, with the message the user sees.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/yaml/yaml.h"

namespace ost::profiles {

// A quick structural test that rejects web pages, error texts and other
// non-configurations: a non-empty mapping with proxies, groups or providers,
// whose first proxy and first group have the required keys.
Status StrictVerifyClashConfig(std::string_view bytes);

// Decodes the document ("ошибка формата YAML: %v" when it is not a mapping)
// and runs ValidateClashReferences.
Status ValidateClashReferencesBytes(std::string_view bytes);

// Every provider a group uses, every member a group lists and every target a
// rule names must exist. Names compare exactly; scalars count by their text as
// written.
Status ValidateClashReferences(const yaml::Node& root);

// Decodes a document whose top level must be a mapping (or empty, giving a
// null node). Errors: the reader's, or yaml.v3's unmarshal text for another
// top-level kind.
Result<yaml::Node> DecodeMapping(std::string_view bytes);

}  // namespace ost::profiles
