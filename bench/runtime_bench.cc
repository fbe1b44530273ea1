// Runtime configuration figures on the generated 4 MB and 17 MB profiles
// (testing/profile_gen.h): BuildRuntimeConfig as a start runs it (read and
// parse the working copy, settings, rule layers, injections, references
// check, sorted write, atomic file write) against the YAML tree's parse of
// the same file, and the build's peak memory, measured in a fresh child
// process as the growth of its peak resident size (VmHWM, reset through
// /proc/self/clear_refs) over the resident size before the build.
//
//   runtime_bench
//   runtime_bench --build-peak DATADIR    child mode: one build, prints its memory
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/yaml/yaml.h"
#include "platform/env.h"
#include "profiles/profile_store.h"
#include "profiles/validate.h"
#include "runtime/config.h"
#include "testing/profile_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ost;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "runtime_bench: %s\n", what.c_str());
  std::exit(1);
}

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// A data directory holding one local profile "1" with `text` as working and
// origin copy.
void PrepareDataDir(const std::string& dir, const std::string& text) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(dir) / "Subscriptions" / "origin");
  fs::create_directories(fs::path(dir) / "profiles");
  std::ofstream(fs::path(dir) / "Subscriptions" / "1.yaml", std::ios::binary) << text;
  std::ofstream(fs::path(dir) / "Subscriptions" / "origin" / "1.yaml", std::ios::binary) << text;
  std::ofstream(fs::path(dir) / "profiles" / "index.json")
      << R"([{"id":"1","name":"bench","url":"","type":"local"}])";
}

struct Builder {
  explicit Builder(const std::string& dataDir)
      : layout("", dataDir),
        store(platform::Default(), layout),
        ports({}),
        builder(platform::Default(), store, ports) {
    if (!store.LoadIndex()) Fail("index");
  }
  foundation::Layout layout;
  profiles::ProfileStore store;
  runtime::RuntimePorts ports;
  runtime::RuntimeConfigBuilder builder;
};

// Child mode: one build over a prepared data directory; prints
// "<rss before KiB> <peak KiB> <peak was reset: 0|1>".
int BuildPeak(const char* dataDir) {
  Builder b(dataDir);
  bool reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset = static_cast<bool>(clear);
  }
  const long before = StatusKiB("VmRSS");
  if (auto st = b.builder.BuildRuntimeConfig("1", "", "", false); !st) return 3;
  const long peak = StatusKiB("VmHWM");
  std::printf("%ld %ld %d\n", before, peak, reset ? 1 : 0);
  return 0;
}

void Figures(const std::string& name, const testing::ProfileShape& shape, int runs,
             const std::string& root) {
  const std::string text = testing::GenerateProfile(shape);
  const std::string dir = root + "/" + name;
  PrepareDataDir(dir, text);

  std::vector<double> parse, build;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto tree = yaml::Parse(text);
    parse.push_back(MsSince(t0));
    if (!tree) Fail(name + " does not parse");
  }
  Builder b(dir);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (auto st = b.builder.BuildRuntimeConfig("1", "", "", false); !st) {
      Fail(name + ": " + st.error().Text());
    }
    build.push_back(MsSince(t0));
  }
  const double p = Median(parse), bt = Median(build);
  std::printf(
      "%-6s %.2f MB: yaml parse median %.1f ms; BuildRuntimeConfig median %.1f ms = "
      "%.2fx the parse (%d runs)\n",
      name.c_str(), static_cast<double>(text.size()) / 1e6, p, bt, bt / p, runs);

  // Where the time goes: the steps of a build that scale with the document.
  {
    auto t0 = Clock::now();
    auto tree = yaml::Parse(text);
    const double tParse = MsSince(t0);
    t0 = Clock::now();
    auto st = profiles::ValidateClashReferences(*tree);
    const double tCheck = MsSince(t0);
    t0 = Clock::now();
    runtime::SortMappingKeys(*tree);
    const double tSort = MsSince(t0);
    t0 = Clock::now();
    const std::string out = yaml::Write(*tree);
    const double tWrite = MsSince(t0);
    std::printf("%-6s steps: parse %.1f ms, references %.1f ms, key sort %.1f ms, write %.1f ms\n",
                name.c_str(), tParse, tCheck, tSort, tWrite);
    if (!st) Fail(name + ": " + st.error().Text());
  }

  const std::string cmd =
      "'" + platform::Default().ExecutablePath().value() + "' --build-peak '" + dir + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) Fail("popen");
  long before = 0, peak = 0;
  int reset = 0;
  const int got = std::fscanf(pipe, "%ld %ld %d", &before, &peak, &reset);
  if (::pclose(pipe) != 0 || got != 3) Fail("build-peak child failed for " + name);
  const double growth = static_cast<double>(peak - before) * 1024.0;
  std::printf(
      "%-6s BuildRuntimeConfig peak memory: %.1f MB = %.1fx the file (peak RSS growth in "
      "a child%s)\n",
      name.c_str(), growth / 1e6, growth / static_cast<double>(text.size()),
      reset ? "" : ", peak not reset: upper bound");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--build-peak") return BuildPeak(argv[2]);
  char tmpl[] = "/tmp/ost-runtime-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  const std::string root = tmpl;
  Figures("4MB", testing::Profile4MB(), 7, root);
  Figures("17MB", testing::Profile17MB(), 3, root);
  std::filesystem::remove_all(root);
  return 0;
}
