#include "lite/lite_servers.h"

#include <cctype>

#include "base/format.h"
#include "base/yaml/yaml.h"

namespace ost::lite {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Tag(const yaml::Node& n) {
  switch (n.kind()) {
    case yaml::Kind::kSequence:
      return "!!seq";
    case yaml::Kind::kMapping:
      return "!!map";
    default:
      return "!!str";
  }
}

// yaml.v3's text for a value that does not fit the field it is decoded into.
Error Mismatch(const yaml::Node& n, std::string_view target) {
  return Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", n.Line(), Tag(n),
                target);
}

// A scalar's text as written; null gives "", a collection is an error.
Result<std::string> Text(const yaml::Node* n) {
  if (n == nullptr || n->IsNull()) return std::string();
  if (!n->IsScalar()) return Mismatch(*n, "string");
  return std::string(*n->AsText());
}

Result<std::vector<std::string>> Strings(const yaml::Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || n->IsNull()) return out;
  if (!n->IsSequence()) return Mismatch(*n, "[]string");
  out.reserve(n->Size());
  for (const yaml::Node& item : n->Items()) {
    auto t = Text(&item);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

// A list of mappings; null gives none.
Result<std::span<const yaml::Node>> Maps(const yaml::Node* n, std::string_view target) {
  if (n == nullptr || n->IsNull()) return std::span<const yaml::Node>();
  if (!n->IsSequence()) return Mismatch(*n, target);
  for (const yaml::Node& item : n->Items()) {
    if (!item.IsNull() && !item.IsMapping()) return Mismatch(item, target.substr(2));
  }
  return n->Items();
}

}  // namespace

void to_json(json::OrderedJson& j, const LiteGroup& g) {
  j = json::OrderedJson{{"name", g.name},
                        {"type", g.type},
                        {"members", g.members},
                        {"providers", g.providers},
                        {"selected", g.selected}};
}

void to_json(json::OrderedJson& j, const LiteNode& n) {
  j = json::OrderedJson{{"name", n.name}, {"type", n.type}};
}

void to_json(json::OrderedJson& j, const LiteServers& s) {
  j = json::OrderedJson::object();
  j["profileId"] = s.profileId;
  j["selector"] = s.selector;
  json::OrderedJson groups = json::OrderedJson::array();
  for (const auto& g : s.groups) groups.push_back(g);
  json::OrderedJson nodes = json::OrderedJson::array();
  for (const auto& n : s.nodes) nodes.push_back(n);
  j["groups"] = std::move(groups);
  j["nodes"] = std::move(nodes);
}

Result<LiteServers> parseLiteServers(std::string_view profileID, std::string_view document,
                                     const std::map<std::string, std::string>& choices) {
  LiteServers out;
  out.profileId = std::string(profileID);
  auto root = yaml::Parse(document);
  if (!root) return root.error();
  if (root->IsNull()) return out;
  if (!root->IsMapping()) return Mismatch(*root, "appcore.liteProfileDocument");

  auto rules = Strings(root->Find("rules"));
  if (!rules) return rules.error();
  auto proxies = Maps(root->Find("proxies"), "[]appcore.liteProxy");
  if (!proxies) return proxies.error();
  auto groups = Maps(root->Find("proxy-groups"), "[]appcore.liteProxyGroup");
  if (!groups) return groups.error();

  LiteServers result;
  result.profileId = out.profileId;
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    const size_t comma = it->find(',');
    if (comma == std::string::npos) continue;
    if (!EqualFoldASCII(Trim(std::string_view(*it).substr(0, comma)), "MATCH")) continue;
    const size_t next = it->find(',', comma + 1);
    result.selector = Trim(std::string_view(*it).substr(
        comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
    break;
  }

  result.nodes.reserve(proxies->size());
  for (const yaml::Node& p : *proxies) {
    auto name = Text(p.Find("name"));
    if (!name) return name.error();
    auto type = Text(p.Find("type"));
    if (!type) return type.error();
    result.nodes.push_back(LiteNode{std::move(*name), std::move(*type)});
  }

  result.groups.reserve(groups->size());
  for (const yaml::Node& g : *groups) {
    LiteGroup group;
    auto name = Text(g.Find("name"));
    if (!name) return name.error();
    auto type = Text(g.Find("type"));
    if (!type) return type.error();
    auto members = Strings(g.Find("proxies"));
    if (!members) return members.error();
    auto providers = Strings(g.Find("use"));
    if (!providers) return providers.error();
    group.name = std::move(*name);
    group.type = std::move(*type);
    group.members = std::move(*members);
    group.providers = std::move(*providers);
    result.groups.push_back(std::move(group));
  }
  applyChoices(result, choices);
  return result;
}

void applyChoices(LiteServers& s, const std::map<std::string, std::string>& choices) {
  for (LiteGroup& group : s.groups) {
    group.selected.clear();
    if (auto choice = choices.find(group.name); choice != choices.end()) {
      for (const auto& m : group.members) {
        if (m == choice->second) {
          group.selected = m;
          break;
        }
      }
    }
    if (group.selected.empty() && !group.members.empty()) group.selected = group.members.front();
  }
}

Result<LiteServers> LiteServersCache::Get(const std::string& profileID, std::string document) {
  {
    std::lock_guard lock(mu_);
    if (parsed_ && profileID == profileID_ && document == document_) return *parsed_;
  }
  auto parsed = parseLiteServers(profileID, document, {});
  if (!parsed) return parsed;
  std::lock_guard lock(mu_);
  profileID_ = profileID;
  document_ = std::move(document);
  parsed_ = std::make_shared<const LiteServers>(*parsed);
  return parsed;
}

Result<LiteServers> LiteProfileServers(appcore::Controller& c, const std::string& profileID,
                                       LiteServersCache* cache) {
  if (profileID.empty() || !c.Profiles().FindSubIndexByID(profileID)) {
    return Error(appcore::kErrNoActiveConfig);
  }
  auto text = c.Profiles().ReadConfigText(profileID);
  if (!text) return text.error();
  if (cache == nullptr) {
    return parseLiteServers(profileID, text->Content, c.Offline().Snapshot(profileID));
  }
  auto servers = cache->Get(profileID, std::move(text->Content));
  if (!servers) return servers;
  applyChoices(*servers, c.Offline().Snapshot(profileID));
  return servers;
}

}  // namespace ost::lite
