// A reader of the server listing straight from libyaml's events, without
// building the document's tree: only `rules`, `proxies` and `proxy-groups` are
// followed, everything else is read past. It covers the plain shape of a
// profile; whatever it does not follow (anchors, aliases, merge keys, tags
// other than on values it reads past,
// duplicate keys, nesting past the tree reader's bound, a value of another
// shape, a syntax error) makes it give up, and the caller decodes the
// document through the tree instead, which gives the answer or the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lite/lite_servers.h"

namespace ost::lite {

enum class ScanOutcome : uint8_t {
  kListed,      // `servers` holds what the tree decoding gives
  kUnsure,      // the document needs the tree decoding
  kOverBudget,  // the encoded listing is certain to be larger than the budget
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::kUnsure;
  // kListed only: the listing without choices applied (every `selected` empty).
  LiteServers servers;
  // A lower bound of the size of the listing's JSON encoding, counting every
  // `selected` as empty; for kOverBudget, the bound when the scan stopped.
  size_t encodedAtLeast = 0;
};

// Scans `document`. With a `budget`, stops with kOverBudget as soon as the
// listing read so far would encode to more than `budget` bytes: whatever the
// rest of the document holds, the whole listing (or the decoding error) is
// then no smaller. Never throws.
ScanResult scanLiteServers(std::string_view profileID, std::string_view document,
                           size_t budget = std::numeric_limits<size_t>::max());

}  // namespace ost::lite
