// libFuzzer target: a hostile profile document through everything that reads
// one: the YAML tree (and its writer, read back), both profile checks and the
// server listing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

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
  (void)lite::parseLiteServers("fuzz", doc, {{"PROXY", "a"}});
  return 0;
}
