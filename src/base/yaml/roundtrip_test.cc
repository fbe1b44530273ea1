// Round trips over the profile fixtures and generated trees, and a bounded
// robustness loop over damaged fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/yaml/yaml.h"

namespace ost::yaml {
namespace {

// The tests below parse, round-trip and damage each of these, read from the source tree under
// OST_SOURCE_DIR.
const char* const kFixtures[] = {"profile_basic.yaml", "profile_anchors.yaml",
                                 "profile_styles.yaml"};

// Reads the file's bytes unchanged. A missing file yields an empty string, and the EXPECT is a
// non-fatal failure naming the fixture, so the caller goes on with empty text.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(OST_SOURCE_DIR) + "/src/base/yaml/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Checks three things in order: the written text parses; the result equals the input under Node's
// structural equality (styles and lines are ignored); writing the reparsed tree gives the same
// bytes, so a second cycle changes nothing. The ASSERT returns only from this helper, which is why
// the loops that call it test HasFailure themselves.
void expectRoundTrip(const Node& doc, const std::string& name) {
  const std::string out = Write(doc);
  Result<Node> back = Parse(out);
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Text() << "\n" << out;
  EXPECT_EQ(*back, doc) << name << "\n" << out;
  EXPECT_EQ(Write(*back), out) << name << ": writing is stable";
}

TEST(YamlRoundTripTest, Fixtures) {
  for (const char* name : kFixtures) {
    Result<Node> doc = Parse(readFixture(name));
    ASSERT_TRUE(doc.has_value()) << name << ": " << doc.error().Text();
    expectRoundTrip(*doc, name);
  }
}

TEST(YamlRoundTripTest, FixtureContent) {
  Result<Node> basic = Parse(readFixture("profile_basic.yaml"));
  ASSERT_TRUE(basic.has_value());
  const Node& proxies = *basic->Find("proxies");
  // AsString() holds a value only when the scalar resolves to a string, so `.value()` throws here
  // if the fixture's "007" or "1.0" came back as a number.
  EXPECT_EQ(proxies.Items()[0].Find("name")->AsString().value(), "🇷🇺 Москва #1");
  EXPECT_EQ(proxies.Items()[1].Find("password")->AsString().value(), "007");
  EXPECT_EQ(proxies.Items()[3].Find("name")->AsString().value(), "1.0");
  const std::string out = Write(*basic);
  // The expected text pins the layout: a mapping inside a sequence starts on the dash's line, and
  // its later keys are indented two columns past the dash.
  EXPECT_NE(out.find("  - name: \"🇷🇺 Москва #1\"\n    type: vless\n"), std::string::npos) << out;
  // A string whose text is "true" must stay quoted, or it would read back as a bool.
  EXPECT_NE(out.find("    password: \"true\"\n"), std::string::npos);
  // A comma inside the text, with no ": " or " #", leaves the scalar plain.
  EXPECT_NE(out.find("  - MATCH,🚀 Выбор узла\n"), std::string::npos);

  Result<Node> anchors = Parse(readFixture("profile_anchors.yaml"));
  ASSERT_TRUE(anchors.has_value());
  const Node& ps = *anchors->Find("proxies");
  ASSERT_EQ(ps.Size(), 3u);
  EXPECT_EQ(ps.Items()[0].Find("cipher")->Text(), "chacha20-ietf-poly1305");
  EXPECT_EQ(ps.Items()[0].Find("port")->AsInt().value(), 8080);
  EXPECT_EQ(ps.Items()[1].Find("udp")->AsBool().value(), false) << "explicit key wins over merged";
  EXPECT_EQ(ps.Items()[1].Find("port")->AsInt().value(), 8388);
  EXPECT_EQ(ps.Items()[2].Find("cipher")->Text(), "chacha20-ietf-poly1305") << "earlier merge wins";
  EXPECT_EQ(ps.Items()[2].Find("plugin")->Text(), "v2ray-plugin");
  EXPECT_EQ(ps.Items()[2].Find("password")->Text(), "it's");
  const Node& auto_ = anchors->Find("proxy-groups")->Items()[0];
  EXPECT_EQ(auto_.Find("interval")->AsInt().value(), 120);
  EXPECT_EQ(auto_.Find("proxies")->Size(), 2u);
  EXPECT_FALSE(anchors->Has("this")) << "second document";

  Result<Node> styles = Parse(readFixture("profile_styles.yaml"));
  ASSERT_TRUE(styles.has_value());
  EXPECT_EQ(styles->Find("script")->Text(), "#!/bin/sh\necho \"привет\"\n\nexit 0\n");
  EXPECT_EQ(styles->Find("folded")->Text(), "folded text joined into one line\nnew paragraph\n");
  EXPECT_EQ(styles->Find("keep")->Text(), "kept\n\n");
  EXPECT_EQ(styles->Find("indented")->Text(), "  two more spaces\n");
  EXPECT_EQ(styles->Find("escaped-unicode")->Text(), "При");
  EXPECT_EQ(styles->Find("custom")->Tag(), "!secret");
  EXPECT_TRUE(styles->Has("complex key with spaces"));
  // The mapping holds an empty key.
  EXPECT_TRUE(styles->Has(""));
}

// Trees built by code from awkward pieces of text.
TEST(YamlRoundTripTest, GeneratedTrees) {
  // Joined zero to three at a time, these pieces hit the syntax rules of plainSafe, the resolution
  // check of MisreadAsPlain, and the escapes and multi-byte handling in doubleQuoted.
  const std::vector<std::string> pieces = {
      "a",
      "Москва",
      "🇺🇦",
      "true",
      "no",
      "~",
      "",
      " ",
      "007",
      "1.5",
      "0x1F",
      "12:30",
      "2024-01-01",
      ": ",
      " #",
      "#",
      "-",
      "- ",
      "?",
      "'",
      "\"",
      "\\",
      "\n",
      "\t",
      "\r",
      "\x01",
      "|",
      ">",
      "*",
      "&",
      "!",
      "%",
      "@",
      "`",
      "{",
      "}",
      "[",
      "]",
      ",",
      "<<",
      "---",
      "...",
      "\xC2\x85",
      "\xE2\x80\xA8",
      "\xEF\xBB\xBF",
      "\xC2\xA0",
      "null",
      ".inf",
      "1e3",
      "+",
      "=",
  };
  // The fixed seed makes every run build the same 300 trees, so a failure report names a
  // reproducible tree.
  std::mt19937 rng(12345);
  auto randomText = [&] {
    std::string s;
    // n is 0 to 3, so a text may be empty.
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // An explicit stack of (node, remaining depth) keeps the generator flat too.
  for (int iter = 0; iter < 300; ++iter) {
    Node root = Node::Mapping();
    // Depth counts down from 4. A collection popped at depth 0 still gets children, but none of
    // them is expanded further.
    std::vector<std::pair<Node*, int>> todo = {{&root, 4}};
    while (!todo.empty()) {
      auto [n, depth] = todo.back();
      todo.pop_back();
      const int count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        Node child;
        // Case 3 leaves the child a null node; cases 6 and 7 give strings, so strings come up a
        // quarter of the time.
        switch (rng() % 8) {
          case 0:
            // rng() yields 0 to 2^32−1, so subtracting 2^31 spreads the values over [−2^31,
            // 2^31−1], negatives included.
            child = Node::Int(static_cast<int64_t>(rng()) - (1LL << 31));
            break;
          case 1:
            child = Node::Bool(rng() % 2 == 0);
            break;
          case 2:
            child = Node::Float(static_cast<double>(rng()) / 7.0);
            break;
          case 3:
            break;
          case 4:
            child = Node::Sequence();
            break;
          case 5:
            child = Node::Mapping();
            break;
          default:
            child = Node::String(randomText());
            break;
        }
        if (n->IsMapping()) {
          // The trailing index makes every key of one mapping end in a different digit, so the
          // keys are distinct even when randomText repeats.
          n->Set(randomText() + std::to_string(i), std::move(child));
        } else {
          n->Append(std::move(child));
        }
      }
      // Pointers to children are taken once the parent has stopped growing.
      auto push = [&](Node& c) {
        if ((c.IsMapping() || c.IsSequence()) && depth > 0) todo.push_back({&c, depth - 1});
      };
      // A mapping has no Items() and a sequence has no Entries(), so only one of these loops does
      // anything.
      for (MapEntry& e : n->Entries()) push(e.value);
      for (Node& item : n->Items()) push(item);
    }
    expectRoundTrip(root, "generated #" + std::to_string(iter));
    // Stops at the first failing tree, so its output is not buried under later ones.
    if (HasFailure()) break;
  }
}

// Truncated and mutated fixtures: every outcome is a value or an error.
TEST(YamlRobustnessTest, DamagedFixturesNeverCrash) {
  std::mt19937 rng(2024);
  // These bytes have syntactic roles in YAML, plus NUL, tab and 0xFF, which never occurs in valid
  // UTF-8.
  const char bytes[] = {'\n', ' ', ':',  '-', '[',  '{',  '&',    '*',
                        '<',  '"', '\'', '|', '\t', '\0', '\xff', '#'};
  int parsed = 0;
  for (const char* name : kFixtures) {
    const std::string text = readFixture(name);
    // Every seventh prefix is tried, starting with the empty one, which parses to a null node.
    for (size_t cut = 0; cut < text.size(); cut += 7) {
      Result<Node> r = Parse(std::string_view(text).substr(0, cut));
      if (r) {
        ++parsed;
        expectRoundTrip(*r, std::string(name) + " cut at " + std::to_string(cut));
      }
    }
    for (int i = 0; i < 400; ++i) {
      std::string m = text;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t pos = rng() % m.size();
        switch (rng() % 3) {
          case 0:
            m[pos] = bytes[rng() % sizeof bytes];
            break;
          case 1:
            m.insert(pos, 1, bytes[rng() % sizeof bytes]);
            break;
          default:
            // std::string::erase clamps the count at the end of the string.
            m.erase(pos, 1 + rng() % 8);
            break;
        }
      }
      Result<Node> r = Parse(m);
      if (r) {
        ++parsed;
        expectRoundTrip(*r, std::string(name) + " mutation " + std::to_string(i));
      } else {
        // A failed parse must still explain itself.
        EXPECT_FALSE(r.error().Text().empty());
      }
      // `return` leaves both loops at once, unlike the `break` in GeneratedTrees.
      if (HasFailure()) return;
    }
  }
  // Guarantees that some damaged input parsed, so the round-trip checks actually ran.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace ost::yaml
