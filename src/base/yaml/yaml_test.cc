/*
 * Tests for the yaml library. It checks how plain scalars resolve to types and how the typed
 * accessors read them, including their error texts. It also covers document shape and source
 * lines, merge keys, aliases, and error kinds with their messages. Further tests cover depth and
 * alias bounds passed as parse options, edits of mappings and sequences, and the writer's layout
 * and quoting. Most tests run a table of cases in a loop, and the writer tests parse their own
 * output back to check the round trip.
 */
#include "base/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ost::yaml {
namespace {

// On a failed parse this records a non-fatal failure with the error text and the input, then
// returns a default Node, which reads as null. Later checks in the same test then fail one by one
// instead of the test stopping.
Node mustParse(std::string_view text) {
  Result<Node> r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << "\n" << text;
  return r ? std::move(*r) : Node();
}

// Each text goes through Node::Scalar alone, so its type comes only from plain-text resolution.
// Null takes only the listed spellings (nULL stays a string), and yes/on/y are strings. Digits
// with a leading zero are ints, but 08 is a float. 2^64−1 is an int and one more is a float, while
// 1e400 is a string. Dates, times, host:port and CIDR texts stay strings.
TEST(YamlResolveTest, PlainScalarsResolveLikeYamlV3) {
  struct Case {
    const char* text;
    ScalarType type;
  };
  const Case cases[] = {
      {"~", ScalarType::kNull},
      {"null", ScalarType::kNull},
      {"NULL", ScalarType::kNull},
      {"nULL", ScalarType::kString},
      {"true", ScalarType::kBool},
      {"False", ScalarType::kBool},
      {"yes", ScalarType::kString},
      {"on", ScalarType::kString},
      {"y", ScalarType::kString},
      {"0", ScalarType::kInt},
      {"007", ScalarType::kInt},
      {"08", ScalarType::kFloat},
      {"-0x1F", ScalarType::kInt},
      {"0b101", ScalarType::kInt},
      {"0o17", ScalarType::kInt},
      {"1_000", ScalarType::kInt},
      {"+12", ScalarType::kInt},
      {"18446744073709551615", ScalarType::kInt},
      {"18446744073709551616", ScalarType::kFloat},
      {"1.0", ScalarType::kFloat},
      {".5", ScalarType::kFloat},
      {"1e3", ScalarType::kFloat},
      {"-.inf", ScalarType::kFloat},
      {".NaN", ScalarType::kFloat},
      {"1e400", ScalarType::kString},
      {"0x", ScalarType::kString},
      {"1.2.3", ScalarType::kString},
      {"2024-01-15", ScalarType::kString},
      {"12:30", ScalarType::kString},
      {"<<", ScalarType::kString},
      {"_1", ScalarType::kString},
      {"127.0.0.1:9090", ScalarType::kString},
      {"-", ScalarType::kString},
      {"198.18.0.1/16", ScalarType::kString},
  };
  // Whatever type is resolved, Text() must give back the input unchanged, e.g. "007" typed kInt
  // still reads "007".
  for (const Case& tc : cases) {
    Result<Node> n = Node::Scalar(tc.text);
    ASSERT_TRUE(n.has_value()) << tc.text;
    EXPECT_EQ(n->Type(), tc.type) << tc.text;
    EXPECT_EQ(n->Text(), tc.text);
  }
}

// AsInt reads hex (0x1F → 31), leading-zero octal (0777 → 511), INT64_MIN and underscores. A float
// with no fraction (2.0) reads as 2, but 2.5 is kErrType. AsBool accepts yes and Off here,
// although resolution types "yes" as a string.
TEST(YamlResolveTest, TypedAccessors) {
  Node doc = mustParse(
      "a: 0x1F\nb: 0777\nc: -9223372036854775808\nd: 1_000\ne: 2.0\nf: 2.5\ng: '5'\n"
      "h: yes\ni: Off\nj: true\nk: 18446744073709551615\nl: .inf\nm: \"1.0\"\nn: ~\n");
  EXPECT_EQ(doc.Find("a")->AsInt().value(), 31);
  EXPECT_EQ(doc.Find("b")->AsInt().value(), 511);
  EXPECT_EQ(doc.Find("c")->AsInt().value(), INT64_MIN);
  EXPECT_EQ(doc.Find("d")->AsInt().value(), 1000);
  EXPECT_EQ(doc.Find("e")->AsInt().value(), 2);
  EXPECT_TRUE(doc.Find("f")->AsInt().error().Is(kErrType));
  EXPECT_FALSE(doc.Find("g")->AsInt().has_value()) << "a quoted number is a string";
  // 18446744073709551615 does not fit int64, so AsInt fails while AsDouble still reads it.
  EXPECT_FALSE(doc.Find("k")->AsInt().has_value()) << "beyond int64";
  EXPECT_DOUBLE_EQ(doc.Find("k")->AsDouble().value(), 18446744073709551615.0);
  EXPECT_TRUE(doc.Find("h")->AsBool().value());
  EXPECT_FALSE(doc.Find("i")->AsBool().value());
  EXPECT_TRUE(doc.Find("j")->AsBool().value());
  EXPECT_FALSE(doc.Find("a")->AsBool().has_value());
  EXPECT_TRUE(std::isinf(doc.Find("l")->AsDouble().value()));
  EXPECT_DOUBLE_EQ(doc.Find("f")->AsDouble().value(), 2.5);
  EXPECT_FALSE(doc.Find("m")->AsDouble().has_value());
  // Text as written, whatever the type.
  EXPECT_EQ(doc.Find("e")->AsText().value(), "2.0");
  EXPECT_EQ(doc.Find("b")->AsText().value(), "0777");
  EXPECT_FALSE(doc.Find("e")->AsString().has_value());
  EXPECT_EQ(doc.Find("m")->AsString().value(), "1.0");
  EXPECT_FALSE(doc.Find("n")->AsText().has_value());
  EXPECT_TRUE(doc.Find("n")->IsNull());
  // The error names the source line: f is the sixth line of the document.
  EXPECT_EQ(doc.Find("f")->AsInt().error().Text(),
            "yaml: line 6: cannot unmarshal !!float `2.5` into int64");
  // GoTypeName spells types the Go way: a mapping as map[string]interface {}, an int as int, null
  // as <nil>.
  EXPECT_EQ(doc.GoTypeName(), "map[string]interface {}");
  EXPECT_EQ(doc.Find("a")->GoTypeName(), "int");
  EXPECT_EQ(doc.Find("m")->GoTypeName(), "string");
  EXPECT_EQ(doc.Find("n")->GoTypeName(), "<nil>");
}

// Flow and block items mix in one sequence, and scalars like 007 and 1.0 keep their written text.
// Entries keep the input's key order.
TEST(YamlParseTest, ProfileShapeAndTextsAsWritten) {
  Node doc = mustParse(
      "\xEF\xBB\xBFproxies:\n"
      "  - {name: 007, type: ss, port: 443}\n"
      "  - name: 1.0\n    type: vmess\n"
      "proxy-groups:\n  - name: G\n    proxies: [007, '1.0']\n"
      "rules:\n  - MATCH,G\n");
  ASSERT_TRUE(doc.IsMapping());
  const Node* proxies = doc.Find("proxies");
  ASSERT_TRUE(proxies && proxies->IsSequence());
  ASSERT_EQ(proxies->Size(), 2u);
  EXPECT_EQ(proxies->Items()[0].Find("name")->AsText().value(), "007");
  EXPECT_EQ(proxies->Items()[1].Find("name")->AsText().value(), "1.0");
  // Line is counted from 1: the second proxy item begins on the third line of the text.
  EXPECT_EQ(proxies->Items()[1].Line(), 3);
  EXPECT_EQ(doc.Find("rules")->Items()[0].AsString().value(), "MATCH,G");
  std::vector<std::string> keys;
  for (const MapEntry& e : doc.Entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"proxies", "proxy-groups", "rules"}));
}

