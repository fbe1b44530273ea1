// Live-monitoring figures against the fake core (testing/fake_core) run as a
// child process:
//   - a delay batch over 2,000 nodes whose probes each take 50 ms, against the
//     ideal of 2,000 × 50 ms / 10 probes in flight, and the same batch with
//     immediate answers (the cost of a probe beyond its delay);
//   - the core traffic stream: CPU and memory per line at a high line rate
//     (1 ms apart), scaled to an hour at 1 line/s, and an hour's estimate from
//     a stretch at the real rate of 1 line/s, which also counts the
//     transfer's idle wake-ups;
//   - the proxy-only sampling of 100 connections, per sample and per hour
//     (one sample every 900 ms).
//
//   monitor_bench [--quick]     (--quick: smaller runs, for a smoke check)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/applog.h"
#include "coreproc/api_client.h"
#include "monitor/delay_manager.h"
#include "monitor/traffic.h"
#include "platform/native_env.h"
#include "platform/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ost;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "monitor_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds (user + system) of this process so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

class CountingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>&) override {
    if (name == "traffic-data") ++traffic;
    if (name == "proxy-delay-update") ++results;
  }
  std::atomic<int64_t> traffic = 0, results = 0;
};

class NoHost final : public monitor::DelayHost {
 public:
  Result<std::function<void()>> EnsureDelayCore(const Context&) override {
    return std::function<void()>([] {});
  }
  bool IsAppUpdateDownloading() override { return false; }
  void SetAutoDelayRunning(bool) override {}
  std::string TestURL() override { return ""; }
};

// The fake core in a directory of its own, scripted through its control file.
class Core {
 public:
  Core(const fs::path& dir, const std::string& control) : dir_(dir) {
    fs::create_directories(dir);
    auto probe = platform::ListenTCP("127.0.0.1", 0);
    if (!probe) fail(probe.error().Text());
    port_ = (*probe)->Port();
    probe->reset();
    std::ofstream(dir / "config.yaml")
        << "external-controller: 127.0.0.1:" << port_ << "\nsecret: s\nmode: rule\nproxies: []\n";
    std::ofstream(dir / "fake-core-control.json") << control;
    platform::ChildSpec spec;
    spec.program = OST_BENCH_FAKE_CORE;
    spec.args = {"-d", dir.string(), "-f", (dir / "config.yaml").string()};
    spec.stdoutMode = platform::StdioMode::kNull;
    spec.stderrMode = platform::StdioMode::kNull;
    auto p = env_.StartProcess(spec);
    if (!p) fail(p.error().Text());
    process_ = std::move(*p);
    api_.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(port_));
    for (int i = 0; i < 400 && !api_.PingAPIWithContext(Context()); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    if (!api_.PingAPIWithContext(Context())) fail("the fake core never answered");
    // The request log would grow by a line per probe; it is not read here.
    fs::remove(dir / "fake-core-requests.jsonl");
  }
  coreproc::APIClient& API() { return api_; }

 private:
  fs::path dir_;
  platform::NativeEnv env_;
  int port_ = 0;
  coreproc::APIClient api_{coreproc::APIClient::Options{
      .secret = [] { return std::string("s"); }, .onReset = {}, .requestTimeout = 2000ms}};
  std::unique_ptr<platform::Process> process_;
};

void delayBatch(const fs::path& root, int nodes, int delayMs) {
  Core core(root / ("delay-" + std::to_string(delayMs)),
            R"({"extraProxies":)" + std::to_string(nodes) + R"(,"defaultDelay":)" +
                std::to_string(delayMs) + "}");
  CountingSink sink;
  NoHost host;
  monitor::DelayTestManager m(core.API(), host, &sink);
  monitor::DelayTestOptions o;
  o.Source = "manual";
  o.SilentUI = true;
  o.TotalTimeout = 600s;
  o.ProbeTimeout = 5s;
  o.Concurrency = 10;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  m.TestAllProxiesWithOptions(Context(), {}, o);
  const double wall = secondsSince(t0);
  const double ideal = nodes * (delayMs / 1000.0) / 10;
  std::printf(
      "delay batch: %d nodes x %d ms, 10 in flight: %.2f s (ideal %.2f s, %.2fx; "
      "%.1f ms a probe beyond its delay), %lld results, engine CPU %.2f s\n",
      nodes, delayMs, wall, ideal, ideal > 0 ? wall / ideal : 0.0,
      (wall - ideal) * 1000 * 10 / nodes, static_cast<long long>(sink.results.load()),
      cpuSeconds() - cpu0);
}

