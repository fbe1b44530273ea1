/*
 * Checks whether a YAML document can serve as a Clash-style configuration, in two passes that each
 * stop at the first problem and return a message for the user. DecodeMapping is the shared first
 * step: it parses the bytes and lets through only a mapping or an empty document, which becomes a
 * null node. StrictVerifyClashConfig then checks shape. The mapping must be non-empty and hold
 * proxies, groups or providers, and every proxy and group must be a mapping with the required keys
 * and text where names live. ValidateClashReferences walks the decoded tree and requires every
 * group member, group provider and rule target to name something defined in the same document or a
 * built-in.
 */
#include "profiles/validate.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace ost::profiles {
namespace {

// A key that is present with a null value, such as `proxies: ~`, is treated like an absent key:
// both give nullptr.
const yaml::Node* NonNull(const yaml::Node& root, std::string_view key) {
  const yaml::Node* n = root.Find(key);
  return (n != nullptr && !n->IsNull()) ? n : nullptr;
}

// Gives the YAML tag used in the unmarshal error text. Sequences, mappings and null are told apart
// by kind, and scalars by their resolved type; any scalar type other than bool, int or float is
// reported as !!str.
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
  // A null list adds nothing. So do items that are not mappings, items without `name`, and names
  // with no text or empty text. Duplicate names collapse in the set.
  if (list == nullptr) return;
  for (const yaml::Node& item : list->Items()) {
    if (!item.IsMapping()) continue;
    const yaml::Node* name = item.Find("name");
    if (name == nullptr) continue;
    if (auto text = name->AsText(); text && !text->empty()) out.emplace(*text);
  }
}

// Provider names are the keys of the provider mapping; a null pointer adds nothing.
void CollectKeys(const yaml::Node* map, std::unordered_set<std::string>& out) {
  if (map == nullptr) return;
  for (const yaml::MapEntry& e : map->Entries()) out.insert(e.key);
}

// The value of `key` must be text (or null), not a list or a mapping.
Status RequireText(const yaml::Node& item, const char* key, std::string_view owner) {
  const yaml::Node* v = item.Find(key);
  // An absent, null or scalar value passes, so `name: 1.0` is accepted. Only a sequence or a
  // mapping fails.
  if (v == nullptr || v->IsNull() || v->IsScalar()) return {};
  return Errorf("критическая ошибка структуры: поле [%s] у %s должно быть строкой", key, owner);
}

// A list of texts (null elements allowed), or nothing.
Status RequireTextList(const yaml::Node* list, std::string_view what) {
  // Both an absent key (nullptr) and an explicit null pass, so `rules: ~` is accepted.
  if (list == nullptr || list->IsNull()) return {};
  if (!list->IsSequence()) {
    return Errorf("критическая ошибка структуры: %s должен быть списком строк (Array)", what);
  }
  for (const yaml::Node& item : list->Items()) {
    if (!item.IsNull() && !item.IsScalar()) {
      return Errorf("критическая ошибка структуры: элементы %s должны быть строками", what);
    }
  }
  return {};
}

}  // namespace

Result<yaml::Node> DecodeMapping(std::string_view bytes) {
  auto root = yaml::Parse(bytes);
  if (!root) return root.error();
  // A null root, from empty input, is returned as is, so callers can tell "empty" apart from "not
  // a mapping". For example, "- a\n" fails here with the tag !!seq and the node's line.
  if (!root->IsNull() && !root->IsMapping()) {
    return Errorf(
        "yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into map[string]interface {}",
        root->Line(), KindTag(*root));
  }
  return std::move(*root);
}

