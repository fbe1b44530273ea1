/*
 * Checks scanLiteServers against parseLiteServersTree. For each document, the scan must either
 * answer kListed with exactly the tree decoding's listing or give up. parseLiteServers must then
 * answer as the tree decoding does, errors included. Hand-written cases cover YAML styles, nulls,
 * tags, anchors, duplicate keys, nesting depth and wrongly shaped values; fixtures, a large
 * generated profile and randomly damaged documents widen the coverage. The last test checks that a
 * budget stops the scan early without a partial listing, and that the reported size bound can
 * itself serve as a budget.
 */
#include "lite/servers_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/yaml/yaml.h"
#include "lite/lite_servers.h"
#include "testing/profile_gen.h"

namespace ost::lite {
namespace {

// Reads a fixture byte for byte from the YAML test data in the source tree. A missing file yields
// an empty string, which the fixture test rejects.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(OST_SOURCE_DIR) + "/src/base/yaml/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ASCII text as UTF-16LE with a byte-order mark.
std::string Utf16LE(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  // Each ASCII byte followed by a zero byte is its 16-bit little-endian code unit.
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Nests levels flow sequences under an ignored key. Counting the root mapping, Nested(255) opens
// its innermost sequence as the 256th open collection, the deepest the scan accepts. Nested(256)
// goes one level past that, so the scan gives up there.
std::string Nested(int levels) {
  return "proxies: []\nx: " + std::string(static_cast<size_t>(levels), '[') +
         std::string(static_cast<size_t>(levels), ']') + "\n";
}

// The scan either gives exactly what the tree decoding gives or leaves the
// document to it; parseLiteServers answers as the tree decoding does, errors
// included.
void ExpectSameAsTree(const std::string& name, std::string_view doc, bool wantListed) {
  SCOPED_TRACE(name);
  // A choice for group G makes encodeLiteServers apply choices the way the tree decoding does.
  const std::map<std::string, std::string> choices = {{"G", "B"}};
  const auto tree = parseLiteServersTree("p", doc, choices);
  const ScanResult scan = scanLiteServers("p", doc);
  EXPECT_EQ(scan.outcome == ScanOutcome::kListed, wantListed)
      << (tree ? std::string("tree decoding succeeds") : tree.error().Text());
  // Without a budget, the default is the largest size_t, so the bound can never exceed it.
  EXPECT_NE(scan.outcome, ScanOutcome::kOverBudget) << "no budget was given";
  if (scan.outcome == ScanOutcome::kListed) {
    ASSERT_TRUE(tree.has_value()) << "scanned a document the tree decoding refuses: "
                                  << tree.error().Text();
    const std::string encoded = encodeLiteServers(scan.servers, choices);
    EXPECT_EQ(encoded, json::Dump(json::OrderedJson(*tree)));
    // encodedAtLeast counts every selected as empty, so an applied choice can only make the real
    // encoding longer.
    EXPECT_LE(scan.encodedAtLeast, encoded.size()) << "the size bound is a lower bound";
  }
  // The combined entry must give the tree decoding's listing or its exact error text.
  const auto got = parseLiteServers("p", doc, choices);
  ASSERT_EQ(got.has_value(), tree.has_value());
  if (tree) {
    EXPECT_EQ(json::Dump(json::OrderedJson(*got)), json::Dump(json::OrderedJson(*tree)));
  } else {
    EXPECT_EQ(got.error().Text(), tree.error().Text());
  }
}

TEST(ServersScanTest, AgreesWithTheTreeDecoding) {
  // In the large-mapping cases, 20 keys pass the threshold of 16. From the 17th key on, duplicates
  // are found through the hash index, so the repeated k3 as the 20th key tests the indexed path.
  struct Case {
    std::string name;
    std::string doc;
    bool listed;  // the scan decides the document itself
  };
  // An empty stream or comments alone reach the stream end and list nothing. A lone --- makes
  // libyaml report an empty plain scalar at the top level, which the scan leaves to the tree. A
  // DOCUMENT_END ends the scan, so a broken second document is never read.
  const Case cases[] = {
      {"block style",
       "mode: rule\n"
       "proxies:\n"
       "  - name: A\n    type: ss\n    server: h\n    port: 1\n    plugin-opts: {mode: tls}\n"
       "  - name: B\n    type: vless\n"
       "proxy-groups:\n"
       "  - name: G\n    type: select\n    proxies:\n      - A\n      - B\n"
       "rules:\n  - DOMAIN,a,DIRECT\n  - ' match , G '\n",
       true},
      {"flow style, comments and quoted keys",
       "# profile\n\"proxies\": [ {'name': \"A\", type: ss}, {name: B, \"type\": trojan} ]  # "
       "nodes\n"
       "'proxy-groups': [{name: G, type: select, proxies: [A, B], use: [prov]}]\n"
       "rules: [MATCH,G]\n",
       true},
      {"JSON document", R"({"proxies":[{"name":"A","type":"ss"}],"rules":["MATCH,A"]})", true},
      {"nulls give empty values",
       "proxies:\n  - ~\n  - {name: , type: null}\n  - {name: Null}\n"
       "proxy-groups:\n  - ~\n  - {name: G, type: select, proxies: ~, use: [~, '']}\n"
       "  - {name: H, type: select, proxies: [NULL, '~', \"null\"]}\n"
       "rules:\n  - ~\n  - MATCH,G\n  -\n",
       true},
      {"list keys that are null", "proxies:\nproxy-groups: ~\nrules: null\n", true},
      {"scalars keep their text",
       "proxies:\n  - {name: 1.0, type: 0x1F}\n  - {name: true, type: 007}\n"
       "  - {name: \"🇩🇪 Берлин\", type: 'it''s'}\n",
       true},
      {"block scalars",
       "proxies:\n  - name: |\n      two\n      lines\n    type: >-\n      folded\n      text\n",
       true},
      {"text that JSON escapes",
       "proxies:\n  - {name: \"q\\\"b\\\\s\\tt\\x01\\x7f\", type: \"\\u00e9\\U0001F600\"}\n", true},
      {"empty document", "", true},
      {"comments only", "# nothing here\n", true},
      {"document marker only", "---\n", false},
      {"CRLF line ends", "proxies:\r\n  - name: A\r\n    type: ss\r\nrules:\r\n  - MATCH,A\r\n",
       true},
      {"UTF-16 with a byte-order mark",
       Utf16LE("proxies: [{name: A, type: ss}]\nrules: [MATCH,A]\n"), true},
      {"later documents are not read", "proxies: [{name: A, type: ss}]\n---\nkey: [unclosed\n",
       true},
      {"quoted merge key is an ordinary key", "proxies: [{\"<<\": x, name: A, type: ss}]\n", true},
      {"same key in different mappings", "a: {name: 1}\nb: {name: 2}\nproxies: [{name: A}]\n",
       true},
      {"nesting at the bound", Nested(255), true},
      {"nesting past the bound", Nested(256), false},
      {"anchor and merge across sections",
       "defaults: &d {type: ss, udp: true}\nproxies:\n  - {<<: *d, name: A}\n", false},
      {"alias of a member list",
       "proxy-groups:\n  - {name: G, type: select, proxies: &m [A, B]}\n"
       "  - {name: H, type: select, proxies: *m}\n",
       false},
      {"anchor without alias", "x: &a 1\nproxies: [{name: A, type: ss}]\n", false},
      {"unknown alias", "x: *nowhere\n", false},
      {"merge key at the top", "<<: {proxies: [{name: A, type: ss}]}\n", false},
      {"tagged name", "proxies: [{name: !!str 1, type: ss}]\n", false},
      {"tag that does not fit", "dns: {port: !!int abc}\nproxies: []\n", false},
      {"tags on values read past",
       "dns: !cfg {port: !!int 53, on: !!bool true, n: !!null ~, s: !secret x}\n"
       "hosts: !!seq [a]\nproxies: [{name: A, type: ss, port: !!int '1'}]\n",
       true},
      {"tagged key", "!!str proxies: [{name: A, type: ss}]\n", false},
      {"merge tag on a key", "!!merge x: {proxies: [{name: A, type: ss}]}\n", false},
      {"tagged group", "proxy-groups: [!!map {name: G, type: select}]\n", false},
      {"tag changing a member", "proxy-groups: [{name: G, type: select, proxies: [!!null A]}]\n",
       false},
      {"local tag", "proxies: !list [{name: A, type: ss}]\n", false},
      {"duplicate key in an ignored mapping", "dns:\n  a: 1\n  a: 2\nproxies: []\n", false},
      {"duplicate top-level key", "proxies: []\nrules: []\nproxies: []\n", false},
      {"duplicate key in a proxy", "proxies: [{name: A, name: B}]\n", false},
      {"duplicate key in a large mapping",
       "hosts: {k1: 1, k2: 1, k3: 1, k4: 1, k5: 1, k6: 1, k7: 1, k8: 1, k9: 1, k10: 1, k11: 1, "
       "k12: 1, k13: 1, k14: 1, k15: 1, k16: 1, k17: 1, k18: 1, k19: 1, k3: 2}\n",
       false},
      {"large mapping without duplicates",
       "hosts: {k1: 1, k2: 1, k3: 1, k4: 1, k5: 1, k6: 1, k7: 1, k8: 1, k9: 1, k10: 1, k11: 1, "
       "k12: 1, k13: 1, k14: 1, k15: 1, k16: 1, k17: 1, k18: 1, k19: 1, k20: 2}\n",
       true},
      {"top-level list", "- a\n- b\n", false},
      {"scalar document", "just text\n", false},
      {"not YAML", "key: [unclosed\n", false},
      {"binary", std::string("\x00\x01\xff\xfe\x80proxies", 12), false},
      {"invalid UTF-8 in a name", "proxies: [{name: \"\xC3\x28\", type: ss}]\n", false},
      {"proxies a mapping", "proxies: {A: 1}\n", false},
      {"proxies a string", "proxies: none\n", false},
      {"proxy a string", "proxies:\n  - just a name\n", false},
      {"proxy a list", "proxies:\n  - [a]\n", false},
      {"name a list", "proxies: [{name: [x], type: ss}]\n", false},
      {"group members a mapping", "proxy-groups: [{name: G, type: select, proxies: {A: 1}}]\n",
       false},
      {"group member a mapping", "proxy-groups: [{name: G, proxies: [{A: 1}]}]\n", false},
      {"rules a mapping", "rules: {a: 1}\n", false},
      {"rule a list", "rules: [[MATCH, G]]\n", false},
      {"collection as a key", "? [a]\n: b\nproxies: []\n", false},
  };
  for (const auto& tc : cases) ExpectSameAsTree(tc.name, tc.doc, tc.listed);
}

// The styles fixture has tags only on values the listing does not read, which the scan reads past.
// The anchors fixture is expected to make the scan give up.
TEST(ServersScanTest, AgreesOnProfileFixtures) {
  const struct {
    const char* file;
    bool listed;
  } cases[] = {
      {"profile_basic.yaml", true},
      {"profile_styles.yaml", true},  // tags on values the listing does not read
      {"profile_anchors.yaml", false},
  };
  for (const auto& tc : cases) {
    const std::string doc = ReadFixture(tc.file);
    // An empty read would pass as the empty document, so a missing fixture fails here instead.
    ASSERT_FALSE(doc.empty()) << tc.file;
    ExpectSameAsTree(tc.file, doc, tc.listed);
  }
}

TEST(ServersScanTest, AgreesOnAGeneratedProfile) {
  ost::testing::ProfileShape shape;
  shape.proxies = 400;
  shape.rules = 300;
  shape.autoTestMembers = 100;
  const std::string doc = ost::testing::GenerateProfile(shape);
  ExpectSameAsTree("generated", doc, true);
  const ScanResult scan = scanLiteServers("p", doc);
  // The generator's shape yields 400 nodes and 50 groups.
  EXPECT_EQ(scan.servers.nodes.size(), 400u);
  EXPECT_EQ(scan.servers.groups.size(), 50u);
  // A non-empty selector means some rule's target was found.
  EXPECT_FALSE(scan.servers.selector.empty());
}

// Damaged variants of real-looking documents: characters that matter to YAML
// inserted, deleted or replaced at random (a fixed seed, so every run checks
// the same documents). The scan may give up on any of them, but whenever it
// answers, the answer must be the tree decoding's.
TEST(ServersScanTest, AgreesOnDamagedDocuments) {
  const std::string seeds[] = {
      ReadFixture("profile_basic.yaml"),
      "proxies:\n  - name: A\n    type: ss\n  - {name: 'B', type: \"vmess\"}\n"
      "proxy-groups:\n  - name: G\n    type: select\n    proxies: [A, B]\n    use:\n      - p\n"
      "rules:\n  - DOMAIN,a,G\n  - MATCH,G\n",
  };
  // Characters that matter to YAML, plus a few letters, so edits create and break structure.
  const std::string alphabet = " \n\t-:,[]{}#&*!|>'\"%@`?~0aGMN";
  // A fixed seed makes every run check the same damaged documents.
  uint64_t state = 12345;
  // A 64-bit linear congruential step; the value shifted right by 33, reduced modulo bound, is the
  // draw.
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % bound);
  };
  int listed = 0;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 600; ++i) {
      std::string doc = seed;
      // One to three edits per document.
      for (int edits = 1 + static_cast<int>(next(3)); edits > 0; --edits) {
        // pos may equal the size so an insert can append; erase and replace skip that position.
        const size_t pos = next(doc.size() + 1);
        const char c = alphabet[next(alphabet.size())];
        switch (next(3)) {
          case 0:
            doc.insert(pos, 1, c);
            break;
          case 1:
            if (pos < doc.size()) doc.erase(pos, 1);
            break;
          default:
            if (pos < doc.size()) doc[pos] = c;
            break;
        }
      }
      const auto tree = parseLiteServersTree("p", doc, {});
      const ScanResult scan = scanLiteServers("p", doc);
      // Giving up is always allowed; only kListed answers are compared.
      if (scan.outcome != ScanOutcome::kListed) continue;
      ++listed;
      ASSERT_TRUE(tree.has_value())
          << "scanned a document the tree decoding refuses (" << tree.error().Text() << "):\n"
          << doc;
      ASSERT_EQ(encodeLiteServers(scan.servers, {}), json::Dump(json::OrderedJson(*tree))) << doc;
    }
  }
  // At least 100 of the 1200 damaged documents must still be listed, so the comparison above is
  // not vacuous.
  EXPECT_GT(listed, 100) << "most small damage still leaves a document the scan reads";
}