void trafficFast(const fs::path& root, int64_t lines) {
  Core core(root / "traffic-fast",
            R"({"traffic":[{"up":123456,"down":7654321},{"up":1024,"down":99}],)"
            R"("trafficIntervalMs":1})");
  CountingSink sink;
  logger::LogDispatcher logs(nullptr, {});
  monitor::TrafficStreamManager m(core.API(), &sink, &logs);
  const long rss0 = statusKiB("VmRSS");
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  m.Start(Context(), core.API().APIURL("/traffic?interval=900"), false);
  long rssMid = -1;
  while (sink.traffic.load() < lines && secondsSince(t0) < 300) {
    if (rssMid < 0 && sink.traffic.load() >= lines / 10) rssMid = statusKiB("VmRSS");
    std::this_thread::sleep_for(10ms);
  }
  const int64_t got = sink.traffic.load();
  const double cpu = cpuSeconds() - cpu0;
  const double wall = secondsSince(t0);
  const long rss1 = statusKiB("VmRSS");
  m.Stop();
  std::printf(
      "traffic stream, fast: %lld lines in %.2f s; CPU %.1f us/line -> %.3f s per hour "
      "at 1 line/s; RSS %ld KiB at start, %ld KiB after 10%%, %ld KiB at the end\n",
      static_cast<long long>(got), wall, cpu / got * 1e6, cpu / got * 3600, rss0, rssMid, rss1);
}

void trafficRealRate(const fs::path& root, int seconds) {
  Core core(root / "traffic-real",
            R"({"traffic":[{"up":123456,"down":7654321}],"trafficIntervalMs":1000})");
  CountingSink sink;
  logger::LogDispatcher logs(nullptr, {});
  monitor::TrafficStreamManager m(core.API(), &sink, &logs);
  m.Start(Context(), core.API().APIURL("/traffic?interval=900"), false);
  // Measured from the first line on, so the connection set-up is left out.
  while (sink.traffic.load() < 1) std::this_thread::sleep_for(5ms);
  const long rss0 = statusKiB("VmRSS");
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpuSeconds() - cpu0;
  const double wall = secondsSince(t0);
  const long rss1 = statusKiB("VmRSS");
  m.Stop();
  std::printf(
      "traffic stream, 1 line/s for %.1f s: CPU %.1f ms -> %.2f s per hour; RSS %ld -> %ld "
      "KiB\n",
      wall, cpu * 1e3, cpu / wall * 3600, rss0, rss1);
}

void proxySampling(const fs::path& root, int samples) {
  std::string conns;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) conns += ',';
    conns += R"({"id":"c)" + std::to_string(i) + R"(","chains":["node-)" + std::to_string(i) +
             R"(","Proxy"],"upload":)" + std::to_string(1000 * i) + R"(,"download":)" +
             std::to_string(5000 * i) + "}";
  }
  Core core(root / "proxy", R"({"connections":[)" + conns + "]}");
  CountingSink sink;
  logger::LogDispatcher logs(nullptr, {});
  monitor::TrafficStreamManager::Options o;
  o.sampleInterval = std::chrono::hours(1);  // every sample is taken here
  monitor::TrafficStreamManager m(core.API(), &sink, &logs, o);
  m.Start(Context(), "", true);
  const uint64_t gen = m.Generation();
  const long rss0 = statusKiB("VmRSS");
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < samples; ++i) m.sampleProxyConnections(Context(), gen);
  const double cpu = cpuSeconds() - cpu0;
  const double wall = secondsSince(t0);
  m.Stop();
  const double perHour = 3600 / 0.9;
  std::printf(
      "proxy sampling, 100 connections: %d samples in %.2f s; CPU %.0f us/sample -> "
      "%.2f s per hour; RSS %ld -> %ld KiB\n",
      samples, wall, cpu / samples * 1e6, cpu / samples * perHour, rss0, statusKiB("VmRSS"));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const fs::path root =
      fs::temp_directory_path() / ("ost-monitor-bench-" + std::to_string(::getpid()));
  delayBatch(root, quick ? 200 : 2000, 50);
  // The same batch with answers at once: what a probe costs beyond its delay.
  delayBatch(root, quick ? 200 : 2000, 0);
  trafficFast(root, quick ? 2000 : 20000);
  trafficRealRate(root, quick ? 3 : 20);
  proxySampling(root, quick ? 200 : 2000);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
