// Test helper: reads YAML text back with libyaml into a small tree, so tests can
// check that the writer's output reads back to exactly what went in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ost::xrayconv::testutil {

struct Entry;

struct Node {
  enum class Kind { kScalar, kMap, kSeq } kind = Kind::kScalar;
  std::string text;            // scalar text
  bool plain = false;          // scalar written without quotes
  std::vector<Entry> entries;  // mapping
  std::vector<Node> items;     // sequence

  // The value of a mapping key given as plain text, or null.
  const Node* Find(const std::string& key) const;
};

// One mapping entry. A named struct rather than std::pair<Node, Node>: a pair of
// a still-incomplete type is not allowed, and clang's libstdc++ checks refuse it.
struct Entry {
  Node first;   // key
  Node second;  // value
};

// Parses one YAML document. Fails with libyaml's message on malformed text.
Result<Node> ReadBack(const std::string& yaml);

}  // namespace ost::xrayconv::testutil
