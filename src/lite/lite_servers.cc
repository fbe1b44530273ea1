/*
 * Turns a profile's YAML document into LiteServers and into its compact JSON listing.
 * parseLiteServers tries the event scan from servers_scan.h first and falls back to
 * parseLiteServersTree, which walks the full YAML tree and reports decoding errors in yaml.v3's
 * wording. Both paths end in applyChoices, which marks each group's selected member from the
 * stored choices. encodeLiteServers writes the JSON by hand in the same key order as the to_json
 * overloads, so its bytes equal json::Dump's. LiteServersCache keeps the parsed view and the
 * encoded text under mu_, keyed by profile ID and the whole document text, and releases the lock
 * while parsing or encoding.
 */
#include "lite/lite_servers.h"

#include <cctype>

#include "base/format.h"
#include "base/utf8.h"
#include "base/yaml/yaml.h"
#include "lite/servers_scan.h"

namespace ost::lite {
namespace {

// Strips leading and trailing bytes that std::isspace accepts, one byte at a time; each byte is
// cast to unsigned char because passing a negative char to isspace is undefined.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Compares byte by byte through std::tolower; strings of different lengths are rejected before the
// loop.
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

// Any kind other than sequence or mapping, scalars included, is reported as !!str.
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
  // A sequence or mapping where a string is expected fails; for example `name: [x]` gives "cannot
  // unmarshal !!seq into string".
  if (!n->IsScalar()) return Mismatch(*n, "string");
  return std::string(*n->AsText());
}

// A missing or null key gives an empty list, and a non-sequence fails against "[]string". Each
// item goes through Text, so a nested collection fails against "string", and the first error stops
// the loop.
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
    // substr(2) drops the leading "[]", so a bad item is reported against the element type. For
    // example, the item `- just a name` under proxies fails against "appcore.liteProxy". Null
    // items pass this check.
    if (!item.IsNull() && !item.IsMapping()) return Mismatch(item, target.substr(2));
  }
  // The span does not own the nodes, so the caller must keep the parsed root alive while using it.
  return n->Items();
}

}  // namespace

// The key order must stay the same as the literals in encodeLiteServers, or the two encodings stop
// matching byte for byte.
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

namespace {

// The member shown as chosen: the stored choice when it is a member, else the
// first member, else "".
const std::string& selectedMember(const LiteGroup& g,
                                  const std::map<std::string, std::string>& choices) {
  // A static empty string lets the no-member case return a reference. The other results are
  // references into g.members, so they are valid only while the group is.
  static const std::string kNone;
  // For example, with choices {PROXY: B} and members [A, B] the result is B. With {Auto: gone} and
  // members [A, 1.0] the result falls back to A.
  if (auto choice = choices.find(g.name); choice != choices.end()) {
    for (const auto& m : g.members) {
      if (m == choice->second) return m;
    }
  }
  return g.members.empty() ? kNone : g.members.front();
}

// Appends `s` as a JSON string. Text that needs no escaping is copied; the
// rest goes through the JSON library, so both paths give json::Dump's bytes.
void appendJsonString(std::string& out, std::string_view s) {
  // Any control byte, quote or backslash sends the whole string through json::Dump. Otherwise the
  // bytes are copied between quotes.
  bool ascii = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      out += json::Dump(json::OrderedJson(std::string(s)));
      return;
    }
    // Records whether any byte is 0x80 or above, so the UTF-8 check below runs only for such
    // strings.
    ascii = ascii && c < 0x80;
  }
  // Non-ASCII text that is not valid UTF-8 is also left to json::Dump instead of being copied raw.
  if (!ascii && !utf8::Valid(s)) {
    out += json::Dump(json::OrderedJson(std::string(s)));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

// Items are joined with bare commas and no spaces, as json::Dump does; an empty list gives [].
void appendJsonStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, list[i]);
  }
  out += ']';
}

}  // namespace

// The first field must equal MATCH in any case after trimming. The target is the trimmed second
// field, and any further fields are dropped, so "MATCH,PROXY,x" gives "PROXY". A rule without a
// comma, such as "MATCH", gives nullopt.
std::optional<std::string> matchRuleTarget(std::string_view rule) {
  const size_t comma = rule.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  if (!EqualFoldASCII(Trim(rule.substr(0, comma)), "MATCH")) return std::nullopt;
  const size_t next = rule.find(',', comma + 1);
  // next - comma - 1 is the byte count between the two commas; npos takes the rest of the rule.
  return Trim(rule.substr(
      comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1));
}

