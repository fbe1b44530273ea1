/*
 * Exposes profile and server operations to the native backend by delegating to the controller. The
 * operations that add, refresh, delete or select profiles, and the server listings, run under mu_,
 * which also serialises use of serversCache_; Profiles and Snapshot read without it. SelectProfile
 * and SelectServer check the profile's server listing before asking the controller to change
 * anything. The to_json overloads fix the key order of the profile and snapshot objects.
 */
#include "lite/lite_service.h"

#include "base/strings.h"

namespace ost::lite {

void to_json(json::OrderedJson& j, const LiteProfile& p) {
  j = json::OrderedJson{{"id", p.id},           {"name", p.name},     {"type", p.type},
                        {"updated", p.updated}, {"upload", p.upload}, {"download", p.download},
                        {"total", p.total},     {"expire", p.expire}};
}

// Snapshot never sets tunAvailable, tunReason or requiredCoreVersion, so those keys carry the
// struct defaults.
void to_json(json::OrderedJson& j, const LiteSnapshot& s) {
  json::OrderedJson profiles = json::OrderedJson::array();
  for (const auto& p : s.profiles) profiles.push_back(p);
  j = json::OrderedJson::object();
  j["profiles"] = std::move(profiles);
  j["activeProfile"] = s.activeProfile;
  j["desired"] = s.desired;
  j["running"] = s.running;
  j["systemProxy"] = s.systemProxy;
  j["tunAvailable"] = s.tunAvailable;
  j["tunReason"] = s.tunReason;
  j["requiredCoreVersion"] = s.requiredCoreVersion;
}

std::vector<LiteProfile> LiteService::Profiles() {
  std::vector<LiteProfile> out;
  // One LiteProfile per index entry, in the order ListSubIndex gives.
  for (const auto& it : controller_.ListSubIndex()) {
    out.push_back(LiteProfile{it.ID, it.Name, it.Type, it.Updated, it.Upload, it.Download, it.Total,
                              it.Expire});
  }
  return out;
}

Status LiteService::AddURL(const Context& ctx, const std::string& name, const std::string& url,
                           bool convert) {
  std::lock_guard lock(mu_);
  return controller_.UpdateSub(ctx, name, url, convert);
}

Status LiteService::AddDNS(const Context& ctx, const std::string& domain, const std::string& name) {
  std::lock_guard lock(mu_);
  // The value AddSubscriptionViaDNS returns is dropped; only its error or success is passed on.
  auto r = controller_.AddSubscriptionViaDNS(ctx, domain, name);
  if (!r) return r.error();
  return {};
}

Result<std::string> LiteService::AddLocal(const std::string& path, const std::string& name) {
  std::lock_guard lock(mu_);
  return controller_.ImportLocalConfig(path, name);
}

Status LiteService::Refresh(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  return controller_.UpdateSingleSub(ctx, id);
}

Status LiteService::Delete(const Context& ctx, const std::string& id) {
  if (id == controller_.ReadBehavior().activeConfig) {
    // Stop locks mu_ itself, so it must run before this method takes the lock: std::mutex is not
    // recursive, and locking first would deadlock.
    if (auto st = Stop(ctx); !st) return st;
  }
  std::lock_guard lock(mu_);
  return controller_.DeleteConfig(id);
}

Status LiteService::SelectProfile(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  // The listing is decoded (and cached) first, so a profile whose document fails to decode is
  // never made active; the servers themselves are not used.
  if (auto servers = LiteProfileServers(controller_, id, &serversCache_); !servers) {
    return servers.error();
  }
  return controller_.SelectLocalConfig(ctx, id);
}

Result<LiteServers> LiteService::Servers() {
  std::lock_guard lock(mu_);
  return LiteProfileServers(controller_, controller_.ReadBehavior().activeConfig, &serversCache_);
}

Result<LiteServersCache::Encoded> LiteService::ServersJSON(size_t limit) {
  std::lock_guard lock(mu_);
  return LiteProfileServersJSON(controller_, controller_.ReadBehavior().activeConfig, serversCache_,
                                limit);
}

Status LiteService::SelectServer(const Context& ctx, const std::string& profileID,
                                 const std::string& group, const std::string& node) {
  std::lock_guard lock(mu_);
  const appcore::AppBehavior b = controller_.ReadBehavior();
  // The stored active profile is read under the lock, so a selection made for a profile that has
  // since been replaced is refused.
  if (profileID != b.activeConfig) return Error("profile_changed");
  auto servers = LiteProfileServers(controller_, profileID, &serversCache_);
  if (!servers) return servers.error();
  bool valid = false;
  for (const auto& g : servers->groups) {
    // Only a group with this exact name whose type compares equal to "select" counts, and the node
    // must be one of its listed members; provider names are not searched.
    if (g.name != group || !EqualFoldASCII(g.type, "select")) continue;
    for (const auto& m : g.members) valid = valid || m == node;
  }
  if (!valid) return Error("selection_not_in_profile");
  // A running core gets the live selection; otherwise the offline variant is used. Both pass the
  // stored active mode.
  if (controller_.IsUserRunning()) {
    return controller_.SelectProxyWithModeSync(ctx, profileID, b.activeMode, group, node);
  }
  return controller_.SelectOfflineProxyWithModeSync(profileID, b.activeMode, group, node);
}

LiteSnapshot LiteService::Snapshot() {
  const auto flags = controller_.ReadRunFlags();
  LiteSnapshot s;
  s.profiles = Profiles();
  const appcore::AppBehavior b = controller_.ReadBehavior();
  const appcore::DesiredState d = controller_.ReadDesired();
  s.activeProfile = b.activeConfig;
  s.desired = d.systemProxy;
  // Running requires both the user-core flag and a live core process.
  s.running = flags.userCoreRunning && controller_.CoreProcessRunning();
  s.systemProxy = flags.sysProxyActive;
  return s;
}

Status LiteService::Stop(const Context&) {
  std::lock_guard lock(mu_);
  // The Context is unused; the runtime is stopped with the fixed reason "native-stop".
  return controller_.StopRuntime("native-stop");
}

}  // namespace ost::lite