TEST(YamlParseTest, EmptyAndMultiDocumentStreams) {
  // An empty stream, a comment-only stream and a stream of bare document markers all give a null
  // root.
  EXPECT_TRUE(mustParse("").IsNull());
  EXPECT_TRUE(mustParse("# only a comment\n").IsNull());
  EXPECT_TRUE(mustParse("---\n...\n").IsNull());
  // Only the first document is read; the rest is not even checked.
  Node first = mustParse("a: 1\n---\nb: [unclosed\n");
  EXPECT_EQ(first.Size(), 1u);
  EXPECT_TRUE(first.Has("a"));
  // A sequence or a lone plain scalar can be the root as well.
  EXPECT_EQ(mustParse("- x\n").kind(), Kind::kSequence);
  EXPECT_EQ(mustParse("just text").Text(), "just text");
}

TEST(YamlParseTest, MergeKeys) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // keys and values in order, as "k=v,k=v"
  };
  // Merged keys take the position of <<, and an explicit key beats a merged one wherever it
  // stands. Across a list of sources, the earlier source wins. A merge source may itself be built
  // by merging.
  const Case cases[] = {
      {"explicit key wins, merged keys take the place of <<",
       "base: &b {x: 1, y: 2}\nm:\n  a: 0\n  <<: *b\n  y: 3\n", "a=0,x=1,y=3"},
      {"earlier merged mapping wins",
       "b1: &b1 {x: 1}\nb2: &b2 {x: 2, z: 9}\nm:\n  <<: [*b1, *b2]\n", "x=1,z=9"},
      {"inline mapping as merge source", "m:\n  <<: {k: v}\n  j: w\n", "k=v,j=w"},
      {"quoted << is an ordinary key", "m:\n  \"<<\": {k: v}\n", "<<=?"},
      {"explicit merge tag", "m:\n  !!merge <<: {k: v}\n", "k=v"},
      {"merge of a mapping that merged itself",
       "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b, z: 3}\n", "x=1,y=2,z=3"},
  };
  for (const Case& tc : cases) {
    Node doc = mustParse(tc.text);
    const Node* m = doc.Find("m");
    ASSERT_TRUE(m && m->IsMapping()) << tc.name;
    std::string got;
    for (const MapEntry& e : m->Entries()) {
      if (!got.empty()) got += ',';
      // Non-scalar values print as "?", so the quoted-<< case shows "<<=?": its value stays a
      // mapping under an ordinary key.
      got += e.key + "=" + (e.value.IsScalar() ? e.value.Text() : "?");
    }
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST(YamlParseTest, AliasesAreCopies) {
  // Each alias is expanded into its own copy: editing b's nested mapping leaves a's untouched. An
  // alias may also stand as a key, taking its scalar text "text".
  Node doc = mustParse("a: &x [1, {k: v}]\nb: *x\nc: &s text\nd: *s\n*s : key from alias\n");
  EXPECT_EQ(*doc.Find("a"), *doc.Find("b"));
  EXPECT_EQ(doc.Find("d")->Text(), "text");
  EXPECT_TRUE(doc.Has("text"));
  doc.Find("b")->Items()[1].Set("k", Node::String("changed"));
  EXPECT_EQ(doc.Find("a")->Items()[1].Find("k")->Text(), "v");
}

TEST(YamlParseTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const ErrorKind* kind;
    const char* message;  // a substring of the error text
  };
  // A million unclosed '[' on one line must stop at the default bound of 256 levels, not run the
  // whole input.
  std::string deepFlow(1000000, '[');
  std::string deepBlock;
  // 300 nested mappings, each key indented two spaces more than the previous, exceed the 256-level
  // default through block indentation.
  for (int i = 0; i < 300; ++i) deepBlock += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  // Ten anchors a..j, each a list of ten items: a holds ten x scalars and every later one holds
  // ten aliases of the one before. So j alone expands to 10^10 scalars, which the alias node bound
  // must refuse as kErrTooLarge.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // The first item is written "*b", later ones ", *b", naming the previous letter's anchor.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  const Case cases[] = {
      {"syntax", "a: b: c\n", &kErrSyntax,
       "yaml: line 1: mapping values are not allowed in this context"},
      {"unclosed flow", "a: [1, 2\nb: 3\n", &kErrSyntax, "yaml: line "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", &kErrSyntax, "yaml: line 3: "},
      {"duplicate key", "x: 1\ny: 2\nx: 3\n", &kErrDuplicateKey,
       "yaml: line 3: mapping key \"x\" already defined at line 1"},
      {"duplicate key, quoted and plain", "p:\n  - name: a\n    'name': b\n", &kErrDuplicateKey,
       "yaml: line 3: mapping key \"name\" already defined at line 2"},
      {"duplicate key in a large mapping",
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "k" + std::to_string(i) + ": v\n";
         return s + "k7: again\n";
       }(),
       &kErrDuplicateKey, "yaml: line 41: mapping key \"k7\" already defined at line 8"},
      {"two merge keys", "a: &a {x: 1}\nm:\n  <<: *a\n  <<: *a\n", &kErrDuplicateKey,
       "\"<<\" already defined"},
      {"merge of a scalar", "m:\n  <<: text\n", &kErrSyntax,
       "yaml: line 2: map merge requires map or sequence of maps as the value"},
      {"merge of a list with a scalar", "m:\n  <<: [{a: 1}, 2]\n", &kErrSyntax,
       "map merge requires"},
      {"unknown anchor", "a: *nope\n", &kErrSyntax,
       "yaml: line 1: unknown anchor 'nope' referenced"},
      {"self-referencing anchor", "a: &x [*x]\n", &kErrSyntax, "unknown anchor 'x'"},
      {"mapping as key", "? {a: 1}\n: v\n", &kErrSyntax, "mapping key must be a scalar"},
      {"tag mismatch", "a: !!int abc\n", &kErrType,
       "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"invalid UTF-8", "a: b\nname: \xff\xfe\xfd\n", &kErrSyntax, "yaml: line 2: invalid"},
      {"truncated UTF-8", "name: \xD0", &kErrSyntax, "yaml: line 1: "},
      {"control character", "a: b\x01\n", &kErrSyntax, "control characters are not allowed"},
      {"NUL byte", std::string("a: b\0c\n", 7), &kErrSyntax, "yaml: line 1: "},
      {"million-deep flow nesting", deepFlow, &kErrTooDeep,
       "yaml: line 1: nesting deeper than 256 levels"},
      {"deep block nesting", deepBlock, &kErrTooDeep, "nesting deeper than 256 levels"},
      {"million-deep block sequence on one line",
       [] {
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "- ";
         return s + "x\n";
       }(),
       &kErrTooDeep, "yaml: line 1: nesting deeper than 256 levels"},
      {"alias bomb", bomb, &kErrTooLarge, "nodes through aliases"},
  };
  // Every case must fail, carry the listed ErrorKind, and contain the message as a substring of
  // its text.
  for (const Case& tc : cases) {
    Result<Node> r = Parse(tc.text);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(r.error().Is(*tc.kind)) << tc.name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(tc.message), std::string::npos)
        << tc.name << ": " << r.error().Text();
  }
}

