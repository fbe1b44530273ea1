// Golden pairs: Xray JSON in testdata/*.jsonc, the mihomo document (.yaml) and
// the diagnostics (.diag) it must give. The documents of testdata/ are built
// with the stand-in protocol table, so they pin the driver, the document and the
// writer; those of testdata/protocols/ go through the real converters, one file
// per protocol holding a table of configurations (one per security and
// transport combination, each named by its remarks).
// Set OST_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "xrayconv/convert/convert.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/testutil/fake_converter.h"
#include "xrayconv/testutil/yaml_readback.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv {
namespace {

namespace fs = std::filesystem;

// OST_SOURCE_DIR is a compile-time path, so pairs are read from the source tree, and an update run
// rewrites the expected files there in place.
const fs::path kDir = fs::path(OST_SOURCE_DIR) / "src/xrayconv/testdata";
const fs::path kProtocolsDir = kDir / "protocols";

// A missing or unreadable file reads as empty text rather than failing. A missing .diag therefore
// matches a conversion with no diagnostics. Binary mode keeps line endings byte-exact for the
// comparison.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// The options line: "// options: key=value key=value".
convert::Options optionsOf(const std::string& input) {
  // UDP is on unless the options line turns it off.
  convert::Options o;
  o.UDP = true;
  const std::string marker = "// options:";
  // The options line is honoured only as the very first line of the input.
  if (input.rfind(marker, 0) != 0) return o;
  // If there is no newline, find gives npos and substr stops at the end of the text. For example,
  // "// options: udp=false name-prefix=x\n{...}" gives the tokens "udp=false" and "name-prefix=x".
  std::istringstream line(input.substr(marker.size(), input.find('\n') - marker.size()));
  std::string kv;
  while (line >> kv) {
    const auto eq = kv.find('=');
    // A token without '=' gets an empty value. For udp and skip-cert-verify that means true, since
    // only "false" turns them off. Unknown keys are ignored.
    const std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (k == "balancer-type") o.BalancerGroupType = v;
    if (k == "name-prefix") o.NamePrefix = v;
    if (k == "udp") o.UDP = v != "false";
    if (k == "skip-cert-verify") o.SkipCertVerify = v != "false";
    if (k == "fingerprint") o.ClientFingerprint = v;
  }
  return o;
}

// yaml and diag are compared with the .yaml and .diag files, and res is kept for the read-back
// checks.
struct Output {
  std::string yaml, diag;
  convert::Result res;
};

// If parsing or conversion fails, the failure is recorded and an empty Output is returned. The
// golden comparisons then also see empty text.
Output convertFile(const std::string& input, convert::ConverterLookup table) {
  Output out;
  auto configs = xray::ParseConfigs(input);
  EXPECT_TRUE(configs.has_value()) << configs.error().Text();
  if (!configs) return out;
  auto res = convert::Convert(*configs, optionsOf(input), table);
  EXPECT_TRUE(res.has_value());
  if (!res) return out;
  for (const auto& d : res->Diagnostics) out.diag += d.String() + "\n";
  auto doc =
      mihomo::Build(res->Proxies, res->Groups, res->Selectable(), mihomo::DefaultDocumentOptions());
  // The fixed header line is part of every expected .yaml file.
  auto text = mihomo::Render(doc, {"Сконвертировано из Xray клиентом Ostrelune"});
  EXPECT_TRUE(text.has_value());
  if (text) out.yaml = *text;
  // Build takes proxies by value, so res->Proxies was copied above and res is still whole when it
  // is moved here.
  out.res = std::move(*res);

  // The streaming conversion, which releases each outbound's records once it is
  // converted, gives the same document and diagnostics.
  convert::Conversion conv(optionsOf(input), table);
  EXPECT_TRUE(conv.AddInput(input).has_value());
  convert::Result streamed = conv.Finish();
  std::string diag;
  for (const auto& d : streamed.Diagnostics) diag += d.String() + "\n";
  EXPECT_EQ(diag, out.diag);
  // Taken before the call, because argument evaluation order is unspecified and streamed.Proxies
  // is moved from inside it.
  const auto selectable = streamed.Selectable();
  auto streamedText = mihomo::Render(mihomo::Build(std::move(streamed.Proxies), streamed.Groups,
                                                   selectable, mihomo::DefaultDocumentOptions()),
                                     {"Сконвертировано из Xray клиентом Ostrelune"});
  // A render failure compares as empty text.
  EXPECT_EQ(streamedText.value_or(""), out.yaml);
  return out;
}

// A missing key gives an empty list, so a group written without proxies compares equal to empty
// Members.
std::vector<std::string> scalars(const testutil::Node* seq) {
  std::vector<std::string> out;
  if (seq == nullptr) return out;
  for (const auto& n : seq->items) out.push_back(n.text);
  return out;
}

// The document reads back to exactly the names, groups and members that went in.
void checkReadsBack(const Output& o, const std::string& name) {
  auto back = testutil::ReadBack(o.yaml);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Text();
  const auto* proxies = back->Find("proxies");
  ASSERT_NE(proxies, nullptr) << name;
  ASSERT_EQ(proxies->items.size(), o.res.Proxies.size()) << name;
  for (size_t i = 0; i < proxies->items.size(); ++i) {
    const auto* n = proxies->items[i].Find("name");
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(n->text, *o.res.Proxies[i].Get("name")->As<std::string>()) << name;
    const auto* port = proxies->items[i].Find("port");
    ASSERT_NE(port, nullptr);
    // Fails when a port is quoted, that is, when a number was written as a string.
    EXPECT_TRUE(port->plain) << name;  // numbers stay numbers
  }
  const auto* groups = back->Find("proxy-groups");
  ASSERT_NE(groups, nullptr);
  // The extra two are the selector and the AUTO group.
  ASSERT_EQ(groups->items.size(), o.res.Groups.size() + 2) << name;
  for (size_t i = 0; i < o.res.Groups.size(); ++i) {
    EXPECT_EQ(groups->items[i].Find("name")->text, o.res.Groups[i].Name) << name;
    EXPECT_EQ(scalars(groups->items[i].Find("proxies")), o.res.Groups[i].Members) << name;
  }
  // The selector directly follows the converter groups. Its expected members assume the default
  // AUTO name.
  const auto& selector = groups->items[o.res.Groups.size()];
  std::vector<std::string> want = {"AUTO"};
  for (const auto& s : o.res.Selectable()) want.push_back(s);
  want.push_back("DIRECT");
  EXPECT_EQ(scalars(selector.Find("proxies")), want) << name;
  // Every name the groups refer to exists exactly once.
  std::set<std::string> known = {"DIRECT"};
  for (const auto& p : proxies->items)
    EXPECT_TRUE(known.insert(p.Find("name")->text).second) << name;
  for (const auto& g : groups->items)
    EXPECT_TRUE(known.insert(g.Find("name")->text).second) << name;
  // Every member of every group must name a known proxy or group, including the selector's AUTO
  // and DIRECT.
  for (const auto& g : groups->items) {
    for (const auto& m : scalars(g.Find("proxies")))
      EXPECT_TRUE(known.contains(m)) << name << ": " << m;
  }
}

size_t checkPairs(const fs::path& dir, convert::ConverterLookup table) {
  // Any value turns the update on, even "0". The expected files are written first, so the
  // comparisons below then pass trivially.
  const bool update = std::getenv("OST_UPDATE_GOLDEN") != nullptr;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Each .jsonc file is one pair. Its stem names the .yaml and .diag files beside it.
    if (entry.path().extension() != ".jsonc") continue;
    ++count;
    const std::string name = entry.path().stem().string();
    const Output out = convertFile(readFile(entry.path()), table);
    const fs::path yamlPath = dir / (name + ".yaml");
    const fs::path diagPath = dir / (name + ".diag");
    if (update) {
      writeFile(yamlPath, out.yaml);
      writeFile(diagPath, out.diag);
    }
    EXPECT_EQ(out.yaml, readFile(yamlPath)) << name;
    EXPECT_EQ(out.diag, readFile(diagPath)) << name;
    checkReadsBack(out, name);
  }
  // The count lets callers require a minimum, so an empty or wrong directory fails instead of
  // passing with no pairs.
  return count;
}

