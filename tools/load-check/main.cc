// load-check: checks mihomo documents the way the core loads them.
//
//   load-check [--expect FILE] DOCUMENT...
//
// Prints one line per finding, "DOCUMENT: where: message [mihomo function]",
// with DOCUMENT the file's base name. With --expect, the findings listed in FILE
// (one such line each; blank lines and lines starting with # are skipped) are
// known faults: they are printed as expected and do not fail the run; a listed
// finding that no longer occurs is printed for removal from the list (it does
// not fail the run, so that fixing a fault never breaks the check).
// Exit status: 0 when nothing unexpected was found, 1 otherwise, 2 when a
// document or the list cannot be read.
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "base/yaml/yaml.h"
#include "check.h"

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> expected;
  std::vector<std::string> docs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
      auto text = readFile(argv[++i]);
      if (!text) {
        std::cerr << "load-check: cannot read " << argv[i] << "\n";
        return 2;
      }
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') expected.insert(line);
      }
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << "usage: load-check [--expect FILE] DOCUMENT...\n";
      return 0;
    } else {
      docs.emplace_back(argv[i]);
    }
  }
  size_t proxies = 0, unexpected = 0, known = 0;
  std::set<std::string> seen, checked;
  for (const auto& path : docs) {
    auto text = readFile(path);
    if (!text) {
      std::cerr << "load-check: cannot read " << path << "\n";
      return 2;
    }
    auto doc = ost::yaml::Parse(*text);
    if (!doc) {
      std::cerr << "load-check: " << path << ": " << doc.error().Text() << "\n";
      return 2;
    }
    checked.insert(baseName(path));
    if (const auto* p = doc->Find("proxies"); p != nullptr) proxies += p->Size();
    for (const auto& f : ost::loadcheck::CheckDocument(*doc)) {
      const std::string line = baseName(path) + ": " + f.String();
      if (expected.contains(line)) {
        seen.insert(line);
        ++known;
        std::cout << "expected: " << line << "\n";
      } else {
        ++unexpected;
        std::cout << line << "\n";
      }
    }
  }
  size_t stale = 0;
  for (const auto& line : expected) {
    // Only lines about a document of this run can be judged.
    if (seen.contains(line) || !checked.contains(line.substr(0, line.find(": ")))) continue;
    ++stale;
    std::cout << "no longer found, remove it from the list: " << line << "\n";
  }
  std::cout << "load-check: " << docs.size() << " documents, " << proxies << " proxies, "
            << unexpected << " findings, " << known << " expected, " << stale << " stale\n";
  return unexpected == 0 ? 0 : 1;
}
