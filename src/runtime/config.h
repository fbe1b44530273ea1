// The runtime configuration: the one document the core loads,
// <dataDir>/runtime/config.yaml, built from the selected profile's working copy
// and the user's settings (network, TUN, DNS, rule layers, injected proxies
// and groups, ports and the API secret).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yaml/yaml.h"
#include "profiles/profile_store.h"
#include "runtime/ports.h"
#include "runtime/rule_layers.h"

namespace ost::runtime {

// Keys of a profile that would open the core's API beside the controller the
// builder sets up: the Unix-socket and pipe controllers need no secret, and
// the TLS one serves the API on an address of the profile's choosing. They
// are removed from every runtime document.
inline constexpr std::string_view kForeignControllerKeys[] = {
    "external-controller-unix", "external-controller-pipe", "external-controller-tls"};

// Reads `path` (at most the size of a profile) and decodes it as a YAML
// mapping; an empty document gives a null node. Errors: the read's, the
// reader's, or yaml.v3's text for another top-level kind.
Result<yaml::Node> ReadYamlRoot(platform::Env& env, const std::string& path);

// Key order of the written document: every mapping's keys sorted the way Go's
// YAML encoder sorts a map's keys (letters by code point, runs of digits by
// their value, and so on).
bool YamlKeyLess(std::string_view a, std::string_view b);

// Sorts the keys of every mapping in the tree, at every depth.
void SortMappingKeys(yaml::Node& node);

class RuntimeConfigBuilder {
 public:
  struct Options {
    // Told the controller address after every successful build, so the API
    // client follows the core (may be empty).
    std::function<void(const std::string&)> UpdateAPIBaseURL;
  };

  // `store` gives the profiles, their paths and the rule storage lock; `ports`
  // the process's ports and secret. All three outlive the builder.
  RuntimeConfigBuilder(platform::Env& env, profiles::ProfileStore& store, RuntimePorts& ports,
                       Options opts = {});

  // Builds the runtime document and writes it atomically (0644) to the
  // runtime file. `id` empty or "config.yaml" rebuilds from the runtime file
  // itself; `mode` empty keeps the profile's; `logLevel` empty means "info".
  // On any failure nothing is written and the previous file stays. Serialised
  // by the configuration lock; takes the rule storage lock while the profile
  // files are read.
  Status BuildRuntimeConfig(std::string_view id, std::string_view mode, std::string_view logLevel,
                            bool tunEnabled);

  // The document BuildRuntimeConfig would write, with `secretText` in place of
  // the secret. Nothing is written anywhere by the builder: a damaged working
  // copy is read from its origin but not repaired. (Setting loads write their
  // files back; pass an Env that refuses writes to keep the directory as is.)
  Result<std::string> RenderRuntimeConfig(std::string_view id, std::string_view mode,
                                          std::string_view logLevel, bool tunEnabled,
                                          std::string_view secretText);

  // The decoded working copy of profile `id`. When the working file does not
  // exist, or was read and is not a mapping (an empty file included), the
  // origin copy takes its place: the damaged file is kept as
  // "<working>.corrupt.bak" first, then the origin's bytes are written over
  // it. Any other read error of the working file is returned as it is.
  // Errors: the path's; "рабочая конфигурация повреждена, и восстановить её из
  // origin не удалось: working=%v origin=%v"; "не удалось восстановить working
  // из origin: %w". Call under the rule storage lock.
  Result<yaml::Node> ReadWorkingRootWithRecovery(std::string_view id) {
    return readWorkingRoot(id, true);
  }

  // The local proxy port: the chosen mixed port, else the `mixedPort`
  // setting, else the `port` setting, else 7890.
  int GetProxyPort();

  RuleLayers& layers() { return layers_; }

 private:
  Result<yaml::Node> readWorkingRoot(std::string_view id, bool repair);
  struct Built {
    std::string text;        // the document
    std::string controller;  // the controller address written into it
  };
  // The whole build, with `secretOverride` as the secret when given.
  Result<Built> build(std::string_view id, std::string_view mode, std::string_view logLevel,
                      bool tunEnabled, bool repair, const std::string* secretOverride);

  platform::Env& env_;
  profiles::ProfileStore& store_;
  RuntimePorts& ports_;
  Options opts_;
  RuleLayers layers_;
  std::mutex configMu_;  // serialises builds; taken before the rule storage lock
};

}  // namespace ost::runtime
