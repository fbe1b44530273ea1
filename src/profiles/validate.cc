#include "profiles/validate.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace ost::profiles {
namespace {

const yaml::Node* NonNull(const yaml::Node& root, std::string_view key) {
  const yaml::Node* n = root.Find(key);
  return (n != nullptr && !n->IsNull()) ? n : nullptr;
}

std::string_view KindTag(const yaml::Node& n) {
  switch (n.kind()) {
    case yaml::Kind::kSequence:
      return "!!seq";
    case yaml::Kind::kMapping:
      return "!!map";
    case yaml::Kind::kNull:
      return "!!null";
    case yaml::Kind::kScalar:
      break;
  }
  switch (n.Type()) {
    case yaml::ScalarType::kBool:
      return "!!bool";
    case yaml::ScalarType::kInt:
      return "!!int";
    case yaml::ScalarType::kFloat:
      return "!!float";
    default:
      return "!!str";
  }
}

std::vector<std::string> SplitTrim(std::string_view rule) {
  std::vector<std::string> parts;
  for (std::string_view part : Split(rule, ",")) parts.emplace_back(TrimSpace(part));
  return parts;
}

// The `name` texts of the mapping elements of a list.
void CollectNames(const yaml::Node* list, std::unordered_set<std::string>& out) {
  if (list == nullptr) return;
  for (const yaml::Node& item : list->Items()) {
    if (!item.IsMapping()) continue;
    const yaml::Node* name = item.Find("name");
    if (name == nullptr) continue;
    if (auto text = name->AsText(); text && !text->empty()) out.emplace(*text);
  }
}

void CollectKeys(const yaml::Node* map, std::unordered_set<std::string>& out) {
  if (map == nullptr) return;
  for (const yaml::MapEntry& e : map->Entries()) out.insert(e.key);
}

}  // namespace

Result<yaml::Node> DecodeMapping(std::string_view bytes) {
  auto root = yaml::Parse(bytes);
  if (!root) return root.error();
  if (!root->IsNull() && !root->IsMapping()) {
    return Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into map[string]interface {}",
                  root->Line(), KindTag(*root));
  }
  return std::move(*root);
}

Status StrictVerifyClashConfig(std::string_view bytes) {
  auto root = DecodeMapping(bytes);
  if (!root) {
    return Error(
        "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, HTML "
        "или мусор)");
  }
  if (root->Size() == 0) return Error("формат отклонён: файл конфигурации пуст");
  const bool hasProxies = NonNull(*root, "proxies") || NonNull(*root, "Proxy");
  const bool hasGroups = NonNull(*root, "proxy-groups") || NonNull(*root, "Proxy Group");
  if (!hasProxies && !hasGroups && !NonNull(*root, "proxy-providers")) {
    return Error(
        "формат отклонён: не найдены proxies или proxy-groups. Это не стандартный файл подписки "
        "Clash");
  }
  if (const yaml::Node* proxies = NonNull(*root, "proxies")) {
    if (!proxies->IsSequence()) {
      return Error("критическая ошибка структуры: [proxies] должен быть списком узлов (Array)");
    }
    if (proxies->Size() > 0) {
      const yaml::Node& first = proxies->Items()[0];
      if (!first.IsMapping()) {
        return Error(
            "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
            "(Object)");
      }
      for (const char* key : {"name", "type", "server", "port"}) {
        if (!first.Has(key)) {
          return Errorf(
              "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле "
              "Clash [%s]",
              key);
        }
      }
    }
  }
  if (const yaml::Node* groups = NonNull(*root, "proxy-groups")) {
    if (!groups->IsSequence()) {
      return Error("критическая ошибка структуры: [proxy-groups] должен быть списком групп (Array)");
    }
    if (groups->Size() > 0) {
      const yaml::Node& first = groups->Items()[0];
      if (!first.IsMapping()) {
        return Error("критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)");
      }
      if (!first.Has("name")) {
        return Error("семантическая проверка не пройдена: у группы отсутствует обязательное поле [name]");
      }
      if (!first.Has("type")) {
        return Error("семантическая проверка не пройдена: у группы отсутствует обязательное поле [type]");
      }
    }
  }
  return {};
}

Status ValidateClashReferencesBytes(std::string_view bytes) {
  auto root = DecodeMapping(bytes);
  if (!root) return Errorf("ошибка формата YAML: %v", root.error());
  return ValidateClashReferences(*root);
}

Status ValidateClashReferences(const yaml::Node& root) {
  std::unordered_set<std::string> targets = {"DIRECT", "REJECT", "REJECT-DROP",
                                             "PASS",   "GLOBAL", "COMPAT"};
  const yaml::Node* groups = root.Find("proxy-groups");
  CollectNames(root.Find("proxies"), targets);
  CollectNames(groups, targets);
  std::unordered_set<std::string> proxyProviders, ruleProviders;
  CollectKeys(root.Find("proxy-providers"), proxyProviders);
  CollectKeys(root.Find("rule-providers"), ruleProviders);

  if (groups != nullptr) {
    for (const yaml::Node& g : groups->Items()) {
      if (!g.IsMapping()) continue;
      std::string name;
      if (const yaml::Node* n = g.Find("name"); n != nullptr && n->AsText()) name = *n->AsText();
      if (const yaml::Node* use = g.Find("use")) {
        for (const yaml::Node& u : use->Items()) {
          auto text = u.AsText();
          if (!text) continue;
          if (!proxyProviders.contains(std::string(*text))) {
            return Errorf("группа [%s]: use ссылается на несуществующий provider: %s", name, *text);
          }
        }
      }
      if (const yaml::Node* members = g.Find("proxies")) {
        for (const yaml::Node& m : members->Items()) {
          auto text = m.AsText();
          if (!text) continue;
          if (!targets.contains(std::string(*text))) {
            return Errorf("группа [%s] ссылается на несуществующий узел/группу: %s", name, *text);
          }
        }
      }
    }
  }

  const yaml::Node* rules = root.Find("rules");
  if (rules == nullptr) return {};
  for (const yaml::Node& r : rules->Items()) {
    auto text = r.AsText();
    if (!text) continue;
    const std::string rule(*text);
    const std::vector<std::string> parts = SplitTrim(rule);
    if (parts.size() < 2) continue;
    const std::string type = ToUpperASCII(parts[0]);
    if (type == "MATCH") {
      if (!targets.contains(parts[1])) {
        return Errorf("правило [%s] ссылается на несуществующую группу/узел: %s", rule, parts[1]);
      }
      continue;
    }
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") continue;
    if (parts.size() < 3) continue;
    if (type == "RULE-SET" && !ruleProviders.contains(parts[1])) {
      return Errorf("правило [%s] ссылается на несуществующий rule-provider: %s", rule, parts[1]);
    }
    if (!targets.contains(parts[2])) {
      return Errorf("правило [%s] ссылается на несуществующую группу/узел: %s", rule, parts[2]);
    }
  }
  return {};
}

}  // namespace ost::profiles
