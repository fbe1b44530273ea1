/*
 * Builds the mihomo configuration map around converted proxies and renders it as YAML text. Build
 * sets the fixed settings and the DNS section, then the proxies list, and returns there when
 * ProxiesOnly is set. Otherwise it adds the proxy groups in a fixed order (the converter's groups,
 * the selector, the automatic url-test group) and ends with private-range DIRECT rules and a final
 * MATCH to the selector. Render encodes the map with yamlx and puts the header comment lines in
 * front of it. Blank or whitespace-only option strings fall back to their defaults through
 * orDefault.
 */
#include "xrayconv/mihomo/document.h"

#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace ost::xrayconv::mihomo {
namespace {

// Each range becomes one DIRECT rule, in this order, IPv4 first and then IPv6, ahead of the
// closing MATCH rule.
constexpr std::array<std::string_view, 9> kPrivateRanges = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "224.0.0.0/4", "::1/128",    "fc00::/7",      "fe80::/10"};

// A string of only whitespace counts as unset, so for example a SelectGroup of " " falls back to
// "PROXY".
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string orDefault(const std::string& v, std::string_view def) {
  return blank(v) ? std::string(def) : v;
}

yamlx::Map dnsMap() {
  yamlx::Map dns;
  dns.Set("enable", true);
  dns.Set("ipv6", true);
  dns.Set("enhanced-mode", "fake-ip");
  dns.Set("fake-ip-range", "198.18.0.1/16");
  dns.Set("nameserver", yamlx::FlowSeq{{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}});
  return dns;
}

yamlx::Seq nameSeq(const std::vector<std::string>& names) {
  yamlx::Seq s;
  s.items.reserve(names.size());
  for (const auto& n : names) s.items.emplace_back(n);
  return s;
}

// Only the health-checked types (fallback, url-test, load-balance) get url and interval. An
// interval below 1, such as 0 or -5, becomes 300. A group with no members gets no proxies key at
// all.
yamlx::Map groupMap(const Group& g, const DocumentOptions& opts) {
  yamlx::Map m;
  m.Set("name", g.Name);
  m.Set("type", g.Type);
  if (g.Type == "fallback" || g.Type == "url-test" || g.Type == "load-balance") {
    m.Set("url", orDefault(opts.TestURL, kDefaultTestURL));
    m.Set("interval", opts.TestInterval < 1 ? int64_t{300} : opts.TestInterval);
  }
  if (g.Type == "url-test") m.Set("tolerance", 50);
  if (g.Type == "load-balance" && !g.Strategy.empty()) m.Set("strategy", g.Strategy);
  if (!g.Members.empty()) m.Set("proxies", nameSeq(g.Members));
  return m;
}

}  // namespace

yamlx::Map Build(std::vector<yamlx::Map> proxies, const std::vector<Group>& groups,
                 const std::vector<std::string>& selectable, const DocumentOptions& opts) {
  yamlx::Map doc;
  const bool full = !opts.ProxiesOnly;
  if (full) {
    doc.Set("mixed-port", opts.MixedPort);
    doc.Set("allow-lan", opts.AllowLAN);
    doc.Set("mode", "rule");
    doc.Set("log-level", orDefault(opts.LogLevel, "info"));
    doc.Set("ipv6", true);
    // An empty ExternalController leaves the key out of the document, as the OptionsAndGroupKeys
    // test checks.
    doc.SetStr("external-controller", opts.ExternalController);
    doc.Set("dns", dnsMap());
  }
  // With no proxies the key is left out, not written as an empty list.
  if (!proxies.empty()) {
    yamlx::Seq list;
    list.items.reserve(proxies.size());
    for (auto& p : proxies) list.items.emplace_back(std::move(p));
    doc.Set("proxies", std::move(list));
  }
  if (!full) return doc;

  const std::string selectName = orDefault(opts.SelectGroup, "PROXY");
  const std::string autoName = orDefault(opts.AutoGroup, "AUTO");
  yamlx::Seq groupSeq;
  // When nothing is selectable, the converter's groups and the AUTO group are dropped, and the
  // selector offers only DIRECT, so the MATCH rule still names a group that exists.
  if (selectable.empty()) {
    yamlx::Map sel;
    sel.Set("name", selectName);
    sel.Set("type", "select");
    sel.Set("proxies", yamlx::FlowSeq{{"DIRECT"}});
    groupSeq.items.emplace_back(std::move(sel));
  } else {
    for (const auto& g : groups) {
      yamlx::Map m = groupMap(g, opts);
      if (g.Note.empty()) {
        groupSeq.items.emplace_back(std::move(m));
      } else {
        // The note is written as comment lines above the group; a two-line note gives two comment
        // lines.
        groupSeq.items.emplace_back(yamlx::WithComment(g.Note, std::move(m)));
      }
    }
    yamlx::Map sel;
    sel.Set("name", selectName);
    sel.Set("type", "select");
    yamlx::Seq selMembers;
    selMembers.items.reserve(selectable.size() + 2);
    // The selector lists the automatic group first, then the selectable names, then DIRECT. For
    // example, selectable {"a","b"} gives [AUTO, a, b, DIRECT].
    selMembers.items.emplace_back(autoName);
    for (const auto& n : selectable) selMembers.items.emplace_back(n);
    selMembers.items.emplace_back("DIRECT");
    sel.Set("proxies", std::move(selMembers));
    groupSeq.items.emplace_back(std::move(sel));

    yamlx::Map autoGroup;
    autoGroup.Set("name", autoName);
    autoGroup.Set("type", "url-test");
    autoGroup.Set("url", orDefault(opts.TestURL, kDefaultTestURL));
    autoGroup.Set("interval", opts.TestInterval < 1 ? int64_t{300} : opts.TestInterval);
    autoGroup.Set("tolerance", 50);
    // The automatic group tests only the selectable names; DIRECT is not among its members.
    autoGroup.Set("proxies", nameSeq(selectable));
    groupSeq.items.emplace_back(std::move(autoGroup));
  }
  doc.Set("proxy-groups", std::move(groupSeq));

  yamlx::Seq rules;
  for (std::string_view r : kPrivateRanges) {
    rules.items.emplace_back(Sprintf("IP-CIDR,%s,DIRECT,no-resolve", r));
  }
  // The catch-all rule comes last so that the private ranges match first, and it uses the same
  // selectName the selector was given.
  rules.items.emplace_back("MATCH," + selectName);
  doc.Set("rules", std::move(rules));
  return doc;
}

// If encoding fails, its error is returned before any header is added. With no header lines the
// body is returned without a leading blank line.
Result<std::string> Render(const yamlx::Map& doc, const std::vector<std::string>& headerLines) {
  auto body = yamlx::EncodeToString(doc);
  if (!body) return body.error();
  if (headerLines.empty()) return std::move(*body);
  std::string head;
  for (const auto& l : headerLines) {
    head += "# ";
    head += l;
    head += '\n';
  }
  head += '\n';
  // In place: the body is the bulk of the document and is not copied again
  // when its buffer has room for the few header lines.
  body->insert(0, head);
  return std::move(*body);
}

}  // namespace ost::xrayconv::mihomo
