#include "lite/servers_scan.h"

#include <yaml.h>

#include <deque>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/yaml/yaml.h"

namespace ost::lite {
namespace {

// The tree reader's default bound on nesting (yaml::ParseOptions::maxDepth):
// a collection opening at this depth is an error there, so the scan gives up.
constexpr size_t kMaxDepth = 256;
// Mappings with more keys than this get a hash index for the duplicate check.
constexpr size_t kIndexThreshold = 16;

// The fixed parts of the encoding: `{"name":"","type":""}` and
// `{"name":"","type":"","members":[],"providers":[],"selected":""}`; each
// member or provider adds its quotes. Commas are not counted.
constexpr size_t kNodeOverhead = 21;
constexpr size_t kGroupOverhead = 63;
constexpr size_t kListItemOverhead = 2;
// `{"profileId":"","selector":"","groups":[],"nodes":[]}`
constexpr size_t kListingOverhead = 53;

// What a node means at its place in the document.
enum class Role : uint8_t {
  kRoot,
  kIgnored,
  kRules,
  kRule,
  kProxies,
  kProxy,
  kProxyName,
  kProxyType,
  kGroups,
  kGroup,
  kGroupName,
  kGroupType,
  kMembers,
  kMember,
  kProviders,
  kProvider,
};

std::string_view cstr(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

yaml::Style styleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return yaml::Style::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return yaml::Style::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return yaml::Style::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return yaml::Style::kFolded;
    default:
      return yaml::Style::kPlain;
  }
}

bool isList(Role r) {
  return r == Role::kRules || r == Role::kProxies || r == Role::kGroups || r == Role::kMembers ||
         r == Role::kProviders;
}

class Scanner {
 public:
  Scanner(std::string_view profileID, std::string_view document, size_t budget)
      : document_(document), budget_(budget) {
    out_.servers.profileId = std::string(profileID);
    bound_ = kListingOverhead + profileID.size();
  }