Status StrictVerifyClashConfig(std::string_view bytes) {
  auto root = DecodeMapping(bytes);
  // Every decode failure is replaced by this one fixed message, whether the reader failed or the
  // top level is a list or a scalar.
  if (!root) {
    return Error(
        "не удалось разобрать файл: это не корректный YAML (возможно, скачалась веб-страница, HTML "
        "или мусор)");
  }
  // Both empty input (a null root) and `{}` have size zero.
  if (root->Size() == 0) return Error("формат отклонён: файл конфигурации пуст");
  // The capitalized keys count only toward this presence test. The element checks below look only
  // at `proxies` and `proxy-groups`.
  const bool hasProxies = NonNull(*root, "proxies") || NonNull(*root, "Proxy");
  const bool hasGroups = NonNull(*root, "proxy-groups") || NonNull(*root, "Proxy Group");
  if (!hasProxies && !hasGroups && !NonNull(*root, "proxy-providers")) {
    return Error(
        "формат отклонён: не найдены proxies или proxy-groups. Это не стандартный файл подписки "
        "Clash");
  }
  // Every element is checked, not only the first: a document accepted here is
  // one the server listing can read.
  if (const yaml::Node* proxies = NonNull(*root, "proxies")) {
    if (!proxies->IsSequence()) {
      return Error("критическая ошибка структуры: [proxies] должен быть списком узлов (Array)");
    }
    for (const yaml::Node& proxy : proxies->Items()) {
      if (!proxy.IsMapping()) {
        return Error(
            "критическая ошибка структуры: элементы списка [proxies] должны быть объектами узлов "
            "(Object)");
      }
      // Has counts a key even when its value is null, so `port: ~` satisfies it. Only name and
      // type are further required to be text.
      for (const char* key : {"name", "type", "server", "port"}) {
        if (!proxy.Has(key)) {
          return Errorf(
              "семантическая проверка не пройдена: у прокси-узла отсутствует обязательное поле "
              "Clash [%s]",
              key);
        }
      }
      if (auto st = RequireText(proxy, "name", "прокси-узла"); !st) return st;
      if (auto st = RequireText(proxy, "type", "прокси-узла"); !st) return st;
    }
  }
  if (const yaml::Node* groups = NonNull(*root, "proxy-groups")) {
    if (!groups->IsSequence()) {
      return Error(
          "критическая ошибка структуры: [proxy-groups] должен быть списком групп (Array)");
    }
    for (const yaml::Node& group : groups->Items()) {
      if (!group.IsMapping()) {
        return Error(
            "критическая ошибка структуры: элементы [proxy-groups] должны быть объектами (Object)");
      }
      if (!group.Has("name")) {
        return Error(
            "семантическая проверка не пройдена: у группы отсутствует обязательное поле [name]");
      }
      if (!group.Has("type")) {
        return Error(
            "семантическая проверка не пройдена: у группы отсутствует обязательное поле [type]");
      }
      if (auto st = RequireText(group, "name", "группы"); !st) return st;
      if (auto st = RequireText(group, "type", "группы"); !st) return st;
      // A group's members and providers must each be null, absent or a list of scalars or nulls. A
      // bare `use: p` fails.
      for (const char* key : {"proxies", "use"}) {
        if (auto st = RequireTextList(group.Find(key), Sprintf("[%s] группы", key)); !st) return st;
      }
    }
  }
  // Rules are checked through Find, not NonNull, yet an explicit null still passes inside
  // RequireTextList.
  if (auto st = RequireTextList(root->Find("rules"), "[rules]"); !st) return st;
  return {};
}

Status ValidateClashReferencesBytes(std::string_view bytes) {
  auto root = DecodeMapping(bytes);
  if (!root) return Errorf("ошибка формата YAML: %v", root.error());
  return ValidateClashReferences(*root);
}

Status ValidateClashReferences(const yaml::Node& root) {
  // Built-in policy names are valid targets besides every proxy and group name. All group names
  // are collected before any group is checked, so a group may list a group defined after it.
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
      // Non-mapping groups are skipped here; StrictVerifyClashConfig is the pass that rejects
      // them.
      if (!g.IsMapping()) continue;
      std::string name;
      // The name stays empty when the group has none; it only labels the error message.
      if (const yaml::Node* n = g.Find("name"); n != nullptr && n->AsText()) name = *n->AsText();
      if (const yaml::Node* use = g.Find("use")) {
        // Entries compare by their exact text as written, so a float-looking name 1.0 matches
        // "1.0". Items without text are skipped.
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
    // A rule with fewer than two parts names no target and is skipped.
    if (parts.size() < 2) continue;
    // The rule type is matched without regard to case ("match" works), while targets are compared
    // exactly.
    const std::string type = ToUpperASCII(parts[0]);
    if (type == "MATCH") {
      if (!targets.contains(parts[1])) {
        return Errorf("правило [%s] ссылается на несуществующую группу/узел: %s", rule, parts[1]);
      }
      continue;
    }
    // Splitting at commas cuts inside nested rules. "AND,((DOMAIN,site),(NETWORK,UDP)),Missing"
    // gives "site)" as its third part, so these rule types are not checked.
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") continue;
    // A two-part rule other than MATCH, such as "DOMAIN-SUFFIX,site", has no target to check.
    if (parts.size() < 3) continue;
    // For RULE-SET, the second part must be a key of rule-providers, and it is checked before the
    // target.
    if (type == "RULE-SET" && !ruleProviders.contains(parts[1])) {
      return Errorf("правило [%s] ссылается на несуществующий rule-provider: %s", rule, parts[1]);
    }
    // The target is always the third part. Later parts, such as no-resolve, are ignored.
    if (!targets.contains(parts[2])) {
      return Errorf("правило [%s] ссылается на несуществующую группу/узел: %s", rule, parts[2]);
    }
  }
  return {};
}

}  // namespace ost::profiles
