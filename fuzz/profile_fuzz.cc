// libFuzzer target: a hostile profile document through everything that reads
// one: the YAML tree (and its writer, read back), both profile checks and the
// server listing, whose event-stream reader must answer exactly as the listing
// through the whole tree does (the same listing or the same error).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/json/json.h"
#include "base/yaml/yaml.h"
#include "lite/lite_servers.h"
#include "profiles/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ost;
  const std::string doc(reinterpret_cast<const char*>(data), size);
  if (auto tree = yaml::Parse(doc)) {
    const std::string written = yaml::Write(*tree);
    auto again = yaml::Parse(written);
    if (!again || !(*again == *tree)) __builtin_trap();  // the writer must round-trip
  }
  (void)profiles::StrictVerifyClashConfig(doc);
  (void)profiles::ValidateClashReferencesBytes(doc);
  const std::map<std::string, std::string> choices = {{"PROXY", "a"}};
  auto fast = lite::parseLiteServers("fuzz", doc, choices);
  auto tree = lite::parseLiteServersTree("fuzz", doc, choices);
  if (fast.has_value() != tree.has_value()) __builtin_trap();
  if (fast) {
    if (json::Dump(json::OrderedJson(*fast)) != json::Dump(json::OrderedJson(*tree))) {
      __builtin_trap();
    }
  } else if (fast.error().Text() != tree.error().Text()) {
    __builtin_trap();
  }
  return 0;
}
