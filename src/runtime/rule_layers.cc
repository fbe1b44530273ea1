/*
 * Builds a profile's runtime rule list from the `rules` of its YAML tree and up to three layers:
 * an overlay of added and deleted rules stored as JSON for each profile, routing by application
 * stored as JSON for each profile, and routes by service built from the `route_services` setting.
 * The JSON decoders copy the behaviour and error texts of Go's decoder, including null handling.
 * `RuleLayers` gets paths from the profile store, reads with a size cap, keeps a `.corrupt.bak`
 * copy of files that do not decode and writes atomically. `BuildRuntimeRules` applies the overlay
 * first and the application routing second; service routes are added on their own through
 * `injectServiceRoutes`.
 */
#include "runtime/rule_layers.h"

#include <algorithm>
#include <unordered_set>

#include "base/applog.h"
#include "base/format.h"
#include "base/strings.h"
#include "foundation/files.h"
#include "foundation/settings.h"

namespace ost::runtime {
namespace {

// Mode for the written layer files: read and write for the owner, read-only for everyone else.
constexpr uint32_t kFilePerm = 0644;
// Overlay and routing files are a few kilobytes; anything near this is not one.
constexpr int64_t kMaxLayerFileBytes = int64_t{16} << 20;

// A JSON list of strings into `out`, as Go decodes []string: null leaves the
// list empty, a null element gives "". False for anything else.
bool DecodeStringList(const json::OrderedJson& j, std::vector<std::string>& out) {
  // `out` is cleared up front; after a false return it may still hold the elements decoded before
  // the bad one.
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  out.reserve(j.size());
  for (const auto& e : j) {
    // A null element becomes an empty string: [null,"x"] gives {"", "x"}.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

// The value of `key` of an object, null when missing. False when the document
// is neither an object nor null.
bool Member(const json::OrderedJson& doc, const char* key, json::OrderedJson& out) {
  // A missing key reads as null, which `DecodeStringList` turns into an empty list.
  out = nullptr;
  // A null document counts as an object with no members, so a file holding just "null" decodes as
  // an empty overlay.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (auto it = doc.find(key); it != doc.end()) out = *it;
  return true;
}

// The JSON name of a value's kind, as Go's decoder writes it in its errors.
std::string JSONKind(const json::OrderedJson& j) {
  // Booleans and numbers are checked first, so the message says "bool" or "number"; every other
  // kind uses the library's type name.
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return j.type_name();
}

// Parse errors pass through unchanged; otherwise the shape of the document, then `add`, then
// `delete` are checked, and only the first failure is reported.
Result<RuleOverlay> DecodeOverlay(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return doc.error();
  RuleOverlay o;
  json::OrderedJson add, del;
  // A top-level array or scalar fails here, before either list is looked at.
  if (!Member(*doc, "add", add) || !Member(*doc, "delete", del)) {
    return Errorf("json: cannot unmarshal %s into Go value of type clash.RuleOverlay",
                  JSONKind(*doc));
  }
  if (!DecodeStringList(add, o.Add)) {
    return Errorf("json: cannot unmarshal %s into Go struct field RuleOverlay.add of type []string",
                  JSONKind(add));
  }
  if (!DecodeStringList(del, o.Delete)) {
    return Errorf(
        "json: cannot unmarshal %s into Go struct field RuleOverlay.delete of type []string",
        JSONKind(del));
  }
  return o;
}

// Any shape error gives nullopt with no message. `Mode` is cleared so that a missing or null mode
// stays empty, which `NormalizeAppRouting` turns into "off".
std::optional<AppRouting> DecodeAppRouting(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return std::nullopt;
  AppRouting r;
  r.Mode.clear();
  json::OrderedJson mode, apps;
  if (!Member(*doc, "mode", mode) || !Member(*doc, "apps", apps)) return std::nullopt;
  if (mode.is_string()) {
    r.Mode = mode.get<std::string>();
  } else if (!mode.is_null()) {
    return std::nullopt;
  }
  // For example {"apps": "a.exe"} fails here, because a single string is not a list.
  if (!DecodeStringList(apps, r.Apps)) return std::nullopt;
  return r;
}

// Any target other than "direct" or "reject", unknown values included, maps to PROXY; for example
// "whatever" becomes PROXY.
std::string_view TargetToPolicy(std::string_view target) {
  if (target == "direct") return "DIRECT";
  if (target == "reject") return "REJECT";
  return "PROXY";
}

// The name of the first proxy group that is a mapping with a non-blank name.
std::string DefaultGroup(const yaml::Node& root) {
  const yaml::Node* groups = root.Find("proxy-groups");
  if (groups == nullptr) return "GLOBAL";
  for (const yaml::Node& g : groups->Items()) {
    if (!g.IsMapping()) continue;
    const yaml::Node* name = g.Find("name");
    if (name == nullptr) continue;
    auto s = name->AsString();
    if (s && !TrimSpace(*s).empty()) return std::string(*s);
  }
  return "GLOBAL";
}

// A comma would shift the rule's fields; a CR or LF could start a rule of its own.
bool BreaksRuleLine(std::string_view s) {
  return s.find_first_of(",\r\n") != std::string_view::npos;
}

}  // namespace

// The order of this array fixes the order of the GEOSITE lines within each target; `Key` is the
// key looked up in the setting and `Geosite` is written into the rule.
const std::array<ServiceDef, 15> ServiceCatalog = {{
    {"youtube", "YouTube", "▶️", "youtube", "media"},
    {"instagram", "Instagram", "📸", "instagram", "social"},
    {"tiktok", "TikTok", "🎵", "tiktok", "social"},
    {"discord", "Discord", "🎮", "discord", "social"},
    {"telegram", "Telegram", "✈️", "telegram", "social"},
    {"twitter", "X / Twitter", "𝕏", "twitter", "social"},
    {"facebook", "Facebook", "👥", "facebook", "social"},
    {"netflix", "Netflix", "🎬", "netflix", "media"},
    {"spotify", "Spotify", "🎧", "spotify", "media"},
    {"google", "Google", "🔍", "google", "popular"},
    {"openai", "ChatGPT / OpenAI", "🤖", "openai", "popular"},
    {"games", "Игры", "🕹️", "category-games", "popular"},
    {"ru", "Российские сайты", "🇷🇺", "category-ru", "ru"},
    {"ads", "Реклама и трекеры", "🚫", "category-ads-all", "block"},
    {"porn", "Взрослый контент", "🔞", "category-porn", "block"},
}};

void to_json(json::OrderedJson& j, const RouteConfig& v) {
  j = json::OrderedJson::object();
  j["enabled"] = v.Enabled;
  j["services"] = v.Services;
}

// A null value leaves `v` as it was, so the defaults (off, no services) remain.
void from_json(const json::OrderedJson& j, RouteConfig& v) {
  if (j.is_null()) return;
  foundation::RequireObject(j);
  foundation::ReadField(j, "enabled", v.Enabled);
  foundation::ReadField(j, "services", v.Services);
}

// Only the first field, the rule type, is upper-cased; the payload keeps its case: "
// domain-suffix, ads ,REJECT " becomes "DOMAIN-SUFFIX,ads,REJECT".
std::string NormalizeRule(std::string_view rule) {
  std::string out;
  out.reserve(rule.size());
  bool first = true;
  for (std::string_view part : Split(rule, ",")) {
    if (!first) out += ',';
    out += first ? ToUpperASCII(TrimSpace(part)) : std::string(TrimSpace(part));
    first = false;
  }
  return out;
}

// `add` rules are neither filtered by `del` nor deduplicated. Base rules are compared in
// normalised form but kept in their original text.
std::vector<std::string> ApplyRuleOverlay(const std::vector<std::string>& base,
                                          const std::vector<std::string>& add,
                                          const std::vector<std::string>& del) {
  std::unordered_set<std::string> dropped;
  for (const auto& d : del) dropped.insert(NormalizeRule(d));
  std::vector<std::string> out;
  out.reserve(add.size() + base.size());
  out.insert(out.end(), add.begin(), add.end());
  for (const auto& r : base) {
    // With no deletions, the `empty()` check avoids normalising every base rule.
    if (dropped.empty() || !dropped.contains(NormalizeRule(r))) out.push_back(r);
  }
  return out;
}

// Numbers, mappings and nested lists in `rules` are skipped; a missing or scalar `rules` gives an
// empty list.
std::vector<std::string> ExtractRulesFromRootPublic(const yaml::Node& root) {
  std::vector<std::string> out;
  const yaml::Node* rules = root.Find("rules");
  if (rules == nullptr) return out;
  out.reserve(rules->Size());
  for (const yaml::Node& r : rules->Items()) {
    if (r.IsString()) out.push_back(r.Text());
  }
  return out;
}

// Modes are compared case-sensitively, so "Whitelist" becomes "off"; {" Steam.EXE", "steam.exe"}
// becomes {"steam.exe"}.
AppRouting NormalizeAppRouting(AppRouting r) {
  if (r.Mode != "blacklist" && r.Mode != "whitelist") r.Mode = "off";
  std::vector<std::string> apps;
  std::unordered_set<std::string> seen;
  for (const auto& a : r.Apps) {
    std::string name = ToLowerASCII(TrimSpace(a));
    // `insert().second` is false for a repeat, so only the first occurrence is kept.
    if (name.empty() || !seen.insert(name).second) continue;
    apps.push_back(std::move(name));
  }
  r.Apps = std::move(apps);
  return r;
}

std::vector<std::string> RoutableApps(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) {
    if (!BreaksRuleLine(a)) out.push_back(a);
  }
  return out;
}

// Normalises and filters exactly as `applyAppRouting` does, so it is true exactly when that call
// would rewrite the rules.
bool AppRoutingActive(const AppRouting& r) {
  const AppRouting n = NormalizeAppRouting(r);
  return n.Mode != "off" && !RoutableApps(n.Apps).empty();
}

std::vector<std::string> applyAppRouting(const yaml::Node& root, std::vector<std::string> rules,
                                         const AppRouting& routing) {
  const AppRouting r = NormalizeAppRouting(routing);
  // Returns early with the rules unchanged and logs nothing.
  if (r.Mode == "off" || r.Apps.empty()) return rules;
  for (const auto& a : r.Apps) {
    // A warning is logged on every build for each name that cannot be routed.
    if (BreaksRuleLine(a)) {
      logger::Warnf("маршрутизация приложений: имя %q пропущено: в нём запятая или перевод строки",
                    a);
    }
  }
  const std::vector<std::string> apps = RoutableApps(r.Apps);
  if (apps.empty()) return rules;
  std::vector<std::string> out;
  // Blacklist: one DIRECT line per application comes first, then the original rules, moved behind
  // them.
  if (r.Mode == "blacklist") {
    out.reserve(apps.size() + rules.size());
    for (const auto& a : apps) out.push_back(Sprintf("PROCESS-NAME,%s,DIRECT", a));
    out.insert(out.end(), std::make_move_iterator(rules.begin()),
               std::make_move_iterator(rules.end()));
    return out;
  }
  // Whitelist discards every original rule: listed applications go to the default group and all
  // other traffic goes DIRECT.
  std::string target = DefaultGroup(root);
  // A group name that holds a comma or line break falls back to GLOBAL rather than splitting the
  // rule.
  if (BreaksRuleLine(target)) target = "GLOBAL";
  for (const auto& a : apps) out.push_back(Sprintf("PROCESS-NAME,%s,%s", a, target));
  out.emplace_back("MATCH,DIRECT");
  return out;
}

std::vector<std::string> buildServiceRoutes(const RouteConfig& config) {
  std::vector<std::string> out;
  if (!config.Enabled || config.Services.empty()) return out;
  // Looping over targets on the outside puts every reject route before the direct routes and every
  // direct route before the proxy routes. Keys missing from the catalog and values other than the
  // three targets produce no GEOSITE line.
  for (std::string_view target : {"reject", "direct", "proxy"}) {
    for (const ServiceDef& def : ServiceCatalog) {
      auto it = config.Services.find(std::string(def.Key));
      if (it == config.Services.end() || it->second != target) continue;
      out.push_back(Sprintf("GEOSITE,%s,%s", def.Geosite, TargetToPolicy(target)));
    }
  }
  // The GEOIP line is added whatever the value of `ru`; an unknown value maps to PROXY.
  if (auto ru = config.Services.find("ru"); ru != config.Services.end()) {
    out.push_back(Sprintf("GEOIP,RU,%s,no-resolve", TargetToPolicy(ru->second)));
  }
  return out;
}

std::vector<std::string> injectServiceRoutes(const RouteConfig& config,
                                             std::vector<std::string> rules) {
  std::vector<std::string> routes = buildServiceRoutes(config);
  if (routes.empty()) return rules;
  // The views point into `rules`, which is only moved from after the last lookup. Existing rules
  // are compared trimmed, so " GEOSITE,youtube,PROXY " suppresses the generated route but stays in
  // its own place.
  std::unordered_set<std::string_view> present;
  for (const auto& r : rules) present.insert(TrimSpace(r));
  std::vector<std::string> out;
  out.reserve(routes.size() + rules.size());
  for (auto& r : routes) {
    if (!present.contains(r)) out.push_back(std::move(r));
  }
  out.insert(out.end(), std::make_move_iterator(rules.begin()),
             std::make_move_iterator(rules.end()));
  return out;
}

// A path error, such as a bad ID, is returned as is; an unreadable file counts as missing and
// gives empty lists.
Result<RuleOverlay> RuleLayers::LoadRuleOverlay(std::string_view id) {
  auto path = store_.RuleOverlayPath(id);
  if (!path) return path.error();
  auto text = env_.ReadFile(*path, kMaxLayerFileBytes);
  if (!text) return RuleOverlay{};
  auto overlay = DecodeOverlay(*text);
  // The result of making the backup is ignored; the returned error wraps the decode error.
  if (!overlay) {
    (void)foundation::KeepCorruptCopy(env_, *path, *text);
    return Errorf(
        "overlay-конфигурация правил повреждена, резервная копия сохранена как "
        "%s.corrupt.bak: %w",
        *path, overlay.error());
  }
  return overlay;
}

// The lists are stored exactly as given, without normalisation.
Status RuleLayers::SaveRuleOverlay(std::string_view id, const std::vector<std::string>& add,
                                   const std::vector<std::string>& del) {
  auto path = store_.RuleOverlayPath(id);
  if (!path) return path.error();
  json::OrderedJson j = json::OrderedJson::object();
  j["add"] = add;
  j["delete"] = del;
  return files::WriteFileAtomic(env_, *path, json::Dump(j), kFilePerm);
}

// A path error is returned. An unreadable file gives "off". A file that does not decode gets a
// backup and a warning and gives "off" without an error. Otherwise the routing is returned
// normalised.
Result<AppRouting> RuleLayers::LoadAppRouting(std::string_view id) {
  auto path = store_.AppRoutingPath(id);
  if (!path) return path.error();
  auto text = env_.ReadFile(*path, kMaxLayerFileBytes);
  if (!text) return AppRouting{};
  auto routing = DecodeAppRouting(*text);
  if (!routing) {
    (void)foundation::KeepCorruptCopy(env_, *path, *text);
    logger::Warnf(
        "файл маршрутизации приложений повреждён, резервная копия сохранена как "
        "%s.corrupt.bak",
        *path);
    return AppRouting{};
  }
  return NormalizeAppRouting(std::move(*routing));
}

// The routing is normalised before writing and dumped with an indent of 2.
Status RuleLayers::SaveAppRouting(std::string_view id, const AppRouting& routing) {
  auto path = store_.AppRoutingPath(id);
  if (!path) return path.error();
  const AppRouting r = NormalizeAppRouting(routing);
  json::OrderedJson j = json::OrderedJson::object();
  j["mode"] = r.Mode;
  j["apps"] = r.Apps;
  return files::WriteFileAtomic(env_, *path, json::Dump(j, 2), kFilePerm);
}

RouteConfig RuleLayers::GetRouteConfig() {
  return foundation::LoadSetting(env_, store_.layout(), "route_services", RouteConfig{});
}

// The overlay applies only when the store finds an entry of type "remote"; its error stops the
// build. Application routing errors are ignored.
Result<std::vector<std::string>> RuleLayers::BuildRuntimeRules(std::string_view id,
                                                               const yaml::Node& root) {
  const auto entry = store_.FindSubIndexByID(id);
  std::vector<std::string> rules = ExtractRulesFromRootPublic(root);
  if (entry && entry->Type == "remote") {
    auto overlay = LoadRuleOverlay(id);
    if (!overlay) return overlay.error();
    rules = ApplyRuleOverlay(rules, overlay->Add, overlay->Delete);
  }
  // A bad ID cannot reach here (its working copy was refused first); the
  // routing then is simply off.
  const AppRouting routing = LoadAppRouting(id).value_or(AppRouting{});
  return applyAppRouting(root, std::move(rules), routing);
}

}  // namespace ost::runtime
