// The document-level rules: proxies (adapter.ParseProxy and the duplicate
// check of config.parseProxies), groups (outboundgroup.ParseProxyGroup and
// config.proxyGroupsDagSort) and rules (config.parseRules, rules.ParseRule).
#include "check.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "decoder.h"
#include "options.h"
#include "proxies.h"

namespace ost::loadcheck {
namespace {

// Upper-cases ASCII letters only, so rule types and modes compare without locale effects. Other
// bytes pass through unchanged, which leaves UTF-8 names intact.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Strips spaces, tabs and line breaks from both ends. An all-blank input gives an empty string.
std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The keys of config.RawConfig and config.RawDNS; yaml.v3 drops any other
// without a word.
const std::set<std::string, std::less<>>& rawConfigKeys() {
  // The transparent comparator std::less<> lets contains() take string-like keys without building
  // a std::string first.
  static const std::set<std::string, std::less<>> k = {"port",
                                                       "socks-port",
                                                       "redir-port",
                                                       "tproxy-port",
                                                       "mixed-port",
                                                       "ss-config",
                                                       "vmess-config",
                                                       "inbound-tfo",
                                                       "inbound-mptcp",
                                                       "authentication",
                                                       "skip-auth-prefixes",
                                                       "lan-allowed-ips",
                                                       "lan-disallowed-ips",
                                                       "allow-lan",
                                                       "bind-address",
                                                       "mode",
                                                       "unified-delay",
                                                       "log-level",
                                                       "ipv6",
                                                       "external-controller",
                                                       "external-controller-pipe",
                                                       "external-controller-unix",
                                                       "external-controller-tls",
                                                       "external-controller-cors",
                                                       "external-ui",
                                                       "external-ui-url",
                                                       "external-ui-name",
                                                       "external-doh-server",
                                                       "secret",
                                                       "interface-name",
                                                       "routing-mark",
                                                       "tunnels",
                                                       "geo-auto-update",
                                                       "geo-update-interval",
                                                       "geodata-mode",
                                                       "geodata-loader",
                                                       "geosite-matcher",
                                                       "tcp-concurrent",
                                                       "find-process-mode",
                                                       "global-client-fingerprint",
                                                       "global-ua",
                                                       "etag-support",
                                                       "keep-alive-idle",
                                                       "keep-alive-interval",
                                                       "disable-keep-alive",
                                                       "proxy-providers",
                                                       "rule-providers",
                                                       "proxies",
                                                       "proxy-groups",
                                                       "rules",
                                                       "sub-rules",
                                                       "listeners",
                                                       "hosts",
                                                       "dns",
                                                       "ntp",
                                                       "tun",
                                                       "tuic-server",
                                                       "iptables",
                                                       "experimental",
                                                       "profile",
                                                       "geox-url",
                                                       "sniffer",
                                                       "tls",
                                                       "clash-for-android"};
  return k;
}
const std::set<std::string, std::less<>>& rawDNSKeys() {
  static const std::set<std::string, std::less<>> k = {"enable",
                                                       "prefer-h3",
                                                       "ipv6",
                                                       "ipv6-timeout",
                                                       "use-hosts",
                                                       "use-system-hosts",
                                                       "respect-rules",
                                                       "nameserver",
                                                       "fallback",
                                                       "fallback-filter",
                                                       "listen",
                                                       "enhanced-mode",
                                                       "fake-ip-range",
                                                       "fake-ip-filter",
                                                       "fake-ip-filter-mode",
                                                       "default-nameserver",
                                                       "cache-algorithm",
                                                       "nameserver-policy",
                                                       "proxy-server-nameserver",
                                                       "direct-nameserver",
                                                       "direct-nameserver-follow-policy"};
  return k;
}

// Every unknown top-level key gets its own finding. The mode, log-level and dns checks below each
// run only when their key is present.
void checkTopLevel(const yaml::Node& doc, std::vector<Finding>& out) {
  const Sink sink("document", out);
  for (const auto& e : doc.Entries()) {
    if (!rawConfigKeys().contains(e.key)) {
      sink.Add(Sprintf("unknown top-level key %q is ignored", e.key), "config.UnmarshalRawConfig");
    }
  }
  // mode is compared after upper-casing, so "Rule", "global" and "DIRECT" all pass.
  if (const auto* mode = doc.Find("mode"); mode != nullptr) {
    const std::string m = upper(Str(mode));
    if (m != "RULE" && m != "GLOBAL" && m != "DIRECT") {
      sink.Add(Sprintf("mode %q is not rule, global or direct", Str(mode)),
               "tunnel.TunnelMode.UnmarshalYAML");
    }
  }
  // log-level is not case-folded and must equal one of the lower-case names exactly, so "Info" is
  // reported.
  if (const auto* level = doc.Find("log-level"); level != nullptr) {
    if (!std::set<std::string>{"debug", "info", "warning", "error", "silent"}.contains(
            Str(level))) {
      sink.Add(Sprintf("log-level %q is unknown", Str(level)), "log.LogLevel.UnmarshalYAML");
    }
  }
  // A dns value that is not a mapping gets no dns checks at all.
  if (const auto* dns = doc.Find("dns"); dns != nullptr && dns->IsMapping()) {
    for (const auto& e : dns->Entries()) {
      if (!rawDNSKeys().contains(e.key)) {
        sink.Add(Sprintf("unknown dns key %q is ignored", e.key), "config.UnmarshalRawConfig");
      }
    }
    if (const auto* em = dns->Find("enhanced-mode"); em != nullptr) {
      const std::string m = Str(em);
      if (m != "fake-ip" && m != "redir-host" && m != "normal") {
        sink.Add(Sprintf("dns enhanced-mode %q is unknown", m), "C.DNSMode.UnmarshalYAML");
      }
    }
  }
}

// Holds the names that groups, rules and dialer-proxy may refer to: proxies (each with its
// dialer-proxy), group names, and the built-in policies.
struct Names {
  std::map<std::string, std::string, std::less<>> proxies;  // name -> dialer-proxy
  std::set<std::string, std::less<>> groups;
  // Built-ins are included, so the duplicate checks that go through Has also catch a proxy named,
  // for example, DIRECT.
  bool Has(std::string_view n) const {
    static const std::set<std::string_view> kBuiltin = {"DIRECT",     "REJECT", "REJECT-DROP",
                                                        "COMPATIBLE", "PASS",   "GLOBAL"};
    return kBuiltin.contains(n) || proxies.contains(n) || groups.contains(n);
  }
};

// Each entry is checked on its own. An entry that is not a mapping, has no string type, or has a
// type without a schema gets one finding, is not decoded and is not registered as a name.
void checkProxies(const yaml::Node& list, Names& names, std::vector<Finding>& out) {
  if (!list.IsSequence()) {
    Sink("proxies", out).Add("proxies is not a list", "config.UnmarshalRawConfig");
    return;
  }
  for (size_t i = 0; i < list.Items().size(); ++i) {
    const yaml::Node& p = list.Items()[i];
    const yaml::Node* typeNode = p.IsMapping() ? p.Find("type") : nullptr;
    // A type that is present but not a string counts as missing.
    const std::string type = typeNode != nullptr && typeNode->IsString() ? typeNode->Text() : "";
    const std::string name = p.IsMapping() ? Str(Lookup(p, "name", true)) : "";
    // Named by name and type, not position, so that a finding stays the same
    // line when proxies before it come and go.
    const Sink sink(Sprintf("proxy %q (%s)", name, type), out);
    if (!p.IsMapping()) {
      sink.Add("not a mapping", "config.UnmarshalRawConfig");
      continue;
    }
    if (type.empty()) {
      sink.Add("missing type", "adapter.ParseProxy");
      continue;
    }
    // A null schema means the type is unknown to this checker.
    const Schema* schema = ProxyOptions(type);
    if (schema == nullptr) {
      sink.Add(Sprintf("unsupport proxy type: %s", type), "adapter.ParseProxy");
      continue;
    }
    // Decode checks the fields against the type's schema and CheckProxy applies the per-type
    // rules. Both report through the same sink, so their findings carry this proxy's label.
    Decode(p, *schema, true, true, "", sink);
    CheckProxy(p, type, sink);
    // The duplicate check runs before the name is registered, so the second of two equal names is
    // reported. The map entry is then overwritten with the later proxy's dialer-proxy.
    if (names.Has(name)) {
      sink.Add(Sprintf("proxy %s is the duplicate name", name), "config.parseProxies");
    }
    names.proxies[name] = Str(Lookup(p, "dialer-proxy", true));
  }
}

// The group members that are groups, for the loop check.
using Edges = std::map<std::string, std::vector<std::string>, std::less<>>;

// Works in passes: collect all group names, report duplicates, parse each group while recording
// group-to-group edges, and finally search those edges for a loop.
void checkGroups(const yaml::Node& list, Names& names, std::vector<Finding>& out) {
  if (!list.IsSequence()) {
    Sink("proxy-groups", out).Add("proxy-groups is not a list", "config.UnmarshalRawConfig");
    return;
  }
  // Every group name is known before any group is parsed.
  std::vector<std::string> groupNames;
  // A group without a string name still gets an empty slot, so groupNames stays index-aligned with
  // the list items. The empty slot is skipped in the later passes.
  for (size_t i = 0; i < list.Items().size(); ++i) {
    const yaml::Node& g = list.Items()[i];
    const yaml::Node* n = g.IsMapping() ? g.Find("name") : nullptr;
    if (n == nullptr || !n->IsString()) {
      Sink(Sprintf("proxy group %d", i), out).Add("missing name", "config.parseProxies");
      groupNames.emplace_back();
      continue;
    }
    groupNames.push_back(n->Text());
  }
  // A clash with a proxy name and a repeated group name are reported separately, so one group can
  // receive both findings.
  for (const auto& n : groupNames) {
    if (!n.empty() && names.proxies.contains(n)) {
      Sink(Sprintf("proxy group %q", n), out)
          .Add(Sprintf("proxy group %s: the duplicate name", n), "config.parseProxies");
    }
    // insert returns false in .second when the name was already in the set, which marks the
    // repeat.
    if (!n.empty() && !names.groups.insert(n).second) {
      Sink(Sprintf("proxy group %q", n), out)
          .Add(Sprintf("proxy group %s: the duplicate name", n), "config.parseProxies");
    }
  }
  Edges edges;
  for (size_t i = 0; i < list.Items().size(); ++i) {
    const yaml::Node& g = list.Items()[i];
    // Because names.groups is complete before this pass, a member may refer to a group that
    // appears later in the list.
    if (!g.IsMapping() || groupNames[i].empty()) continue;
    const Sink sink(Sprintf("proxy group %q", groupNames[i]), out);
    Decode(g, GroupOptions(), true, false, "", sink);
    const std::string type = Str(g.Find("type"));
    if (type != "select" && type != "url-test" && type != "fallback" && type != "load-balance" &&
        type != "relay") {
      sink.Add(Sprintf("unsupported type: %s", type), "outboundgroup.ParseProxyGroup");
    }
    const auto members = Strs(Lookup(g, "proxies", false));
    // Either include-all flag supplies members, so such a group is accepted without proxies or
    // use.
    const bool includeAll =
        Bool(Lookup(g, "include-all", false)) || Bool(Lookup(g, "include-all-proxies", false));
    if (members.empty() && Strs(Lookup(g, "use", false)).empty() && !includeAll) {
      sink.Add("`use` or `proxies` missing", "outboundgroup.ParseProxyGroup");
    }
    // Only members that are groups become edges, because proxies and built-ins have no members and
    // cannot close a loop.
    for (const auto& m : members) {
      if (!names.Has(m)) sink.Add(Sprintf("'%s' not found", m), "outboundgroup.getProxies");
      if (names.groups.contains(m)) edges[groupNames[i]].push_back(m);
    }
    // The document's proxy-providers key is not consulted here, so every use entry is reported.
    for (const auto& u : Strs(Lookup(g, "use", false))) {
      sink.Add(Sprintf("'%s' not found: the document has no proxy-providers", u),
               "outboundgroup.getProviders");
    }
    if (const auto* tol = g.Find("tolerance"); tol != nullptr) {
      if (type != "url-test") {
        sink.Add("tolerance is read only for url-test groups", "outboundgroup.parseURLTestOption");
      } else if (!(tol->IsScalar() && tol->Type() == yaml::ScalarType::kInt)) {
        sink.Add(Sprintf("tolerance %s is not a YAML integer and is silently ignored", tol->Text()),
                 "outboundgroup.parseURLTestOption");
      }
    }
    if (const auto* st = g.Find("strategy"); st != nullptr) {
      if (type != "load-balance") {
        sink.Add("strategy is read only for load-balance groups", "outboundgroup.parseStrategy");
      } else if (!st->IsString()) {
        sink.Add("strategy is not a string and silently means consistent-hashing",
                 "outboundgroup.parseStrategy");
      } else if (st->Text() != "consistent-hashing" && st->Text() != "round-robin" &&
                 st->Text() != "sticky-sessions") {
        sink.Add(Sprintf("unsupported strategy: %s", st->Text()), "outboundgroup.NewLoadBalance");
      }
    }
  }
  // config.proxyGroupsDagSort: a group that reaches itself through its members.
  std::map<std::string, int, std::less<>> state;  // 1 visiting, 2 done
  // A depth-first search with two marks. 1 flags a group on the current path, so meeting it again
  // means a cycle; 2 flags a group fully explored, which is never searched again. For A→B→A,
  // loops(A) marks A, loops(B) marks B, then sees A marked 1 and returns true.
  std::function<bool(const std::string&)> loops = [&](const std::string& n) {
    int& s = state[n];
    if (s == 1) return true;
    if (s == 2) return false;
    s = 1;
    for (const auto& m : edges[n]) {
      if (loops(m)) return true;
    }
    state[n] = 2;
    return false;
  };
  // names.groups is sorted, so the search starts from groups in name order. Only the first loop
  // found is reported, under the name of the group the search started from.
  for (const auto& n : names.groups) {
    if (state[n] == 0 && loops(n)) {
      Sink(Sprintf("proxy group %q", n), out)
          .Add("loop is detected in ProxyGroup", "config.proxyGroupsDagSort");
      break;
    }
  }
}

// Runs after groups are registered, so a dialer-proxy may name a group as well as a proxy.
void checkDialerProxies(const Names& names, std::vector<Finding>& out) {
  for (const auto& [name, via] : names.proxies) {
    if (via.empty()) continue;
    // The equality test catches a proxy that dials through itself, which Has alone would accept.
    if (via == name || !names.Has(via)) {
      Sink(Sprintf("proxy %q", name), out)
          .Add(Sprintf("dialer-proxy %q names no proxy or group: every dial fails", via),
               "proxydialer.NewByName");
    }
  }
}

void checkRules(const yaml::Node& list, const Names& names, std::vector<Finding>& out) {
  if (!list.IsSequence()) {
    Sink("rules", out).Add("rules is not a list", "config.UnmarshalRawConfig");
    return;
  }
  static const std::set<std::string, std::less<>> kTypes = {"DOMAIN",
                                                            "DOMAIN-SUFFIX",
                                                            "DOMAIN-KEYWORD",
                                                            "DOMAIN-REGEX",
                                                            "GEOSITE",
                                                            "GEOIP",
                                                            "SRC-GEOIP",
                                                            "IP-ASN",
                                                            "SRC-IP-ASN",
                                                            "IP-CIDR",
                                                            "IP-CIDR6",
                                                            "SRC-IP-CIDR",
                                                            "IP-SUFFIX",
                                                            "SRC-IP-SUFFIX",
                                                            "SRC-PORT",
                                                            "DST-PORT",
                                                            "IN-PORT",
                                                            "DSCP",
                                                            "PROCESS-NAME",
                                                            "PROCESS-PATH",
                                                            "PROCESS-NAME-REGEX",
                                                            "PROCESS-PATH-REGEX",
                                                            "NETWORK",
                                                            "UID",
                                                            "IN-TYPE",
                                                            "IN-USER",
                                                            "IN-NAME",
                                                            "SUB-RULE",
                                                            "AND",
                                                            "OR",
                                                            "NOT",
                                                            "RULE-SET",
                                                            "MATCH"};
  // Each rule string is split on every comma and the pieces are trimmed. "DOMAIN-SUFFIX,
  // example.com ,Proxy" gives DOMAIN-SUFFIX, example.com and Proxy.
  for (size_t i = 0; i < list.Items().size(); ++i) {
    const std::string line = Str(&list.Items()[i]);
    const Sink sink(Sprintf("rules[%d] [%s]", i, line), out);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      const size_t comma = line.find(',', start);
      // For the last piece comma is npos, so comma - start wraps to a huge count and substr takes
      // the rest of the line.
      parts.push_back(trim(std::string_view(line).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const std::string type = upper(parts[0]);
    // These types may carry commas inside their payload (a regex such as a{1,3}), so only the last
    // piece is treated as the target and nothing else is checked. A SUB-RULE target is not looked
    // up among names.
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" ||
        type == "DOMAIN-REGEX" || type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX") {
      if (!names.Has(parts.back()) && type != "SUB-RULE") {
        sink.Add(Sprintf("proxy [%s] not found", parts.back()), "config.parseRules");
      }
      continue;
    }
    // A single piece has no target, so a bare "MATCH" gets this finding.
    if (parts.size() < 2) {
      sink.Add("format invalid", "config.parseRules");
      continue;
    }
    size_t l = parts.size();
    parts.resize(std::max<size_t>(parts.size(), 4));
    if (type == "MATCH") l = 2;
    if (l >= 3) l = 3;
    const std::string payload = l >= 3 ? parts[1] : "";
    const std::string target = parts[l - 1];
    // The target is checked even when the rule type is unknown, so a misspelt type can give two
    // findings.
    if (!names.Has(target)) {
      sink.Add(Sprintf("proxy [%s] not found", target), "config.parseRules");
    }
    if (!kTypes.contains(type)) {
      sink.Add(Sprintf("unsupported rule type %s", parts[0]), "rules.ParseRule");
      continue;
    }
    if ((type == "IP-CIDR" || type == "IP-CIDR6" || type == "SRC-IP-CIDR") &&
        !ParsePrefix(payload)) {
      sink.Add(Sprintf("payload %q is not a CIDR", payload), "common.NewIPCIDR");
    }
    // Pieces from index l onward are parameters, which for MATCH starts right after its target.
    // Empty pieces, including the padding, are skipped.
    for (size_t k = l; k < parts.size(); ++k) {
      if (!parts[k].empty() && parts[k] != "no-resolve" && parts[k] != "src") {
        sink.Add(Sprintf("parameter %q is unknown and silently ignored", parts[k]),
                 "common.ParseParams");
      }
    }
  }
}

}  // namespace

// Renders a finding as "where: message [mirrors]".
std::string Finding::String() const { return Sprintf("%s: %s [%s]", where, message, mirrors); }

// Proxies are checked before groups, and groups before dialer-proxies and rules, because each
// later step looks names up in what the earlier steps registered. An absent or null section is
// skipped without a finding.
std::vector<Finding> CheckDocument(const yaml::Node& doc) {
  std::vector<Finding> out;
  // A document that is not a mapping gets this one finding and no further checks.
  if (!doc.IsMapping()) {
    out.push_back({"document", "not a mapping", "config.UnmarshalRawConfig"});
    return out;
  }
  checkTopLevel(doc, out);
  Names names;
  if (const auto* p = doc.Find("proxies"); p != nullptr && !p->IsNull()) {
    checkProxies(*p, names, out);
  }
  if (const auto* g = doc.Find("proxy-groups"); g != nullptr && !g->IsNull()) {
    checkGroups(*g, names, out);
  }
  checkDialerProxies(names, out);
  if (const auto* r = doc.Find("rules"); r != nullptr && !r->IsNull()) checkRules(*r, names, out);
  return out;
}

}  // namespace ost::loadcheck