std::string encodeLiteServers(const LiteServers& s,
                              const std::map<std::string, std::string>& choices) {
  // Estimates the output size from fixed per-item overheads plus the text lengths, for a single
  // reserve. Escaped text can exceed the estimate, which only costs a reallocation; the output
  // itself is unaffected.
  size_t size = 64 + s.profileId.size() + s.selector.size();
  for (const auto& n : s.nodes) size += 24 + n.name.size() + n.type.size();
  for (const auto& g : s.groups) {
    size += 72 + g.name.size() + g.type.size() + selectedMember(g, choices).size();
    for (const auto& m : g.members) size += 3 + m.size();
    for (const auto& p : g.providers) size += 3 + p.size();
  }
  std::string out;
  out.reserve(size);
  // The literals repeat the to_json key order without spaces, which is what makes the result equal
  // json::Dump of the same value.
  out += R"({"profileId":)";
  appendJsonString(out, s.profileId);
  out += R"(,"selector":)";
  appendJsonString(out, s.selector);
  out += R"(,"groups":[)";
  for (size_t i = 0; i < s.groups.size(); ++i) {
    const LiteGroup& g = s.groups[i];
    out += i > 0 ? R"(,{"name":)" : R"({"name":)";
    appendJsonString(out, g.name);
    out += R"(,"type":)";
    appendJsonString(out, g.type);
    out += R"(,"members":)";
    appendJsonStrings(out, g.members);
    out += R"(,"providers":)";
    appendJsonStrings(out, g.providers);
    out += R"(,"selected":)";
    appendJsonString(out, selectedMember(g, choices));
    out += '}';
  }
  out += R"(],"nodes":[)";
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    out += i > 0 ? R"(,{"name":)" : R"({"name":)";
    appendJsonString(out, s.nodes[i].name);
    out += R"(,"type":)";
    appendJsonString(out, s.nodes[i].type);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<LiteServers> parseLiteServers(std::string_view profileID, std::string_view document,
                                     const std::map<std::string, std::string>& choices) {
  // Any scan outcome other than kListed is handed to the tree parse, which gives both the
  // remaining results and the decoding errors.
  ScanResult scan = scanLiteServers(profileID, document);
  if (scan.outcome != ScanOutcome::kListed)
    return parseLiteServersTree(profileID, document, choices);
  applyChoices(scan.servers, choices);
  return std::move(scan.servers);
}

Result<LiteServers> parseLiteServersTree(std::string_view profileID, std::string_view document,
                                         const std::map<std::string, std::string>& choices) {
  // For a null or empty document, `out` holds only the profile ID and is the answer: empty
  // selector, groups and nodes.
  LiteServers out;
  out.profileId = std::string(profileID);
  auto root = yaml::Parse(document);
  if (!root) return root.error();
  if (root->IsNull()) return out;
  // A top-level sequence such as "- a\n- b\n" fails here.
  if (!root->IsMapping()) return Mismatch(*root, "appcore.liteProfileDocument");

  // All three keys are decoded before anything is built, so a shape error in any of them fails the
  // whole call and no partial listing is returned.
  auto rules = Strings(root->Find("rules"));
  if (!rules) return rules.error();
  auto proxies = Maps(root->Find("proxies"), "[]appcore.liteProxy");
  if (!proxies) return proxies.error();
  auto groups = Maps(root->Find("proxy-groups"), "[]appcore.liteProxyGroup");
  if (!groups) return groups.error();

  LiteServers result;
  result.profileId = out.profileId;
  // Rules are walked from the end, so the last MATCH rule wins ("MATCH,First", "MATCH,Second"
  // gives "Second"). With no MATCH rule the selector stays "".
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    if (auto target = matchRuleTarget(*it)) {
      result.selector = std::move(*target);
      break;
    }
  }

  result.nodes.reserve(proxies->size());
  for (const yaml::Node& p : *proxies) {
    // A missing name or type decodes as "" through Text's null rule; only a collection value
    // fails.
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
    // A group's `proxies` becomes its members and `use` its providers; a mapping in either place
    // fails.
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
  // Overwrites every group's selected value, so a previous selection on the same LiteServers never
  // survives.
  for (LiteGroup& group : s.groups) group.selected = selectedMember(group, choices);
}

// The caller must hold mu_. The same key keeps everything. A new ID or new document text drops the
// view, the encoded text, its choices and the lower bound, since all of them came from the old
// document.
void LiteServersCache::resetLocked(const std::string& profileID, std::string&& document) {
  if (profileID == profileID_ && document == document_) return;
  profileID_ = profileID;
  document_ = std::move(document);
  parsed_.reset();
  encodedAtLeast_ = 0;
  encoded_.reset();
  encodedChoices_.clear();
}

// The parse uses an empty choice map, so the cached view marks each group's first member, or "".
// Callers apply their own choices to the copy they receive.
Result<LiteServers> LiteServersCache::Get(const std::string& profileID, std::string document) {
  {
    std::lock_guard lock(mu_);
    // The hit path returns a copy of the shared view while the lock is held.
    if (parsed_ && profileID == profileID_ && document == document_) return *parsed_;
  }
  // Parsing happens without the lock; a concurrent call may store its view first, and resetLocked
  // then keys whatever is stored last.
  auto parsed = parseLiteServers(profileID, document, {});
  // Decoding errors are not stored, so the next call parses again.
  if (!parsed) return parsed;
  auto view = std::make_shared<const LiteServers>(*parsed);
  std::lock_guard lock(mu_);
  resetLocked(profileID, std::move(document));
  parsed_ = std::move(view);
  return parsed;
}

Result<LiteServersCache::Encoded> LiteServersCache::GetEncoded(
    const std::string& profileID, std::string document,
    const std::map<std::string, std::string>& choices, size_t limit) {
  std::shared_ptr<const LiteServers> view;
  {
    std::lock_guard lock(mu_);
    if (profileID == profileID_ && document == document_) {
      if (encoded_ && encodedChoices_ == choices) {
        // A cached text that is too long is refused without encoding again; a later call with a
        // larger limit can still return it.
        if (encoded_->size() > limit) return Error(kErrListingTooLarge);
        return encoded_;
      }
      // Without a view, an earlier over-budget scan left a lower bound. If that bound already
      // exceeds this limit, the call refuses without reading the document; otherwise it scans
      // again below.
      if (!parsed_ && encodedAtLeast_ > limit) return Error(kErrListingTooLarge);
      view = parsed_;
    }
  }
  if (!view) {
    ScanResult scan = scanLiteServers(profileID, document, limit);
    if (scan.outcome == ScanOutcome::kOverBudget) {
      std::lock_guard lock(mu_);
      // resetLocked runs before the bound is stored because, on a new key, it zeroes
      // encodedAtLeast_.
      resetLocked(profileID, std::move(document));
      encodedAtLeast_ = scan.encodedAtLeast;
      return Error(kErrListingTooLarge);
    }
    if (scan.outcome == ScanOutcome::kListed) {
      view = std::make_shared<const LiteServers>(std::move(scan.servers));
    } else {
      // Documents the scan does not list, such as ones with anchors, go through the tree. A
      // decoding error returns here without touching the cache.
      auto parsed = parseLiteServersTree(profileID, document, {});
      if (!parsed) return parsed.error();
      view = std::make_shared<const LiteServers>(std::move(*parsed));
    }
  }
  auto encoded = std::make_shared<const std::string>(encodeLiteServers(*view, choices));
  std::lock_guard lock(mu_);
  resetLocked(profileID, std::move(document));
  // The view is stored even when the text turns out too long, so Get and a later, larger limit
  // reuse the parse.
  parsed_ = std::move(view);
  // Text over the limit is not kept, so encoded_ and encodedChoices_ stay as they were.
  if (encoded->size() > limit) return Error(kErrListingTooLarge);
  encoded_ = encoded;
  encodedChoices_ = choices;
  return encoded;
}

Result<LiteServers> LiteProfileServers(appcore::Controller& c, const std::string& profileID,
                                       LiteServersCache* cache) {
  auto document = c.ReadProfileDocument(profileID);
  if (!document) return document.error();
  if (cache == nullptr) {
    return parseLiteServers(profileID, *document, c.ReadOfflineChoices(profileID));
  }
  // With a cache, the cached view's copy gets the stored choices below; the shared view itself
  // keeps its empty-choice selection.
  auto servers = cache->Get(profileID, std::move(*document));
  if (!servers) return servers;
  applyChoices(*servers, c.ReadOfflineChoices(profileID));
  return servers;
}

Result<LiteServersCache::Encoded> LiteProfileServersJSON(appcore::Controller& c,
                                                         const std::string& profileID,
                                                         LiteServersCache& cache, size_t limit) {
  auto document = c.ReadProfileDocument(profileID);
  if (!document) return document.error();
  // Choices are read on every call, so a changed choice misses encodedChoices_ and the listing is
  // encoded again.
  return cache.GetEncoded(profileID, std::move(*document), c.ReadOfflineChoices(profileID), limit);
}

}  // namespace ost::lite
