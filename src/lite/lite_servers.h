// The proxy groups and nodes of a profile as the native front end shows them,
// read straight from the profile document, with the node last chosen in each
// group marked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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

// Marks in each group the member that matches the stored choice for the
// group's name, else the first member; a group without members gets "".
void applyChoices(LiteServers& s, const std::map<std::string, std::string>& choices);

// The parsed view of the last profile document read, keyed by the profile ID
// and the document's whole text, so that any change of the file is seen. A
// repeated listing of an unchanged profile then skips the YAML parse.
class LiteServersCache {
 public:
  // The view without choices applied, parsing `document` unless it is the cached one.
  Result<LiteServers> Get(const std::string& profileID, std::string document);

 private:
  std::mutex mu_;
  std::string profileID_;
  std::string document_;
  std::shared_ptr<const LiteServers> parsed_;
};

// The servers of a profile in the index: kErrNoActiveConfig for an empty or
// unknown ID, the read error of the profile file, or the decoding error.
// `cache` may be null.
Result<LiteServers> LiteProfileServers(appcore::Controller& c, const std::string& profileID,
                                       LiteServersCache* cache = nullptr);

}  // namespace ost::lite