TEST(Golden, Pairs) { EXPECT_GE(checkPairs(kDir, &testutil::FakeConverterFor), 5u); }

TEST(Golden, ProtocolTables) {
  // The protocol tables are optional, and the test is skipped when their directory is absent.
  if (!fs::exists(kProtocolsDir)) GTEST_SKIP() << "no protocol tables";
  EXPECT_GE(checkPairs(kProtocolsDir, &convert::ConverterFor), 1u);
}

// With nothing at all, the full document still has a selector holding only DIRECT, and MATCH
// points to it.
TEST(Document, WithoutProxies) {
  auto text = mihomo::Render(mihomo::Build({}, {}, {}, mihomo::DefaultDocumentOptions()), {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "mixed-port: 7890\n"
            "allow-lan: false\n"
            "mode: rule\n"
            "log-level: info\n"
            "ipv6: true\n"
            "external-controller: 127.0.0.1:9090\n"
            "dns:\n"
            "  enable: true\n"
            "  ipv6: true\n"
            "  enhanced-mode: fake-ip\n"
            "  fake-ip-range: 198.18.0.1/16\n"
            "  nameserver: [https://1.1.1.1/dns-query, https://8.8.8.8/dns-query]\n"
            "proxy-groups:\n"
            "  - name: PROXY\n"
            "    type: select\n"
            "    proxies: [DIRECT]\n"
            "rules:\n"
            "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
            "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
            "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve\n"
            "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve\n"
            "  - IP-CIDR,169.254.0.0/16,DIRECT,no-resolve\n"
            "  - IP-CIDR,224.0.0.0/4,DIRECT,no-resolve\n"
            "  - IP-CIDR,::1/128,DIRECT,no-resolve\n"
            "  - IP-CIDR,fc00::/7,DIRECT,no-resolve\n"
            "  - IP-CIDR,fe80::/10,DIRECT,no-resolve\n"
            "  - MATCH,PROXY\n");
}

TEST(Document, OptionsAndGroupKeys) {
  mihomo::DocumentOptions o;
  // ProxiesOnly leaves only the proxies list. The header lines become "# a" and "# b" followed by
  // one blank line.
  o.ProxiesOnly = true;
  yamlx::Map p;
  p.Set("name", "node1");
  auto text = mihomo::Render(mihomo::Build({p}, {}, {"node1"}, o), {"a", "b"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "# a\n# b\n\nproxies:\n  - name: node1\n");

  o = mihomo::DefaultDocumentOptions();
  // Blank values fall back to their defaults: " " gives PROXY, "" gives AUTO, the empty TestURL
  // gives the default URL, interval 0 gives 300, and a tab log level gives info.
  o.SelectGroup = " ";
  o.AutoGroup = "";
  o.TestURL = "";
  o.TestInterval = 0;
  o.ExternalController = "";
  o.LogLevel = "\t";
  // A select group gets no url or interval, and the load-balance group with no members gets no
  // proxies key. Its two-line note becomes two comment lines above it.
  std::vector<mihomo::Group> groups = {
      {"s", "select", {"node1"}, "", ""},
      {"f", "fallback", {"node1"}, "", ""},
      {"l", "load-balance", {}, "round-robin", "two\nlines"},
  };
  auto doc = mihomo::Build({p}, groups, {"s", "f", "l"}, o);
  EXPECT_FALSE(doc.Has("external-controller"));
  auto y = mihomo::Render(doc, {});
  ASSERT_TRUE(y.has_value());
  EXPECT_NE(y->find("log-level: info\n"), std::string::npos);
  EXPECT_NE(y->find("  - name: s\n    type: select\n    proxies:\n      - node1\n"),
            std::string::npos)
      << *y;
  EXPECT_NE(
      y->find("  - name: f\n    type: fallback\n    url: https://www.gstatic.com/generate_204\n"
              "    interval: 300\n    proxies:\n"),
      std::string::npos)
      << *y;
  EXPECT_NE(
      y->find("  # two\n  # lines\n  - name: l\n    type: load-balance\n    url: "
              "https://www.gstatic.com/generate_204\n    interval: 300\n    strategy: round-robin\n"
              "  - name: PROXY\n"),
      std::string::npos)
      << *y;
  EXPECT_NE(y->find("  - name: AUTO\n    type: url-test\n"), std::string::npos);
  EXPECT_NE(y->find("  - MATCH,PROXY\n"), std::string::npos);
}

}  // namespace
}  // namespace ost::xrayconv