TEST(YamlParseTest, BoundsAreOptions) {
  std::string nested = "a: [[[[x]]]]\n";
  // The root mapping plus four nested sequences make five levels, so maxDepth 5 passes and 4
  // fails.
  EXPECT_TRUE(Parse(nested, {.maxDepth = 5}).has_value());
  EXPECT_TRUE(Parse(nested, {.maxDepth = 4}).error().Is(kErrTooDeep));
  // An alias may not carry a deep anchor past the bound either.
  EXPECT_TRUE(Parse("a: &x [[x]]\nb: [[[*x]]]\n", {.maxDepth = 4}).error().Is(kErrTooDeep));
  // With the same bound of 12 alias nodes, two copies of the three-item list fit and three do not.
  EXPECT_TRUE(Parse("a: &x [1, 2, 3]\nb: [*x, *x]\n", {.maxAliasNodes = 12}).has_value());
  EXPECT_TRUE(
      Parse("a: &x [1, 2, 3]\nb: [*x, *x, *x]\n", {.maxAliasNodes = 12}).error().Is(kErrTooLarge));
}

// A few aliases of one large scalar stay under the node bound but would copy
// the text many times: the copied bytes are bounded too, by default relative to
// the input's size.
TEST(YamlParseTest, AliasesOfLargeTextAreBoundedInBytes) {
  const std::string big(1 << 20, 'x');  // 1 MiB
  // Builds one anchored 1 MiB scalar and `aliases` items under b, each an alias of it.
  auto doc = [&](int aliases) {
    std::string s = "a: &big " + big + "\nb:\n";
    for (int i = 0; i < aliases; ++i) s += "  - *big\n";
    return s;
  };
  EXPECT_TRUE(Parse(doc(8)).has_value());  // 9 MiB of text from 1 MiB of input
  Result<Node> r = Parse(doc(40));         // 41 MiB from 1 MiB
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTooLarge)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("bytes through aliases"), std::string::npos) << r.error().Text();

  // Nested anchors copy their subtree at every level; keys count as text.
  EXPECT_TRUE(
      Parse("a: &a {" + std::string(1000, 'k') + ": v}\nb: [*a, *a]\n", {.maxAliasBytes = 3003})
          .has_value());
  // The anchored mapping holds a 1000-byte key plus "v", so 1001 bytes counting keys. Anchor plus
  // two aliases is 3003 and fits 3003 exactly; a third alias makes 4004.
  EXPECT_TRUE(
      Parse("a: &a {" + std::string(1000, 'k') + ": v}\nb: [*a, *a, *a]\n", {.maxAliasBytes = 3003})
          .error()
          .Is(kErrTooLarge));
  // There are no aliases here, but each of the four nested anchors counts its subtree. The
  // 1000-byte text counts four times, 4000 bytes, so 3999 fails and 4000 passes: the bound is
  // inclusive.
  std::string chain = "a: &l0 [&l1 [&l2 [&l3 [" + std::string(1000, 'y') + "]]]]\n";
  EXPECT_TRUE(Parse(chain, {.maxAliasBytes = 3999}).error().Is(kErrTooLarge));
  EXPECT_TRUE(Parse(chain, {.maxAliasBytes = 4000}).has_value());
}

