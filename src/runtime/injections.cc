/*
 * Edits a parsed core configuration tree in place: it adds user proxy chains, a smart group and a
 * WireGuard proxy, and rewrites rule targets to the smart group. It also reads each feature's
 * setting through foundation::LoadSetting with a fixed default. injectChains indexes the profile's
 * proxies and group names, clones the proxies a chain names into renamed hops whose dialer-proxy
 * points at the previous hop, appends them, then adds each chain's exit to qualifying select
 * groups. injectSmartGroup and injectWarp first look for an entry of their fixed name and return
 * when one exists, so repeating a build adds nothing twice.
 */
#include "runtime/injections.h"

#include <unordered_map>
#include <unordered_set>

#include "base/applog.h"
#include "base/strings.h"
#include "foundation/settings.h"

namespace ost::runtime {
namespace {

using foundation::ReadField;

// The name of a proxy or group entry as the core reads it; empty when none.
std::string EntryName(const yaml::Node& entry) {
  // A non-mapping entry, such as a bare string in a list, and a name that is not text both give
  // the empty string, which callers treat as nameless.
  if (!entry.IsMapping()) return {};
  const yaml::Node* name = entry.Find("name");
  if (name == nullptr) return {};
  auto text = name->AsText();
  return text ? std::string(*text) : std::string();
}

// A missing node, or one AsBool cannot read as a boolean, counts as false.
bool IsTrue(const yaml::Node* n) {
  if (n == nullptr) return false;
  auto b = n->AsBool();
  return b && *b;
}

// The list under `key`, made one when missing or of another kind.
yaml::Node& ListAt(yaml::Node& root, std::string_view key) {
  yaml::Node* n = root.Find(key);
  // A present value of another kind is replaced by an empty sequence, so its content is lost; the
  // reference returned points at the node inside root.
  if (n == nullptr || !n->IsSequence()) return root.Set(std::string(key), yaml::Node::Sequence());
  return *n;
}

// Only text items are compared, exactly; mapping items never match.
bool ListsName(const yaml::Node& list, std::string_view name) {
  for (const yaml::Node& item : list.Items()) {
    if (auto t = item.AsText(); t && *t == name) return true;
  }
  return false;
}

// Targets are upper-cased before they are compared with these, so "reject-drop" and "compatible"
// match too.
constexpr std::string_view kNonSmartTargets[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                                 "COMPATIBLE"};

}  // namespace

void to_json(json::OrderedJson& j, const ProxyChain& v) {
  j = json::OrderedJson::object();
  j["name"] = v.Name;
  j["nodes"] = v.Nodes;
}

void from_json(const json::OrderedJson& j, ProxyChain& v) {
  // A null value leaves v as it was; any other non-object is refused by RequireObject before a
  // field is read.
  if (j.is_null()) return;
  foundation::RequireObject(j);
  ReadField(j, "name", v.Name);
  ReadField(j, "nodes", v.Nodes);
}

void to_json(json::OrderedJson& j, const WarpCreds& v) {
  j = json::OrderedJson::object();
  j["private_key"] = v.PrivateKey;
  j["public_key"] = v.PublicKey;
  j["address4"] = v.Address4;
  j["address6"] = v.Address6;
  j["reserved"] = v.Reserved;
}

void from_json(const json::OrderedJson& j, WarpCreds& v) {
  if (j.is_null()) return;
  foundation::RequireObject(j);
  ReadField(j, "private_key", v.PrivateKey);
  ReadField(j, "public_key", v.PublicKey);
  ReadField(j, "address4", v.Address4);
  ReadField(j, "address6", v.Address6);
  ReadField(j, "reserved", v.Reserved);
}

std::vector<ProxyChain> GetChains(platform::Env& env, const foundation::Layout& layout) {
  // The default is an empty list, so a missing setting injects no chain.
  return foundation::LoadSetting(env, layout, "proxy_chains", std::vector<ProxyChain>{});
}

bool IsSmartCoreActive(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "smart_core", false);
}

bool IsSmartRouteActive(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "smart_route", false);
}

bool IsWarpEnabled(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "warp_enabled", false);
}

WarpCreds loadWarpCreds(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "warp_creds", WarpCreds{});
}

bool CloseConnOnSwitchEnabled(platform::Env& env, const foundation::Layout& layout) {
  // Unlike the other flags, this one defaults to true.
  return foundation::LoadSetting(env, layout, "close_conn_on_switch", true);
}

