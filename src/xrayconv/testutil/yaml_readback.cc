/*
 * Reads YAML text back into a small Node tree with libyaml's event API, for tests that compare the
 * writer's output with what went in. Reader holds one parser and one current event. Each next()
 * frees the previous event before parsing the following one, and the destructor frees the last
 * one. node() reads a fresh event and builds from it, while fromCurrent builds from the event
 * already held and recurses for nested collections. ReadBack returns the first document's root and
 * reads nothing after it.
 */
#include "xrayconv/testutil/yaml_readback.h"

#include <yaml.h>

#include "base/format.h"

namespace ost::xrayconv::testutil {

// Linear search that returns the first entry whose key text matches, whatever the key's style. A
// scalar or sequence node has no entries, so it always gives null.
const Node* Node::Find(const std::string& key) const {
  for (const auto& [k, v] : entries) {
    if (k.text == key) return &v;
  }
  return nullptr;
}

namespace {

class Reader {
 public:
  // libyaml reads straight from the given buffer, so the text must outlive the Reader; ReadBack's
  // parameter does.
  explicit Reader(const std::string& text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() {
    yaml_event_delete(&ev_);
    yaml_parser_delete(&p_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The first two events are consumed without checking their types. The root node is parsed next.
  Result<Node> Document() {
    // stream start, document start
    for (int i = 0; i < 2; ++i) {
      auto ev = next();
      if (!ev) return ev.error();
    }
    auto root = node(0);
    if (!root) return root.error();
    return root;
  }

 private:
  Result<yaml_event_type_t> next() {
    // The previous event is freed here, so its scalar data is invalid from this point on. That is
    // why fromCurrent copies scalar text into the node.
    yaml_event_delete(&ev_);
    if (!yaml_parser_parse(&p_, &ev_)) {
      // libyaml's mark line is zero-based, so 1 is added to report the line a reader would count.
      return Errorf("yaml: %s (line %d)", p_.problem ? p_.problem : "error",
                    static_cast<int>(p_.problem_mark.line + 1));
    }
    return ev_.type;
  }

  Result<Node> node(int depth) {
    // Caps recursion on deeply nested input: past 100 levels the read fails.
    if (depth > 100) return Error("yaml: too deep");
    auto t = next();
    if (!t) return t.error();
    return fromCurrent(depth);
  }

  // Sequence items are built from the event that next() just read. A mapping key is built the same
  // way, but its value needs node() to fetch a new event.
  Result<Node> fromCurrent(int depth) {
    Node n;
    switch (ev_.type) {
      case YAML_SCALAR_EVENT:
        n.text.assign(reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length);
        // plain tells an unquoted scalar from a quoted one, so a test can check that a port stays
        // 443 and is not written as "443".
        n.plain = ev_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        return n;
      case YAML_SEQUENCE_START_EVENT:
        n.kind = Node::Kind::kSeq;
        while (true) {
          auto t = next();
          if (!t) return t.error();
          if (*t == YAML_SEQUENCE_END_EVENT) return n;
          auto item = fromCurrent(depth + 1);
          if (!item) return item.error();
          n.items.push_back(std::move(*item));
        }
      case YAML_MAPPING_START_EVENT:
        n.kind = Node::Kind::kMap;
        while (true) {
          auto t = next();
          if (!t) return t.error();
          if (*t == YAML_MAPPING_END_EVENT) return n;
          auto k = fromCurrent(depth + 1);
          if (!k) return k.error();
          auto v = node(depth + 1);
          if (!v) return v.error();
          n.entries.push_back(Entry{std::move(*k), std::move(*v)});
        }
      // Any other event here, such as an alias, makes the read fail.
      default:
        return Errorf("yaml: unexpected event %d", static_cast<int>(ev_.type));
    }
  }

  yaml_parser_t p_{};
  yaml_event_t ev_{};
};

}  // namespace

Result<Node> ReadBack(const std::string& yaml) {
  Reader r(yaml);
  return r.Document();
}

}  // namespace ost::xrayconv::testutil