TEST(YamlNodeTest, MappingEditsKeepOrder) {
  // Set on a null node turns it into a mapping.
  Node m;
  m.Set("b", Node::Int(1));
  m.Set("a", Node::Bool(true));
  m.Set("c", Node::String("x"));
  // Replacing b keeps it in the first place. Float(2) is written "2.0".
  m.Set("b", Node::Float(2));
  EXPECT_TRUE(m.IsMapping());
  EXPECT_EQ(m.Entries()[0].key, "b");
  EXPECT_EQ(m.Find("b")->Text(), "2.0");
  // Erase reports whether a key was there, so a second erase of a returns false. Setting a again
  // adds it at the end.
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  EXPECT_EQ(m.Entries()[1].key, "c");
  m.Set("a", Node());
  EXPECT_EQ(m.Entries()[2].key, "a");
  // Clone is deep: appending to copy's c turns that scalar into a sequence in copy only, leaving
  // m's c as "x".
  Node copy = m.Clone();
  EXPECT_EQ(copy, m);
  copy.Find("c")->Append(Node::Int(3));
  EXPECT_NE(copy, m);
  EXPECT_EQ(m.Find("c")->Text(), "x");
  // Sequences: insert and erase by position; kinds switch as documented.
  Node seq;
  seq.Append(Node::String("b"));
  seq.InsertItem(0, Node::String("a"));
  // A position past the end appends, so d lands last; EraseItem(99) past the end removes nothing
  // and leaves four items.
  seq.InsertItem(99, Node::String("d"));
  seq.InsertItem(2, Node::String("c"));
  seq.EraseItem(99);
  ASSERT_EQ(seq.Size(), 4u);
  EXPECT_EQ(seq.Items()[2].Text(), "c");
  seq.EraseItem(0);
  EXPECT_EQ(seq.Items()[0].Text(), "b");
  // Entries of a sequence and Items of a mapping come back empty instead of failing.
  EXPECT_TRUE(seq.Entries().empty());
  EXPECT_EQ(m.Items().size(), 0u);
  // A node may take the place of its own parent.
  Node tree = mustParse("a: {b: [1, {c: d}]}\n");
  // Each assignment moves a child over the node that contains it. Writing the tree afterwards
  // checks that the moved subtree survived intact.
  tree = std::move(*tree.Find("a"));
  tree = std::move(tree.Find("b")->Items()[1]);
  EXPECT_EQ(Write(tree), "c: d\n");
  tree.Append(Node::Int(1));  // a mapping becomes a sequence
  EXPECT_EQ(Write(tree), "- 1\n");
  // Floats use the shortest text: 0.1 stays "0.1", 1e21 takes an exponent "1e+21", and negative
  // infinity is "-.inf".
  EXPECT_EQ(Node::Float(0.1).Text(), "0.1");
  EXPECT_EQ(Node::Float(1e21).Text(), "1e+21");
  EXPECT_EQ(Node::Float(-INFINITY).Text(), "-.inf");
}

