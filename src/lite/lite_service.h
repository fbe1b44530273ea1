// The narrow façade the native backend calls: profiles, servers, the snapshot
// and stopping the runtime. It keeps no state beyond its lock and the listing
// cache; every operation calls the controller's operations, and reads copies of
// the stored state through it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "appcore/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "lite/lite_servers.h"

namespace ost::lite {

struct LiteProfile {
  std::string id;
  std::string name;
  std::string type;
  int64_t updated = 0;
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
};

struct LiteSnapshot {
  std::vector<LiteProfile> profiles;
  std::string activeProfile;
  bool desired = false;
  bool running = false;
  bool systemProxy = false;
  bool tunAvailable = false;
  std::string tunReason = "helper_security_not_ready";
  std::string requiredCoreVersion = "v1.19.31";
};

void to_json(json::OrderedJson& j, const LiteProfile& p);
void to_json(json::OrderedJson& j, const LiteSnapshot& s);

class LiteService {
 public:
  // `controller` is not owned and must outlive the service.
  explicit LiteService(appcore::Controller& controller) : controller_(controller) {}

  // The index in its order; no service lock.
  std::vector<LiteProfile> Profiles();
  Status AddURL(const Context& ctx, const std::string& name, const std::string& url, bool convert);
  Status AddDNS(const Context& ctx, const std::string& domain, const std::string& name);
  Result<std::string> AddLocal(const std::string& path, const std::string& name);
  Status Refresh(const Context& ctx, const std::string& id);
  // Deleting the active profile stops the runtime first; when that fails
  // nothing is deleted.
  Status Delete(const Context& ctx, const std::string& id);
  // Checks that the profile reads as a server list before making it active.
  Status SelectProfile(const Context& ctx, const std::string& id);
  // The servers of the active profile (kErrNoActiveConfig without one).
  Result<LiteServers> Servers();
  // Servers as its JSON text (encodeLiteServers); kErrListingTooLarge when the
  // text would be longer than `limit` bytes. A repeated call for an unchanged
  // profile file and unchanged choices answers the text made before.
  Result<LiteServersCache::Encoded> ServersJSON(size_t limit);
  // Errors: "profile_changed" when `profileID` is not the active profile,
  // "selection_not_in_profile" unless the group is of type select and lists
  // the node, the recording's or live selection's error.
  Status SelectServer(const Context& ctx, const std::string& profileID, const std::string& group,
                      const std::string& node);
  // No service lock.
  LiteSnapshot Snapshot();
  // Saves the desired state with its switches off and shuts the runtime down
  // (always, even when the save failed); answers the save's error.
  Status Stop(const Context& ctx);

 private:
  appcore::Controller& controller_;
  std::mutex mu_;
  LiteServersCache serversCache_;
};

}  // namespace ost::lite
