// The proxy groups and nodes of a profile as the native front end shows them,
// read straight from the profile document, with the node last chosen in each
// group marked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The listing's encoding would exceed the size the caller can send.
inline constexpr ErrorKind kErrListingTooLarge{"server listing too large"};

// Reads `rules`, `proxies` and `proxy-groups` of the document. On a decoding
// error (not YAML, or a key of another shape, such as a group whose `proxies`
// is a map) answers the error; the result then holds only the profile ID.
// Scalars count by their text as written (`name: 1.0` is "1.0"). Plain
// documents are read from the parser's events (servers_scan.h); the others
// through the YAML tree, with the same result.
Result<LiteServers> parseLiteServers(std::string_view profileID, std::string_view document,
                                     const std::map<std::string, std::string>& choices);

// parseLiteServers always through the whole YAML tree: the reference the event
// scan is held to.
Result<LiteServers> parseLiteServersTree(std::string_view profileID, std::string_view document,
                                         const std::map<std::string, std::string>& choices);

// The target of a rule that catches all traffic ("MATCH,PROXY" and " match , PROXY "
// give "PROXY"); nullopt for every other rule.
std::optional<std::string> matchRuleTarget(std::string_view rule);

// The JSON text of `s` with `choices` applied, byte for byte what json::Dump
// gives for it (the `selected` values already in `s` are ignored).
std::string encodeLiteServers(const LiteServers& s,
                              const std::map<std::string, std::string>& choices);

// Marks in each group the member that matches the stored choice for the
// group's name, else the first member; a group without members gets "".
void applyChoices(LiteServers& s, const std::map<std::string, std::string>& choices);

// The parsed view of the last profile document read, keyed by the profile ID
// and the document's whole text, so that any change of the file is seen, and
// the encoded listing made from it with the choices it was made for. A
// repeated listing of an unchanged profile and unchanged choices then skips
// both the YAML parse and the encoding. Thread-safe (one internal lock, not
// held while parsing or encoding).
class LiteServersCache {
 public:
  using Encoded = std::shared_ptr<const std::string>;

  // The view without choices applied, parsing `document` unless it is the cached one.
  Result<LiteServers> Get(const std::string& profileID, std::string document);

  // encodeLiteServers of the view with `choices`. Fails with kErrListingTooLarge
  // when the encoding is longer than `limit` bytes (found out before the whole
  // document is read when the scan can tell), or with the decoding error.
  Result<Encoded> GetEncoded(const std::string& profileID, std::string document,
                             const std::map<std::string, std::string>& choices, size_t limit);

 private:
  // Makes (profileID, document) the cached key; drops what belonged to another.
  void resetLocked(const std::string& profileID, std::string&& document);

  std::mutex mu_;
  std::string profileID_;
  std::string document_;
  std::shared_ptr<const LiteServers> parsed_;
  // Without a parsed view: the encoding of this document is known to be at
  // least this long (0 when unknown).
  size_t encodedAtLeast_ = 0;
  Encoded encoded_;
  std::map<std::string, std::string> encodedChoices_;
};

// The servers of a profile in the index: kErrNoActiveConfig for an empty or
// unknown ID, the read error of the profile file, or the decoding error.
// `cache` may be null.
Result<LiteServers> LiteProfileServers(appcore::Controller& c, const std::string& profileID,
                                       LiteServersCache* cache = nullptr);

// LiteProfileServers as its JSON text (encodeLiteServers), through `cache`;
// fails with kErrListingTooLarge when the text would be longer than `limit`.
Result<LiteServersCache::Encoded> LiteProfileServersJSON(appcore::Controller& c,
                                                         const std::string& profileID,
                                                         LiteServersCache& cache, size_t limit);

}  // namespace ost::lite