// A node keeps either text or children in the same storage, so every change of
// kind has to end the one and start the other; under AddressSanitizer a mistake
// shows as a leak, a bad free or a read of freed memory.
TEST(YamlNodeTest, KindChangesBetweenTextAndChildren) {
  const std::string heapText = "abcdefghijklmnopqrstuvwxyz0123456789";  // too long to sit in place
  // The sources give x as a long scalar, as null, as a tagged sequence and as a mapping holding
  // the long text.
  const std::string sources[] = {
      "x: " + heapText + "\n",
      "x: ~\n",
      "x: !custom [" + heapText + ", b]\n",
      "x: {k: " + heapText + "}\n",
  };
  struct Change {
    const char* name;
    Kind keeps;  // the kind this change does not replace
    void (*apply)(Node&, const std::string&);
    std::string want;  // Write's output; {} stands for heapText
  };
  // Each change gives n a new kind. keeps names the kind the change would leave in place; those
  // pairs are skipped, so only real switches between text and children run.
  const Change changes[] = {
      {"append", Kind::kSequence, [](Node& n, const std::string&) { n.Append(Node::Int(1)); },
       "- 1\n"},
      {"set", Kind::kMapping, [](Node& n, const std::string& t) { n.Set("k", Node::String(t)); },
       "k: {}\n"},
      {"assign scalar", Kind::kScalar, [](Node& n, const std::string& t) { n = Node::String(t); },
       "{}\n"},
      {"assign null", Kind::kNull, [](Node& n, const std::string&) { n = Node(); }, "null\n"},
      {"assign sequence", Kind::kSequence,
       [](Node& n, const std::string& t) { n = mustParse("[" + t + "]"); }, "- {}\n"},
      {"assign mapping", Kind::kMapping,
       [](Node& n, const std::string& t) { n = mustParse("{k: " + t + "}"); }, "k: {}\n"},
  };
  for (const std::string& src : sources) {
    for (const Change& c : changes) {
      Node doc = mustParse(src);
      Node n = std::move(*doc.Find("x"));
      if (n.kind() == c.keeps) continue;
      // Before the change the clone must equal n and keep its tag, and a sequence or mapping must
      // report empty Text.
      const Node before = n.Clone();
      EXPECT_EQ(before, n) << src;
      EXPECT_EQ(before.Tag(), n.Tag()) << src;
      if (n.IsSequence() || n.IsMapping()) {
        EXPECT_EQ(n.Text(), "") << src;
      }
      c.apply(n, heapText);
      std::string want = c.want;
      // The {} placeholder in the wanted output is replaced by heapText before comparing.
      if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, heapText);
      EXPECT_EQ(Write(n), want) << c.name << " on " << src;
      // After the change Text is heapText exactly when n ended as a scalar, and empty otherwise.
      EXPECT_EQ(n.Text(), n.IsScalar() ? heapText : "") << c.name << " on " << src;
    }
  }
}

