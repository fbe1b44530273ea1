// The proxy groups and nodes of a profile as the native front end shows them,
// read straight from the profile document, with the node last chosen in each
// group marked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/controller.h"
#include "base/error.h"
#include "base/json/json.h"

namespace ost::lite {

struct LiteGroup {
  std::string name;
  std::string type;
  std::vector<std::string> members;
  std::vector<std::string> providers;
  std::string selected;
};

struct LiteNode {
  std::string name;
  std::string type;
};

struct LiteServers {
  std::string profileId;
  std::string selector;
  std::vector<LiteGroup> groups;
  std::vector<LiteNode> nodes;
};

void to_json(json::OrderedJson& j, const LiteGroup& g);
void to_json(json::OrderedJson& j, const LiteNode& n);
void to_json(json::OrderedJson& j, const LiteServers& s);

// Reads `rules`, `proxies` and `proxy-groups` of the document. On a decoding
// error (not YAML, or a key of another shape, such as a group whose `proxies`
// is a map) answers the error; the result then holds only the profile ID.
// Scalars count by their text as written (`name: 1.0` is "1.0").
Result<LiteServers> parseLiteServers(std::string_view profileID, std::string_view document,
                                     const std::map<std::string, std::string>& choices);

// The servers of a profile in the index: kErrNoActiveConfig for an empty or
// unknown ID, the read error of the profile file, or the decoding error.
Result<LiteServers> LiteProfileServers(appcore::Controller& c, const std::string& profileID);

}  // namespace ost::lite