void injectChains(yaml::Node& root, const std::vector<ProxyChain>& chains) {
  if (chains.empty()) return;
  yaml::Node* proxies = root.Find("proxies");
  // With no proxies list, or an empty one, there is nothing to copy, and no group gets an exit.
  if (proxies == nullptr || !proxies->IsSequence() || proxies->Size() == 0) return;

  // The profile's proxies by name (the first of a name wins), and every name a
  // new proxy must not take: proxies and groups share one namespace.
  std::unordered_map<std::string, size_t> byName;
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < proxies->Size(); ++i) {
    std::string name = EntryName(proxies->Items()[i]);
    if (name.empty()) continue;
    taken.insert(name);
    // emplace keeps the first index for a duplicate name, while taken still records the name.
    byName.emplace(std::move(name), i);
  }
  // Group names go only into taken and never into byName, so a chain that names a group is not
  // known and is skipped.
  if (const yaml::Node* groups = root.Find("proxy-groups")) {
    for (const yaml::Node& g : groups->Items()) {
      if (std::string name = EntryName(g); !name.empty()) taken.insert(std::move(name));
    }
  }

  std::vector<yaml::Node> added;
  std::vector<std::string> exits;
  for (const ProxyChain& chain : chains) {
    // Names are trimmed, so " Long " becomes "Long" and clashes with the hops of an earlier Long;
    // a blank name is skipped.
    const std::string name(TrimSpace(chain.Name));
    if (name.empty()) continue;
    std::vector<std::string> nodes;
    for (const auto& n : chain.Nodes) {
      if (!n.empty()) nodes.push_back(n);
    }
    // Empty node names are dropped before counting, so {A, "", B, C} is a three-node chain.
    if (nodes.size() < 2) continue;
    bool known = true;
    // Every node, the first included, must be a profile proxy.
    for (const auto& n : nodes) known = known && byName.contains(n);
    if (!known) continue;

    std::vector<std::string> hops;
    // For chain Long with nodes A, B, C, B's copy is kChainHopPrefix + "Long 1" and C's is
    // kChainExitPrefix + "Long". The first node gets no copy: the original proxy is the entry.
    for (size_t i = 1; i < nodes.size(); ++i) {
      hops.push_back(i + 1 == nodes.size()
                         ? std::string(kChainExitPrefix) + name
                         : std::string(kChainHopPrefix) + name + " " + std::to_string(i));
    }
    bool clash = false;
    // All hop names are checked before any copy is made, so a clashing chain adds nothing at all.
    for (const auto& h : hops) clash = clash || taken.contains(h);
    if (clash) {
      logger::Infof("цепочка %q пропущена: её узлы уже есть в конфигурации", name);
      continue;
    }
    // Each copy dials through the previous name: first the original nodes[0], then the hop before
    // it. Any dialer-proxy the source had is replaced.
    std::string previous = nodes[0];
    for (size_t i = 1; i < nodes.size(); ++i) {
      // operator[] cannot insert here, because every node was checked as known above.
      yaml::Node copy = proxies->Items()[byName[nodes[i]]].Clone();
      copy.Set("name", yaml::Node::String(hops[i - 1]));
      copy.Set("dialer-proxy", yaml::Node::String(previous));
      previous = hops[i - 1];
      // Recording the hop makes a later chain with the same trimmed name clash.
      taken.insert(hops[i - 1]);
      added.push_back(std::move(copy));
    }
    exits.push_back(hops.back());
  }
  if (added.empty()) return;
  // The copies are appended only after all chains are built, so every clone comes from the
  // profile's own proxies, never from a hop added in this call.
  for (auto& p : added) proxies->Append(std::move(p));

  yaml::Node* groups = root.Find("proxy-groups");
  if (groups == nullptr) return;
  for (yaml::Node& g : groups->Items()) {
    if (!g.IsMapping()) continue;
    const yaml::Node* type = g.Find("type");
    if (type == nullptr || type->AsText().value_or("") != "select") continue;
    // Only select groups are considered, and those with include-all or include-all-proxies set to
    // true are skipped.
    if (IsTrue(g.Find("include-all")) || IsTrue(g.Find("include-all-proxies"))) continue;
    const std::string gname = EntryName(g);
    // Groups named with a chain prefix never receive exits.
    if (gname.starts_with(kChainExitPrefix) || gname.starts_with(kChainHopPrefix)) continue;
    yaml::Node* members = g.Find("proxies");
    if (members == nullptr || !members->IsSequence()) continue;
    bool listsProxy = false;
    for (const yaml::Node& m : members->Items()) {
      // A group qualifies only when it lists at least one profile proxy directly; a group of other
      // groups or built-ins such as DIRECT gets nothing.
      if (auto t = m.AsText(); t && byName.contains(std::string(*t))) {
        listsProxy = true;
        break;
      }
    }
    if (!listsProxy) continue;
    for (const auto& e : exits) {
      // An exit the group already lists is not appended a second time.
      if (!ListsName(*members, e)) members->Append(yaml::Node::String(e));
    }
  }
}