// Flow collections are written in block style with two-space indents, and items under a key are
// indented too. A sequence inside a sequence starts "- - 1". Empty collections stay [] and {}, and
// a key with no value is written as null.
TEST(YamlWriteTest, Layout) {
  Node doc = mustParse(
      "port: 7890\n"
      "dns: {enable: true, nameserver: [a, b]}\n"
      "proxies:\n"
      "- name: x\n"
      "  opts: {k: v}\n"
      "  alpn: [h2]\n"
      "- [1, 2]\n"
      "- {}\n"
      "empty: []\n"
      "nothing:\n");
  EXPECT_EQ(Write(doc),
            "port: 7890\n"
            "dns:\n"
            "  enable: true\n"
            "  nameserver:\n"
            "    - a\n"
            "    - b\n"
            "proxies:\n"
            "  - name: x\n"
            "    opts:\n"
            "      k: v\n"
            "    alpn:\n"
            "      - h2\n"
            "  - - 1\n"
            "    - 2\n"
            "  - {}\n"
            "empty: []\n"
            "nothing: null\n");
  // Tags are kept in front of collections, flow or block, at the root and under keys; a root
  // sequence has no indent.
  EXPECT_EQ(Write(Node::Mapping()), "{}\n");
  EXPECT_EQ(Write(mustParse("!set {}")), "!set {}\n");
  EXPECT_EQ(Write(mustParse("!list\n- a\n")), "!list\n- a\n");
  EXPECT_EQ(Write(mustParse("k: !t\n  - a\nl: !m {}\n")), "k: !t\n  - a\nl: !m {}\n");
  EXPECT_EQ(Write(Node()), "null\n");
  EXPECT_EQ(Write(mustParse("- a\n- b: 1\n")), "- a\n- b: 1\n");
}

