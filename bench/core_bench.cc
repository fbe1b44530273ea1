// Core process and API figures against the fake core (testing/fake_core) run
// as the real core executable of a temporary data directory:
//   - start to API ready: CoreRunner::Start, then PingAPIWithContext every 10 ms
//     until it answers;
//   - GetInitialData with a /proxies of 20,000 nodes (fetch and decode);
//   - a select round trip (PUT /proxies/<group>).
//
//   core_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "coreproc/api_client.h"
#include "coreproc/runner.h"
#include "platform/env.h"
#include "platform/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ost;
namespace fs = std::filesystem;

// Elapsed time from the steady clock in fractional milliseconds, so a wall-clock change during a
// run cannot skew a sample.
double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double median, p90, max;
};

// Takes the samples by value, so sorting leaves the caller's vector untouched; with 10 samples the
// median is index 5 (the sixth smallest), and the p90 is index 9, which is the same sample as the
// max.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// Exits with status 1 straight away, so any temporary directory already created is left in place.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "core_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  // The process id in the name keeps concurrent runs from sharing a data directory or the copied
  // core.
  const fs::path root =
      fs::temp_directory_path() / ("ost-core-bench-" + std::to_string(::getpid()));
  foundation::Layout layout((root / "app").string(), (root / "data").string());
  fs::create_directories(layout.GetCoreBinDir());
  fs::create_directories(layout.GetRuntimeDir());
  // The fake core goes where the runner looks for the core executable, so Start runs it as if it
  // were the real one.
  const std::string core = platform::JoinPath(layout.GetCoreBinDir(), coreproc::kCoreExeName);
  fs::copy_file(OST_BENCH_FAKE_CORE, core);
  // Binding port 0 lets the OS pick a free port; the listener is then dropped so the fake core can
  // bind the same port named in external-controller.
  auto probe = platform::ListenTCP("127.0.0.1", 0);
  if (!probe) Fail(probe.error().Text());
  const int port = (*probe)->Port();
  probe->reset();
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // The config names the controller address and secret, plus one select group "Proxy" over a and
  // b, which the select loop below switches between.
  std::ofstream(layout.GetRuntimeConfigPath())
      << "external-controller: 127.0.0.1:" << port << "\nsecret: " << secret
      << "\nmode: rule\nproxies:\n  - {name: a, type: ss}\n  - {name: b, type: ss}\n"
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [a, b]}\n";
  // This control file beside the core asks the fake core for the 20,000-node /proxies listing.
  std::ofstream(layout.GetCoreBinDir() + "/fake-core-control.json") << R"({"extraProxies":20000})";

  platform::Env& env = platform::Default();
  // The secret callback returns the same secret that was written into the config.
  coreproc::APIClient api({.secret = [&] { return secret; }, .onReset = {}});
  api.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(port));
  coreproc::CoreRunner::Options opts;
  // Gives the runner a hook into the client's ResetAPIConnections, called around the starts and
  // stops below.
  opts.resetAPIConnections = [&] { api.ResetAPIConnections(); };
  coreproc::CoreRunner runner(env, layout, opts);

  std::vector<double> ready;
  // Each sample runs from Start to the first ping that answers, polling every 10 ms and failing
  // after 10 s; the tenth start is not stopped, because the later phases need a running core.
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    if (auto s = runner.Start(Context(), false); !s) Fail(s.error().Text());
    while (!api.PingAPIWithContext(Context())) {
      if (MsSince(t0) > 10000) Fail("the API never came up");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready.push_back(MsSince(t0));
    if (i + 1 < 10) (void)runner.Stop();
  }

  std::vector<double> initial;
  size_t nodes = 0;
  // nodes keeps only the last call's group count, and that is the count printed.
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    auto data = api.GetInitialData();
    if (!data) Fail(data.error().Text());
    initial.push_back(MsSince(t0));
    nodes = data->groups.size();
  }

  // The decoding alone, on the body as it came.
  std::vector<double> decodes;
  size_t bodyBytes = 0;
  {
    // One raw fetch of /proxies, then ten parses of that same body, so the decode time leaves out
    // the transfer; it uses the same depth limit as the API client.
    net::Request req;
    req.URL = api.APIURL("/proxies");
    auto resp = api.Send(Context(), req);
    if (!resp) Fail(resp.error().Text());
    bodyBytes = resp->Body.size();
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      auto j = json::Parse(resp->Body, json::ParseOptions{.maxDepth = coreproc::kMaxAPIJSONDepth});
      if (!j) Fail(j.error().Text());
      decodes.push_back(MsSince(t0));
    }
  }

  std::vector<double> selects;
  // The selection alternates, so every call changes it: i=0 selects "b", i=1 selects "a", and so
  // on.
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    if (auto s = api.SelectProxyWithContext(Context(), "Proxy", i % 2 ? "a" : "b"); !s) {
      Fail(s.error().Text());
    }
    selects.push_back(MsSince(t0));
  }
  (void)runner.Stop();
  // The error_code overload means a failed cleanup cannot throw before the figures are printed.
  std::error_code ec;
  fs::remove_all(root, ec);

  auto print = [](const char* name, const Stats& s) {
    std::printf("%-44s median %8.2f ms   p90 %8.2f ms   max %8.2f ms\n", name, s.median, s.p90,
                s.max);
  };
  print("start to API ready (10 starts)", Summarise(ready));
  std::printf("GetInitialData: %zu entries in /proxies\n", nodes);
  print("GetInitialData, 20,000 nodes (10 calls)", Summarise(initial));
  // Decimal megabytes: a 5,000,000-byte body prints as 5.00 MB.
  std::printf("/proxies body: %.2f MB\n", bodyBytes / 1e6);
  print("decode of that body alone (10 times)", Summarise(decodes));
  print("select round trip (200 calls)", Summarise(selects));
  return 0;
}
