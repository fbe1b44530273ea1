// Profile figures on generated profiles (testing/profile_gen.h):
//   - the YAML tree's parse and write of the 4 MB and the 17 MB profile, and
//     the parse's peak memory, measured in a fresh child process as the growth
//     of its peak resident size (VmHWM, reset through /proc/self/clear_refs)
//     over the resident size before the parse; the heap the finished tree
//     holds (mallinfo2) is printed beside it;
//   - servers.list over the real socket on the 4 MB profile: the first call
//     after a start of the backend (read, parse, answer) and repeated calls of
//     the unchanged profile (the parsed-view cache);
//   - the 17 MB profile's servers.list, which is refused with operation_failed
//     (its answer is over the frame limit): how long the refusal takes.
//
//   profile_bench [BACKEND]
//   profile_bench --parse-peak FILE    child mode: one parse, prints its memory
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/yaml/yaml.h"
#include "ipc/frame.h"
#include "platform/env.h"
#include "testing/profile_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ost;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

// Sorts a copy; the median is the upper middle, so seven first-call samples give index 3 and two
// samples give index 1.
Stats Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Megabytes of 10^6 bytes, as file sizes are quoted.
double MB(size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// A field of /proc/self/status in KiB; -1 when missing.
long StatusKiB(const char* field) {
  // The colon is part of the prefix, so only the exact field name matches, and strtol reads the
  // number after it; returns -1 if the field is missing.
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Child mode: reads the file, resets the peak resident size, parses once and
// prints "<rss before KiB> <peak KiB> <tree heap bytes> <peak was reset: 0|1>".
int ParsePeak(const char* path) {
  // The file is read before the peak is reset, so its own bytes are already in the "before" figure
  // and are not counted as parse growth.
  auto text = platform::Default().ReadFile(path);
  if (!text) return 2;
  malloc_trim(0);
  bool reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    // reset is true only if the stream is still good after the flush; otherwise the child prints 0
    // and the parent labels the figure an upper bound.
    reset = static_cast<bool>(clear);
  }
  const long before = StatusKiB("VmRSS");
  const struct mallinfo2 h0 = mallinfo2();
  auto tree = yaml::Parse(*text);
  if (!tree) return 3;
  const long peak = StatusKiB("VmHWM");
  const struct mallinfo2 h1 = mallinfo2();
  // In-use heap is arena allocations (uordblks) plus mmapped blocks (hblkhd); the tree is still
  // alive at h1, so the difference is what the finished tree holds.
  const size_t heap = (h1.uordblks + h1.hblkhd) - (h0.uordblks + h0.hblkhd);
  std::printf("%ld %ld %zu %d\n", before, peak, heap, reset ? 1 : 0);
  return 0;
}

// One backend process and its connection.
class Backend {
 public:
  // The result of one call: the parsed response, the time from writing the request to reading the
  // response, and the response payload size in bytes.
  struct Answer {
    json::Json resp;
    double ms = 0;  // request written to response read
    size_t bytes = 0;
  };

  // Returns nullptr if the process fails to start or the endpoint cannot be dialled within 10 s.
  static std::unique_ptr<Backend> Start(const std::string& program) {
    platform::Env& env = platform::Default();
    platform::ChildSpec spec;
    spec.program = program;
    spec.args = {"--native-lite"};
    auto proc = env.StartProcess(spec);
    if (!proc) return nullptr;
    auto b = std::make_unique<Backend>();
    b->proc_ = std::move(*proc);
    auto conn = env.Dial(env.EndpointName(env.CurrentUser().value()), std::chrono::seconds(10));
    if (!conn) return nullptr;
    b->conn_ = std::move(*conn);
    return b;
  }

  // Sends one request and reads its response and the event after it.
  std::optional<Answer> Call(const std::string& method, json::OrderedJson params = nullptr) {
    // Every request carries version 1 and id "bench"; params is added only when non-null, so the
    // default nullptr sends none.
    json::OrderedJson req;
    req["version"] = 1;
    req["id"] = "bench";
    req["method"] = method;
    if (!params.is_null()) req["params"] = std::move(params);
    const auto t0 = Clock::now();
    if (!ipc::WriteFrame(*conn_, req)) return std::nullopt;
    auto payload = ipc::ReadFramePayload(*conn_);
    if (!payload) return std::nullopt;
    Answer a;
    // Timing stops at the response, so the event is not counted; it still has to be read, or the
    // next Call would take it as its own response.
    a.ms = MsSince(t0);
    a.bytes = payload->size();
    if (!ipc::ReadFramePayload(*conn_)) return std::nullopt;
    auto j = json::Parse(*payload);
    if (!j) return std::nullopt;
    a.resp = std::move(*j);
    return a;
  }

  // The shutdown answer is ignored; Wait blocks until the backend process exits.
  void Shutdown() {
    (void)Call("shutdown");
    (void)proc_->Wait();
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<platform::Connection> conn_;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "profile_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fails the run on no answer or on an error member; otherwise returns result when it is a string
// (profiles.addLocal's id) and an empty string in every other case.
std::string Must(const std::optional<Backend::Answer>& a, const char* what) {
  if (!a) Fail(std::string(what) + ": no answer");
  if (a->resp.contains("error")) Fail(std::string(what) + ": " + a->resp.dump());
  return a->resp.contains("result") && a->resp["result"].is_string()
             ? a->resp["result"].get<std::string>()
             : std::string();
}

// Only the last parsed tree is kept and written each run; the last output must parse back equal to
// that tree before any figure is printed.
void YamlFigures(const std::string& name, const std::string& text, int runs) {
  std::vector<double> parse, write;
  yaml::Node tree;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = yaml::Parse(text);
    parse.push_back(MsSince(t0));
    // The parse time is recorded before the failure check, so a failing parse still adds its
    // sample before Fail exits.
    if (!r) Fail(name + " does not parse: " + r.error().Text());
    tree = std::move(*r);
  }
  std::string out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    out = yaml::Write(tree);
    write.push_back(MsSince(t0));
  }
  auto back = yaml::Parse(out);
  if (!back || !(*back == tree)) Fail(name + ": the written tree does not read back equal");
  const Stats p = Summarize(parse), w = Summarize(write);
  std::printf("%-6s yaml parse: median %.1f ms (min %.1f, max %.1f) over %d\n", name.c_str(),
              p.median, p.min, p.max, runs);
  std::printf("%-6s yaml write: median %.1f ms (min %.1f, max %.1f), %.2f MB out\n", name.c_str(),
              w.median, w.min, w.max, MB(out.size()));
}

// Runs this executable in --parse-peak mode through the shell, with both paths single-quoted, and
// needs exactly four fields and a zero exit.
void PeakFigures(const std::string& name, const std::string& path, size_t fileSize) {
  const std::string cmd =
      "'" + platform::Default().ExecutablePath().value() + "' --parse-peak '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Fail("popen");
  long before = 0, peak = 0;
  size_t heap = 0;
  int reset = 0;
  const int got = std::fscanf(p, "%ld %ld %zu %d", &before, &peak, &heap, &reset);
  if (::pclose(p) != 0 || got != 4) Fail("parse-peak child failed for " + name);
  // KiB to bytes: a peak 40,000 KiB above before is 40.96 MB, which for a 4,000,000-byte file
  // prints as 10.2x the file.
  const double growth = static_cast<double>(peak - before) * 1024.0;
  std::printf(
      "%-6s yaml parse peak memory: %.1f MB = %.1fx the file (peak RSS growth in a child%s); "
      "tree holds %.1f MB of heap (mallinfo2)\n",
      name.c_str(), growth / 1e6, growth / static_cast<double>(fileSize),
      reset ? "" : ", peak not reset: upper bound", MB(heap));
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is checked first, so a --parse-peak run generates nothing and changes no
  // environment.
  if (argc == 3 && std::string(argv[1]) == "--parse-peak") return ParsePeak(argv[2]);
  const std::string backend = argc > 1 ? argv[1] : OST_BENCH_BACKEND;
  const auto root =
      std::filesystem::temp_directory_path() / ("ost-profile-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "cache");
  std::filesystem::create_directories(root / "run");
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  struct Doc {
    std::string name, path, text;
  };
  std::vector<Doc> docs = {{"4MB", (root / "p4.yaml").string(), ""},
                           {"17MB", (root / "p17.yaml").string(), ""}};
  const std::vector<ost::testing::ProfileShape> shapes = {ost::testing::Profile4MB(),
                                                          ost::testing::Profile17MB()};
  // Each profile is written to its path because profiles.addLocal and the parse-peak child both
  // read it from disk; the printed time includes this write.
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto t0 = Clock::now();
    docs[i].text = ost::testing::GenerateProfile(shapes[i]);
    std::ofstream(docs[i].path, std::ios::binary) << docs[i].text;
    std::printf("%-6s profile: %.2f MB, %d proxies, 50 groups, %d rules (generated in %.0f ms)\n",
                docs[i].name.c_str(), MB(docs[i].text.size()), shapes[i].proxies, shapes[i].rules,
                MsSince(t0));
  }

  // Fewer runs for the larger profile: 9 for the 4 MB one and 5 for the 17 MB one.
  YamlFigures(docs[0].name, docs[0].text, 9);
  YamlFigures(docs[1].name, docs[1].text, 5);
  for (const Doc& d : docs) PeakFigures(d.name, d.path, d.text.size());

  // servers.list over the socket.
  auto b = Backend::Start(backend);
  if (!b) Fail("backend did not start");
  auto t0 = Clock::now();
  const std::string id4 =
      Must(b->Call("profiles.addLocal", {{"path", docs[0].path}, {"name", "4MB"}}),
           "profiles.addLocal 4MB");
  std::printf("4MB    profiles.addLocal: %.0f ms\n", MsSince(t0));
  t0 = Clock::now();
  // Timed on its own because it is the call that parses the profile.
  Must(b->Call("profiles.select", {{"id", id4}}), "profiles.select 4MB");
  std::printf("4MB    profiles.select (parses the profile): %.0f ms\n", MsSince(t0));

  auto list = b->Call("servers.list");
  Must(list, "servers.list 4MB");
  const json::Json& result = list->resp["result"];
  std::printf("4MB    servers.list answer: %.2f MB, %zu groups, %zu nodes\n", MB(list->bytes),
              result["groups"].size(), result["nodes"].size());
  // The listing must hold exactly 5000 nodes and 50 groups, or the run fails before any timing is
  // taken.
  if (result["nodes"].size() != 5000 || result["groups"].size() != 50) Fail("unexpected listing");
  std::vector<double> repeated;
  // Thirty calls to the same running backend with the profile unchanged give the repeated figure.
  for (int i = 0; i < 30; ++i) {
    auto a = b->Call("servers.list");
    Must(a, "servers.list 4MB repeated");
    repeated.push_back(a->ms);
  }
  std::vector<double> first;
  // Each of the seven samples is the first servers.list of a freshly started backend; Must fails
  // the run if the restarted backend cannot answer it.
  for (int i = 0; i < 7; ++i) {
    b->Shutdown();
    b = Backend::Start(backend);
    if (!b) Fail("backend did not start again");
    auto a = b->Call("servers.list");
    Must(a, "servers.list 4MB after a start");
    first.push_back(a->ms);
  }
  const Stats f = Summarize(first), r = Summarize(repeated);
  std::printf(
      "4MB    servers.list, first call after a start: median %.1f ms (min %.1f, max %.1f) over %zu "
      "starts\n",
      f.median, f.min, f.max, first.size());
  std::printf(
      "4MB    servers.list, repeated (cached view): median %.2f ms (min %.2f, max %.2f) over %zu\n",
      r.median, r.min, r.max, repeated.size());

  // The 17 MB profile is added to the backend left running by the last restart above.
  t0 = Clock::now();
  const std::string id17 =
      Must(b->Call("profiles.addLocal", {{"path", docs[1].path}, {"name", "17MB"}}),
           "profiles.addLocal 17MB");
  std::printf("17MB   profiles.addLocal: %.0f ms\n", MsSince(t0));
  t0 = Clock::now();
  Must(b->Call("profiles.select", {{"id", id17}}), "profiles.select 17MB");
  std::printf("17MB   profiles.select (parses the profile): %.0f ms\n", MsSince(t0));
  // The call counts only if it comes back with error code operation_failed; anything else fails
  // the run, showing the first 200 characters of the response.
  auto expectRefused = [](const std::optional<Backend::Answer>& a) {
    if (!a) Fail("servers.list 17MB: no answer");
    if (!a->resp.contains("error") || a->resp["error"]["code"] != "operation_failed") {
      Fail("servers.list 17MB was not refused: " + a->resp.dump().substr(0, 200));
    }
    return a->ms;
  };
  std::vector<double> refusedCached, refusedFirst;
  // Five calls on the running backend first, then three restarts with one call each, for the
  // first-call refusal figure.
  for (int i = 0; i < 5; ++i) refusedCached.push_back(expectRefused(b->Call("servers.list")));
  for (int i = 0; i < 3; ++i) {
    b->Shutdown();
    b = Backend::Start(backend);
    if (!b) Fail("backend did not start again");
    refusedFirst.push_back(expectRefused(b->Call("servers.list")));
  }
  const Stats rf = Summarize(refusedFirst), rc = Summarize(refusedCached);
  std::printf(
      "17MB   servers.list refused (operation_failed), first call after a start: median %.0f ms "
      "(min %.0f, max %.0f)\n",
      rf.median, rf.min, rf.max);
  std::printf(
      "17MB   servers.list refused, repeated (cached view): median %.0f ms (min %.0f, max %.0f)\n",
      rc.median, rc.min, rc.max);
  // The last backend is shut down before the temporary root is removed.
  b->Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