TEST(ServersScanTest, BudgetStopsTheScanEarly) {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 200; ++i) {
    doc += "  - {name: node-" + std::to_string(i) + ", type: ss}\n";
  }
  const ScanResult full = scanLiteServers("p", doc + "rules: [MATCH,node-1]\n");
  ASSERT_EQ(full.outcome, ScanOutcome::kListed);
  // The bound exceeds the budget only when strictly larger, so a budget equal to the final bound
  // still lists.
  EXPECT_EQ(scanLiteServers("p", doc + "rules: [MATCH,node-1]\n", full.encodedAtLeast).outcome,
            ScanOutcome::kListed)
      << "a budget equal to the size is not exceeded";
  const ScanResult over =
      scanLiteServers("p", doc + "rules: [MATCH,node-1]\n", full.encodedAtLeast - 1);
  EXPECT_EQ(over.outcome, ScanOutcome::kOverBudget);
  // Every stop other than kListed clears the nodes, groups and selector.
  EXPECT_TRUE(over.servers.nodes.empty()) << "no partial listing is handed out";

  // The scan stops within the proxies: the broken text after them is not
  // reached (without a budget it is, and the tree decoding decides).
  const std::string broken = doc + "rules: [unclosed\n";
  // The bound starts at 53 plus 1 for the id. Each node adds 21 plus its name and type, e.g.
  // node-0 with ss adds 29, so the bound passes 1000 after about 33 nodes, long before the broken
  // rules.
  EXPECT_EQ(scanLiteServers("p", broken, 1000).outcome, ScanOutcome::kOverBudget);
  // Without a budget, libyaml reaches the unclosed sequence, the parse fails, and the scan leaves
  // the document to the tree decoding.
  EXPECT_EQ(scanLiteServers("p", broken).outcome, ScanOutcome::kUnsure);
}

}  // namespace
}  // namespace ost::lite
