// Front-door figures: start-up time to a listening endpoint, the round trip of
// a `snapshot` request (response and event) over the real socket, and the
// backend's resident memory when idle.
//   frontdoor_bench [BACKEND] [REQUESTS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame.h"
#include "platform/env.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ost;

// Reads the child's VmRSS from /proc/<pid>/status; strtol skips the spaces after the six-character
// prefix and stops at " kB". Returns -1 when the file cannot be read or has no such line.
long RssKiB(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc > 1 ? argv[1] : OST_BENCH_BACKEND;
  // argv[1] overrides the built-in backend path, and argv[2] overrides the default of 10000
  // requests.
  const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto root =
      std::filesystem::temp_directory_path() / ("ost-bench-" + std::to_string(::getpid()));
  // The child inherits these XDG variables, so the backend's cache and runtime files land in fresh
  // directories under the pid-unique root.
  std::filesystem::create_directories(root / "cache");
  std::filesystem::create_directories(root / "run");
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  platform::Env& env = platform::Default();
  const std::string endpoint = env.EndpointName(env.CurrentUser().value());
  platform::ChildSpec spec;
  spec.program = backend;
  spec.args = {"--native-lite"};
  const auto t0 = Clock::now();
  auto proc = env.StartProcess(spec);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().Text().c_str());
    return 1;
  }
  // Start-up ends when the socket file appears (bound and listening).
  struct stat st {};
  // Polls every 50 µs with no timeout; startupMs therefore also counts the time taken to spawn the
  // process.
  while (::stat(endpoint.c_str(), &st) != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double startupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto conn = env.Dial(endpoint, std::chrono::seconds(5));
  if (!conn) return 1;
  // The 200 ms pause after connecting lets the backend settle before its RSS is sampled as the
  // idle figure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idleRss = RssKiB((*proc)->Pid());

  json::OrderedJson req;
  req["version"] = 1;
  req["id"] = "bench";
  req["method"] = "snapshot";
  std::vector<double> us;
  us.reserve(static_cast<size_t>(requests));
  // Each timed round trip writes one request and reads two frames (the response, then the event),
  // so each sample includes the event.
  for (int i = 0; i < requests; ++i) {
    const auto s = Clock::now();
    if (!ipc::WriteFrame(**conn, req)) return 1;
    if (!ipc::ReadFramePayload(**conn) || !ipc::ReadFramePayload(**conn)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  // Sorted for the percentiles: with 10000 samples the median is index 5000 and the p99 is index
  // 9900.
  std::sort(us.begin(), us.end());
  // The same envelope, with its method changed to shutdown; both answer frames are drained and the
  // process is waited on before its directories are removed.
  req["method"] = "shutdown";
  (void)ipc::WriteFrame(**conn, req);
  (void)ipc::ReadFramePayload(**conn);
  (void)ipc::ReadFramePayload(**conn);
  (void)(*proc)->Wait();
  std::filesystem::remove_all(root);

  std::printf("snapshot round trip over %d requests: median %.1f us, p99 %.1f us\n", requests,
              us[us.size() / 2], us[us.size() * 99 / 100]);
  std::printf("start-up to listening endpoint: %.2f ms\n", startupMs);
  std::printf("idle resident memory: %.2f MB\n", static_cast<double>(idleRss) / 1024.0);
  return 0;
}