  ScanResult Run() {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return unsure();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document_.data()),
                                 document_.size());
    ScanOutcome outcome = ScanOutcome::kUnsure;
    for (bool done = false; !done;) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser, &ev) == 0) break;
      done = true;
      switch (onEvent(ev)) {
        case Step::kGoOn:
          done = false;
          break;
        case Step::kListed:
          outcome = ScanOutcome::kListed;
          break;
        case Step::kOverBudget:
          outcome = ScanOutcome::kOverBudget;
          break;
        case Step::kUnsure:
          break;
      }
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    out_.outcome = outcome;
    out_.encodedAtLeast = bound_;
    if (outcome != ScanOutcome::kListed) dropListing();
    return std::move(out_);
  }

 private:
  enum class Step : uint8_t { kGoOn, kListed, kUnsure, kOverBudget };

  struct Frame {
    Role role;
    bool isMap;
    bool haveKey = false;  // mappings: a key waits for its value
    Role valueRole = Role::kIgnored;
    size_t keyStart = 0;  // the mapping's keys are keys_[keyStart, keyTop_)
    std::unordered_set<std::string_view> index;
  };

  ScanResult unsure() {
    out_.outcome = ScanOutcome::kUnsure;
    dropListing();
    return std::move(out_);
  }

  // Only a complete listing is handed out.
  void dropListing() {
    out_.servers.selector.clear();
    out_.servers.groups.clear();
    out_.servers.nodes.clear();
  }

  Step onEvent(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        return Step::kGoOn;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Only the first document counts; an empty stream is an empty listing.
        return Step::kListed;
      case YAML_ALIAS_EVENT:
        return Step::kUnsure;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        if (s.anchor != nullptr) return Step::kUnsure;
        const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag != nullptr) return onTaggedScalar(text, s.style, cstr(s.tag));
        return onScalar(text, s.style == YAML_PLAIN_SCALAR_STYLE);
      }
      case YAML_SEQUENCE_START_EVENT:
        if (ev.data.sequence_start.anchor != nullptr) return Step::kUnsure;
        return onStart(false, ev.data.sequence_start.tag != nullptr);
      case YAML_MAPPING_START_EVENT:
        if (ev.data.mapping_start.anchor != nullptr) return Step::kUnsure;
        return onStart(true, ev.data.mapping_start.tag != nullptr);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return onEnd();
    }
    return Step::kUnsure;
  }

  // The role of the next value in the collection on top of the stack.
  Role childRole(const Frame& f) const {
    switch (f.role) {
      case Role::kRoot:
      case Role::kProxy:
      case Role::kGroup:
        return f.valueRole;
      case Role::kRules:
        return Role::kRule;
      case Role::kProxies:
        return Role::kProxy;
      case Role::kGroups:
        return Role::kGroup;
      case Role::kMembers:
        return Role::kMember;
      case Role::kProviders:
        return Role::kProvider;
      default:
        return Role::kIgnored;
    }
  }

  static Role keyRole(Role mapRole, std::string_view key) {
    switch (mapRole) {
      case Role::kRoot:
        if (key == "rules") return Role::kRules;
        if (key == "proxies") return Role::kProxies;
        if (key == "proxy-groups") return Role::kGroups;
        return Role::kIgnored;
      case Role::kProxy:
        if (key == "name") return Role::kProxyName;
        if (key == "type") return Role::kProxyType;
        return Role::kIgnored;
      case Role::kGroup:
        if (key == "name") return Role::kGroupName;
        if (key == "type") return Role::kGroupType;
        if (key == "proxies") return Role::kMembers;
        if (key == "use") return Role::kProviders;
        return Role::kIgnored;
      default:
        return Role::kIgnored;
    }
  }

  // Records a key of the mapping on top; false when it is a merge key or
  // repeats an earlier key of the same mapping.
  bool addKey(Frame& f, std::string_view key, bool plain) {
    if (plain && key == "<<") return false;
    const size_t count = keyTop_ - f.keyStart;
    if (!f.index.empty()) {
      if (f.index.contains(key)) return false;
    } else {
      for (size_t i = f.keyStart; i < keyTop_; ++i) {
        if (keys_[i] == key) return false;
      }
    }
    if (keyTop_ == keys_.size()) keys_.emplace_back();
    keys_[keyTop_].assign(key);
    ++keyTop_;
    if (!f.index.empty()) {
      f.index.insert(keys_[keyTop_ - 1]);
    } else if (count + 1 > kIndexThreshold) {
      for (size_t i = f.keyStart; i < keyTop_; ++i) f.index.insert(keys_[i]);
    }
    return true;
  }

  Step charge(size_t bytes) {
    bound_ += bytes;
    return bound_ > budget_ ? Step::kOverBudget : Step::kGoOn;
  }

  Step onScalar(std::string_view text, bool plain) {
    if (depth_ == 0) return Step::kUnsure;  // a scalar document: the tree decoding decides
    Frame& f = stack_[depth_ - 1];
    if (f.isMap && !f.haveKey) {
      if (!addKey(f, text, plain)) return Step::kUnsure;
      f.haveKey = true;
      f.valueRole = keyRole(f.role, text);
      return Step::kGoOn;
    }
    const Role role = childRole(f);
    f.haveKey = false;
    // A plain null gives an empty value (a missing list, an empty name).
    const bool null = plain && (text.empty() || text == "~" || text == "null" || text == "Null" ||
                                text == "NULL");
    if (null) text = {};
    LiteServers& s = out_.servers;
    switch (role) {
      case Role::kIgnored:
        return Step::kGoOn;
      case Role::kRule:
        if (auto target = matchRuleTarget(text)) {
          bound_ -= s.selector.size();
          s.selector = std::move(*target);
          return charge(s.selector.size());
        }
        return Step::kGoOn;
      case Role::kProxy:
        if (!null) return Step::kUnsure;
        s.nodes.emplace_back();
        return charge(kNodeOverhead);
      case Role::kGroup:
        if (!null) return Step::kUnsure;
        s.groups.emplace_back();
        return charge(kGroupOverhead);
      case Role::kProxyName:
        s.nodes.back().name.assign(text);
        return charge(text.size());
      case Role::kProxyType:
        s.nodes.back().type.assign(text);
        return charge(text.size());
      case Role::kGroupName:
        s.groups.back().name.assign(text);
        return charge(text.size());
      case Role::kGroupType:
        s.groups.back().type.assign(text);
        return charge(text.size());
      case Role::kMember:
        s.groups.back().members.emplace_back(text);
        return charge(text.size() + kListItemOverhead);
      case Role::kProvider:
        s.groups.back().providers.emplace_back(text);
        return charge(text.size() + kListItemOverhead);
      default:
        // A list key with a scalar: null means none, anything else is an error.
        return isList(role) && null ? Step::kGoOn : Step::kUnsure;
    }
  }

  // A tagged value is only read past: a tag may change what a value means,
  // and one that does not fit its text is an error, which the tree decoding
  // reports. Tagged keys are left to the tree decoding as well.
  Step onTaggedScalar(std::string_view text, yaml_scalar_style_t style, std::string_view tag) {
    if (depth_ == 0) return Step::kUnsure;
    Frame& f = stack_[depth_ - 1];
    if ((f.isMap && !f.haveKey) || childRole(f) != Role::kIgnored) return Step::kUnsure;
    f.haveKey = false;
    auto checked = yaml::Node::Scalar(std::string(text), styleOf(style), std::string(tag));
    return checked ? Step::kGoOn : Step::kUnsure;
  }

  Step onStart(bool isMap, bool tagged) {
    if (depth_ >= kMaxDepth) return Step::kUnsure;
    Role role = Role::kRoot;
    if (depth_ > 0) {
      Frame& parent = stack_[depth_ - 1];
      if (parent.isMap && !parent.haveKey) return Step::kUnsure;  // a collection as a key
      role = childRole(parent);
      parent.haveKey = false;
    }
    if (tagged && role != Role::kIgnored) return Step::kUnsure;
    if (role == Role::kIgnored) {
      // Read past, but keys are still checked for duplicates and nesting is bounded.
    } else if (isList(role)) {
      if (isMap) return Step::kUnsure;
    } else if (role == Role::kRoot || role == Role::kProxy || role == Role::kGroup) {
      if (!isMap) return Step::kUnsure;
    } else {
      return Step::kUnsure;  // a collection where a scalar is read
    }
    if (role == Role::kProxy) {
      out_.servers.nodes.emplace_back();
      if (charge(kNodeOverhead) == Step::kOverBudget) return Step::kOverBudget;
    } else if (role == Role::kGroup) {
      out_.servers.groups.emplace_back();
      if (charge(kGroupOverhead) == Step::kOverBudget) return Step::kOverBudget;
    }
    if (depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[depth_++];
    f.role = role;
    f.isMap = isMap;
    f.haveKey = false;
    f.valueRole = Role::kIgnored;
    f.keyStart = keyTop_;
    f.index.clear();
    return Step::kGoOn;
  }

  Step onEnd() {
    if (depth_ == 0) return Step::kUnsure;
    keyTop_ = stack_[--depth_].keyStart;
    return Step::kGoOn;
  }

  std::string_view document_;
  size_t budget_;
  size_t bound_ = 0;
  ScanResult out_;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  // The keys of the open mappings; a deque, so that the views in the frames'
  // indexes stay valid while it grows. Strings are reused, not freed.
  std::deque<std::string> keys_;
  size_t keyTop_ = 0;
};

}  // namespace

ScanResult scanLiteServers(std::string_view profileID, std::string_view document, size_t budget) {
  try {
    Scanner s(profileID, document, budget);
    return s.Run();
  } catch (...) {
    // Out of memory: the tree decoding reports what it finds.
    ScanResult r;
    r.servers.profileId = std::string(profileID);
    return r;
  }
}

}  // namespace ost::lite
