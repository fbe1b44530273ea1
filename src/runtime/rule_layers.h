// The layers put over a profile's own rules when the runtime configuration is
// built: the user's overlay of added and deleted rules (per profile), routing
// by application (per profile) and routing of well-known services by geosite
// category (one setting for all profiles).
//
// The files are written under the profile store's rule storage lock; reads
// during a build happen under it too (the builder takes it).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yaml/yaml.h"
#include "profiles/profile_store.h"

namespace ost::runtime {

// Subscriptions/<id>_overlay.json.
struct RuleOverlay {
  std::vector<std::string> Add;     // put in front of the profile's rules, as stored
  std::vector<std::string> Delete;  // profile rules to drop, compared after NormalizeRule
};

// Subscriptions/<id>_apps.json.
struct AppRouting {
  std::string Mode = "off";       // "off", "blacklist" or "whitelist"
  std::vector<std::string> Apps;  // executable names, lower case
};

// Setting `route_services`.
struct RouteConfig {
  bool Enabled = false;
  std::map<std::string, std::string> Services;  // catalog key to "direct", "reject" or "proxy"
};

void to_json(json::OrderedJson& j, const RouteConfig& v);
void from_json(const json::OrderedJson& j, RouteConfig& v);

// One well-known service; label, icon and category are for the user interface.
struct ServiceDef {
  std::string_view Key;
  std::string_view Label;
  std::string_view Icon;
  std::string_view Geosite;
  std::string_view Category;
};

extern const std::array<ServiceDef, 15> ServiceCatalog;

// Each part between commas trimmed, the first in upper case.
std::string NormalizeRule(std::string_view rule);

// All `add` rules as stored, then the base rules whose normalised form is not
// that of a `delete` rule.
std::vector<std::string> ApplyRuleOverlay(const std::vector<std::string>& base,
                                          const std::vector<std::string>& add,
                                          const std::vector<std::string>& del);

// The string elements of the tree's `rules` list, in order.
std::vector<std::string> ExtractRulesFromRootPublic(const yaml::Node& root);

// `off` unless exactly `blacklist` or `whitelist`; applications trimmed,
// lower-cased, without empty ones and repeats (the first one stays).
AppRouting NormalizeAppRouting(AppRouting r);

// The applications that can be written into a rule line: a name holding a
// comma or a line break would break the line (or add a rule of its own).
std::vector<std::string> RoutableApps(const std::vector<std::string>& apps);

// True iff the routing sends traffic by application (blacklist or whitelist
// with at least one routable application); the core must then run in `rule` mode.
bool AppRoutingActive(const AppRouting& r);

// The rule list with the routing applied: blacklist puts one
// "PROCESS-NAME,<app>,DIRECT" per application in front; whitelist replaces the
// rules by one "PROCESS-NAME,<app>,<first group>" per application and
// "MATCH,DIRECT". Applications that RoutableApps drops are skipped with a
// warning in the application log.
std::vector<std::string> applyAppRouting(const yaml::Node& root, std::vector<std::string> rules,
                                         const AppRouting& routing);

// The service routes: for each target in the order reject, direct, proxy, the
// catalog's entries mapped to it as "GEOSITE,<geosite>,<POLICY>"; then
// "GEOIP,RU,<POLICY>,no-resolve" when the `ru` key is set. Nothing when off.
std::vector<std::string> buildServiceRoutes(const RouteConfig& config);

// `rules` with the routes that are not already one of them (trimmed) in front.
std::vector<std::string> injectServiceRoutes(const RouteConfig& config,
                                             std::vector<std::string> rules);

// The files of the layers, over the profile store's paths (IDs are checked
// there) and the settings of the store's data directory.
class RuleLayers {
 public:
  RuleLayers(platform::Env& env, profiles::ProfileStore& store) : env_(env), store_(store) {}

  // Empty lists when the file cannot be read (it does not exist). A file that
  // does not decode is kept as "<file>.corrupt.bak" (the file itself stays)
  // and fails with "overlay-конфигурация правил повреждена, резервная копия
  // сохранена как %s.corrupt.bak: %w".
  Result<RuleOverlay> LoadRuleOverlay(std::string_view id);
  // Writes the overlay as compact JSON, atomically.
  Status SaveRuleOverlay(std::string_view id, const std::vector<std::string>& add,
                         const std::vector<std::string>& del);
  // `off` without error when the file cannot be read; `off` without error when
  // it does not decode (kept as "<file>.corrupt.bak"); else normalised. A bad
  // ID gives `off` and the path error.
  Result<AppRouting> LoadAppRouting(std::string_view id);
  Status SaveAppRouting(std::string_view id, const AppRouting& routing);
  // The `route_services` setting (off when missing or unreadable).
  RouteConfig GetRouteConfig();

  // The profile's rules with the overlay (remote profiles only) and the
  // application routing applied. Errors: the overlay's.
  Result<std::vector<std::string>> BuildRuntimeRules(std::string_view id, const yaml::Node& root);

 private:
  platform::Env& env_;
  profiles::ProfileStore& store_;
};

}  // namespace ost::runtime
