// The complete mihomo configuration document around the converted proxies:
// fixed settings, a DNS section, the proxies, the proxy groups (the converter's
// groups, a selector and an automatic url-test group) and a short rule list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::mihomo {

// A proxy group produced by the converter.
struct Group {
  std::string Name;                  // unique among all proxy and group names
  std::string Type;                  // url-test, load-balance, fallback or select
  std::vector<std::string> Members;  // proxy or group names, in order
  std::string Strategy;              // load-balance strategy; empty for other types
  std::string Note;                  // comment written above the group
};

inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

struct DocumentOptions {
  bool ProxiesOnly = false;
  int64_t MixedPort = 7890;
  bool AllowLAN = false;
  std::string LogLevel = "info";
  std::string ExternalController = "127.0.0.1:9090";
  std::string SelectGroup = "PROXY";
  std::string AutoGroup = "AUTO";
  std::string TestURL = std::string(kDefaultTestURL);
  int64_t TestInterval = 300;
};

inline DocumentOptions DefaultDocumentOptions() { return DocumentOptions{}; }

// Builds the document. `selectable` are the names the selector and the automatic
// group offer (convert::Result::Selectable). Cannot fail.
yamlx::Map Build(std::vector<yamlx::Map> proxies, const std::vector<Group>& groups,
                 const std::vector<std::string>& selectable, const DocumentOptions& opts);

// Renders `doc`; each header line becomes "# line", followed by one empty line.
// Returns the writer's error unchanged, with no partial text.
Result<std::string> Render(const yamlx::Map& doc, const std::vector<std::string>& headerLines);

}  // namespace ost::xrayconv::mihomo
