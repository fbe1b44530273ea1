// A small stand-in for libFuzzer where it is not available (g++, or a clang
// without std::expected): feeds every file of the given corpus directories to
// LLVMFuzzerTestOneInput, then random mutations of them (byte flips, inserted
// YAML-special characters, splices, truncations) until the time runs out.
//   xrayconv_fuzz_replay [-seconds N] [-seed S] DIR...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Defined by the fuzz target linked into this program; its return value is ignored here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Passes the bytes unchanged, including embedded zero bytes and invalid UTF-8.
int feed(const std::string& s) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Picks one corpus entry and applies 1 to 6 random edits to a copy; the loop stops once the string
// is empty, because each edit needs a position inside it.
std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  static const char* kPieces[] = {": ",
                                  " #",
                                  "'",
                                  "\"",
                                  "\\u2028",
                                  "\\u0085",
                                  "\\n",
                                  "1_000",
                                  "yes",
                                  "<<",
                                  "-",
                                  "?",
                                  ",",
                                  "[",
                                  "]",
                                  "{",
                                  "}",
                                  "\\u0000",
                                  "null",
                                  "2025-01-",
                                  "\xff",
                                  "\xc2\x85",
                                  "\"tag\": \"x\"",
                                  "0x1F"};
  // main guarantees the corpus is non-empty, so the modulo never divides by zero.
  std::string s = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps && !s.empty(); ++i) {
    const size_t pos = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]);
        break;
      case 2:
        // erase clamps the count at the string's end, so removing up to 8 bytes near the end is
        // fine.
        s.erase(pos, 1 + rng() % 8);
        break;
      case 3: {
        const std::string& other = corpus[rng() % corpus.size()];
        // from may equal other.size(), which yields an empty piece; substr also clamps the length
        // to what remains.
        const size_t from = rng() % (other.size() + 1);
        s.insert(pos, other.substr(from, rng() % 64));
        break;
      }
      default:
        // pos is below size, so at least one byte goes; pos 0 empties s and ends the edits.
        s.resize(pos);
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag needs a following argument; any argument not consumed as a flag is walked as a
    // directory tree.
    if (a == "-seconds" && i + 1 < argc) {
      // atof gives 0 for unreadable text, which skips the timed loop entirely.
      seconds = std::atof(argv[++i]);
    } else if (a == "-seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream buf;
        buf << f.rdbuf();
        corpus.push_back(buf.str());
      }
    }
  }
  // Keeps mutate from indexing an empty corpus when no files were found.
  if (corpus.empty()) corpus.push_back("{}");
  // Every seed file is replayed once, unmutated, before the timed loop.
  for (const auto& c : corpus) feed(c);
  // The same seed with the same corpus order reproduces the same sequence of inputs.
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    feed(mutate(corpus, rng));
    ++runs;
  }
  // Reached only if no input ended the process; the target reports a failure by aborting.
  std::printf("xrayconv_fuzz_replay: %llu inputs, no failure\n",
              static_cast<unsigned long long>(runs));
  return 0;
}