// Each node is written as the value of key k and compared with want, then the output is parsed
// back. The parsed value must equal the original node, type, style and tag included.
TEST(YamlWriteTest, ScalarQuoting) {
  struct Case {
    const char* name;
    Node node;
    const char* want;  // the text after "k: "
  };
  auto str = [](std::string s) { return Node::String(std::move(s)); };
  // Takes k from a parsed text so the case keeps the quoting style, tag or null spelling the
  // parser recorded. A failed parse gives null.
  auto parsed = [](const char* text) {
    Result<Node> r = Parse(text);
    return r && r->IsMapping() ? std::move(*r->Find("k")) : Node();
  };
  // Texts that would resolve to another type, or to a merge key, get double quotes. Texts with ":
  // ", " #", a trailing colon, a leading "- ", "*", space or document marker, or a tab get single
  // quotes. Control characters, CR and break-only texts use double-quoted escapes. Other
  // multi-line texts become literal blocks with chomping and indentation indicators as needed.
  Case cases[] = {
      {"plain text", str("hello world"), "hello world"},
      {"bool-like", str("true"), "\"true\""},
      {"YAML 1.1 bool", str("yes"), "\"yes\""},
      {"null-like", str("~"), "\"~\""},
      {"int-like", str("007"), "\"007\""},
      {"float-like", str("1.0"), "\"1.0\""},
      {"base 60", str("12:30"), "\"12:30\""},
      {"timestamp", str("2024-01-15"), "\"2024-01-15\""},
      {"empty", str(""), "\"\""},
      {"merge key text", str("<<"), "\"<<\""},
      {"colon space", str("a: b"), "'a: b'"},
      {"space hash", str("a #b"), "'a #b'"},
      {"trailing colon", str("a:"), "'a:'"},
      {"leading dash", str("- x"), "'- x'"},
      {"dash word is plain", str("-x"), "-x"},
      {"host:port is plain", str("127.0.0.1:9090"), "127.0.0.1:9090"},
      {"leading star", str("*.lan"), "'*.lan'"},
      {"leading plus", str("+.local"), "+.local"},
      {"leading space", str(" pad"), "' pad'"},
      {"document marker", str("--- x"), "'--- x'"},
      {"quote inside", str("it's"), "it's"},
      {"single quote first", str("'q"), "'''q'"},
      {"tab", str("a\tb"), "'a\tb'"},
      {"control", str("ring\x07"), "\"ring\\a\""},
      {"BOM", str("\xEF\xBB\xBFx"), "\"\\uFEFFx\""},
      {"invalid UTF-8", str("a\xFFz"), "\"a\xEF\xBF\xBDz\""},
      {"Cyrillic and flags stay UTF-8", str("🇷🇺 Москва"), "🇷🇺 Москва"},
      {"Cyrillic quoted stays UTF-8", str("Москва: центр"), "'Москва: центр'"},
      {"multi-line", str("line1\nline2\n"), "|\n  line1\n  line2"},
      {"multi-line without final break", str("a\nb"), "|-\n  a\n  b"},
      {"multi-line with kept breaks", str("a\n\n"), "|+\n  a\n"},
      {"multi-line starting with space", str(" a\nb\n"), "|2\n   a\n  b"},
      {"only breaks", str("\n\n"), "\"\\n\\n\""},
      {"CR", str("a\r\nb"), "\"a\\r\\nb\""},
      {"int", Node::Int(-5), "-5"},
      {"bool", Node::Bool(false), "false"},
      {"kept single quotes", parsed("k: 'x'"), "'x'"},
      {"kept double quotes", parsed("k: \"x\""), "\"x\""},
      {"kept plain int text", parsed("k: 0x1F"), "0x1F"},
      {"folded written as literal", parsed("k: >\n  a\n  b\n"), "|\n  a b"},
      {"kept tag", parsed("k: !!str 123"), "!!str 123"},
      {"kept custom tag", parsed("k: !secret v"), "!secret v"},
      {"tagged quoted int", parsed("k: !!int \"42\""), "!!int \"42\""},
      {"kept null spelling", parsed("k: ~"), "~"},
  };
  for (Case& tc : cases) {
    Node doc = Node::Mapping();
    doc.Set("k", std::move(tc.node));
    const std::string out = Write(doc);
    EXPECT_EQ(out, std::string("k: ") + tc.want + "\n") << tc.name;
    Result<Node> back = Parse(out);
    ASSERT_TRUE(back.has_value()) << tc.name << ": " << back.error().Text() << "\n" << out;
    const Node* k = back->Find("k");
    ASSERT_NE(k, nullptr) << tc.name;
    const Node& orig = *doc.Find("k");
    // The invalid-bytes case is written with different bytes than it holds, so its parsed value
    // cannot equal the original and only the written text is checked.
    if (std::string_view(tc.name) == "invalid UTF-8") continue;
    EXPECT_EQ(*k, orig) << tc.name << "\n" << out;
  }
}

// Keys follow the value quoting rules. The 1500-byte key, and the 200 control bytes that grow when
// escaped, are written in the explicit "? " key form, seen right after the multi-line key.
TEST(YamlWriteTest, KeysAreQuotedToo) {
  Node doc = Node::Mapping();
  doc.Set("true", Node::Int(1));
  doc.Set("", Node::Int(2));
  doc.Set("a: b", Node::Int(3));
  doc.Set("<<", Node::Int(4));
  doc.Set("multi\nline", Node::Int(5));
  doc.Set(std::string(1500, 'k'), Node::Int(6));
  doc.Set(std::string(200, '\x01'), Node::Int(8));  // short, but long once escaped
  doc.Set("🇷🇺 ключ", Node::Int(7));
  const std::string out = Write(doc);
  EXPECT_NE(out.find("\"true\": 1\n\"\": 2\n'a: b': 3\n\"<<\": 4\n\"multi\\nline\": 5\n? "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("🇷🇺 ключ: 7\n"), std::string::npos) << out;
  Result<Node> back = Parse(out);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The whole mapping must parse back equal, keys and order included.
  EXPECT_EQ(*back, doc);
}

}  // namespace
}  // namespace ost::yaml