void injectSmartGroup(yaml::Node& root) {
  const yaml::Node* proxies = root.Find("proxies");
  const yaml::Node* providers = root.Find("proxy-providers");
  const bool hasProxies = proxies != nullptr && proxies->IsSequence();
  const bool hasProviders = providers != nullptr && providers->IsMapping();
  // Providers count only as a mapping, and proxies only as a sequence.
  if (!hasProxies && !hasProviders) return;
  if (yaml::Node* groups = root.Find("proxy-groups")) {
    for (const yaml::Node& g : groups->Items()) {
      // A group of that exact name, whatever its type, stops the injection.
      if (EntryName(g) == kSmartGroupName) return;
    }
  }
  yaml::Node group = yaml::Node::Mapping();
  group.Set("name", yaml::Node::String(std::string(kSmartGroupName)));
  group.Set("type", yaml::Node::String("smart"));
  group.Set("include-all", yaml::Node::Bool(true));
  group.Set("uselightgbm", yaml::Node::Bool(true));
  group.Set("collectdata", yaml::Node::Bool(true));
  group.Set("strategy", yaml::Node::String("sticky-sessions"));
  // ListAt creates proxy-groups when it is absent, as in a document that has only providers; index
  // 0 puts the group first.
  ListAt(root, "proxy-groups").InsertItem(0, std::move(group));
}

std::vector<std::string> rewriteRulesToSmart(std::vector<std::string> rules) {
  for (std::string& rule : rules) {
    // The split is on every comma, which is why logical rules, whose payloads contain commas, are
    // skipped below.
    std::vector<std::string_view> parts = Split(rule, ",");
    // A rule with no comma has no target and is kept.
    if (parts.size() < 2) continue;
    const std::string type = ToUpperASCII(TrimSpace(parts[0]));
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") continue;
    // MATCH has its target at index 1, and other rules at index 2 after the payload.
    // "DOMAIN,f.example" has only two parts, so it is kept.
    const size_t at = type == "MATCH" ? 1 : 2;
    if (parts.size() <= at) continue;
    const std::string target = ToUpperASCII(TrimSpace(parts[at]));
    // A rule already aimed at the smart group, compared trimmed and case-sensitive, is left as
    // written.
    bool builtin = TrimSpace(parts[at]) == kSmartGroupName;
    for (std::string_view t : kNonSmartTargets) builtin = builtin || target == t;
    if (builtin) continue;
    std::string out;
    out.reserve(rule.size() + kSmartGroupName.size());
    // Parts are rejoined with bare commas: untouched parts keep their own spacing, while the
    // target loses its. "DOMAIN,b.example, Proxy ,no-resolve" becomes "DOMAIN,b.example," +
    // kSmartGroupName + ",no-resolve".
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ',';
      out += i == at ? kSmartGroupName : parts[i];
    }
    rule = std::move(out);
  }
  return rules;
}

void injectWarp(yaml::Node& root, const WarpCreds& creds) {
  // Both keys are required; the addresses may be empty and are written as given.
  if (creds.PrivateKey.empty() || creds.PublicKey.empty()) return;
  if (const yaml::Node* proxies = root.Find("proxies")) {
    for (const yaml::Node& p : proxies->Items()) {
      // An existing proxy named kWarpProxyName, of any type, is kept and nothing is added.
      if (EntryName(p) == kWarpProxyName) return;
    }
  }
  yaml::Node reserved = yaml::Node::Sequence();
  for (int64_t b : creds.Reserved) {
    // The whole list is checked before anything is built, so {1, 256} adds nothing and logs a
    // warning.
    if (b < 0 || b > 255) {
      logger::Warnf("WARP не добавлен: байт reserved %d вне диапазона 0..255", b);
      return;
    }
    reserved.Append(yaml::Node::Int(b));
  }
  yaml::Node warp = yaml::Node::Mapping();
  warp.Set("name", yaml::Node::String(std::string(kWarpProxyName)));
  warp.Set("type", yaml::Node::String("wireguard"));
  warp.Set("server", yaml::Node::String(std::string(kWarpEndpointHost)));
  warp.Set("port", yaml::Node::Int(kWarpEndpointPort));
  warp.Set("ip", yaml::Node::String(creds.Address4));
  warp.Set("ipv6", yaml::Node::String(creds.Address6));
  warp.Set("private-key", yaml::Node::String(creds.PrivateKey));
  warp.Set("public-key", yaml::Node::String(creds.PublicKey));
  warp.Set("reserved", std::move(reserved));
  warp.Set("udp", yaml::Node::Bool(true));
  warp.Set("mtu", yaml::Node::Int(1280));
  warp.Set("remote-dns-resolve", yaml::Node::Bool(true));
  // ListAt creates proxies when the document has none.
  ListAt(root, "proxies").Append(std::move(warp));
}

}  // namespace ost::runtime
