// Proxies and groups added to every runtime configuration whatever the
// profile, each behind its own setting: the user's proxy chains, the smart
// group (with the rewrite of rule targets to it) and a Cloudflare WARP
// WireGuard proxy. The inject functions change the tree in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/yaml/yaml.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::runtime {

inline constexpr std::string_view kSmartGroupName = "⚡ Смарт";
inline constexpr std::string_view kWarpProxyName = "WARP";
// The public WARP WireGuard endpoint.
inline constexpr std::string_view kWarpEndpointHost = "engage.cloudflareclient.com";
inline constexpr int kWarpEndpointPort = 2408;
// Name prefixes of the proxies a chain adds: its exit, and the hops between.
inline constexpr std::string_view kChainExitPrefix = "🔗 ";
inline constexpr std::string_view kChainHopPrefix = "⛓ ";

// Setting `proxy_chains` holds a list of these.
struct ProxyChain {
  std::string Name;
  std::vector<std::string> Nodes;  // proxy names of the profile, entry first, exit last
};

// Setting `warp_creds`.
struct WarpCreds {
  std::string PrivateKey;
  std::string PublicKey;
  std::string Address4;
  std::string Address6;
  std::vector<int64_t> Reserved;
};

void to_json(json::OrderedJson& j, const ProxyChain& v);
void from_json(const json::OrderedJson& j, ProxyChain& v);
void to_json(json::OrderedJson& j, const WarpCreds& v);
void from_json(const json::OrderedJson& j, WarpCreds& v);

// The settings of these features, read afresh on every call; a setting that
// cannot be read counts as its default.
std::vector<ProxyChain> GetChains(platform::Env& env, const foundation::Layout& layout);
bool IsSmartCoreActive(platform::Env& env, const foundation::Layout& layout);   // smart_core, off
bool IsSmartRouteActive(platform::Env& env, const foundation::Layout& layout);  // smart_route, off
bool IsWarpEnabled(platform::Env& env, const foundation::Layout& layout);       // warp_enabled, off
WarpCreds loadWarpCreds(platform::Env& env, const foundation::Layout& layout);
// Whether connections are closed when the selected proxy changes (on by default).
bool CloseConnOnSwitchEnabled(platform::Env& env, const foundation::Layout& layout);

// Adds each chain's hops as copies of the profile's proxies dialing through
// the previous hop, and its exit to every plain `select` group that lists a
// proxy of the profile. A chain with fewer than two known nodes is skipped; so
// is one whose hop names are already taken (a document built before, or a
// second chain of the same name), so building twice adds nothing twice.
void injectChains(yaml::Node& root, const std::vector<ProxyChain>& chains);

// Puts the smart group first among the groups, when the tree has proxies or
// proxy providers and no group of that name yet.
void injectSmartGroup(yaml::Node& root);

// Every rule's target that is a proxy or a group becomes the smart group.
// Built-in targets (DIRECT, REJECT, REJECT-DROP, PASS, COMPATIBLE) stay, and
// logical rules (AND, OR, NOT, SUB-RULE), whose payload holds commas, are
// left whole.
std::vector<std::string> rewriteRulesToSmart(std::vector<std::string> rules);

// Appends the WARP proxy when both keys are set and no proxy is called WARP
// yet. Reserved bytes outside 0..255 would stop the core from loading: then
// nothing is added and the application log says why.
void injectWarp(yaml::Node& root, const WarpCreds& creds);

}  // namespace ost::runtime
