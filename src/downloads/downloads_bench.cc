// Downloader benchmark against local servers on 127.0.0.1:
//
//   race   the main URL stalls, two fallbacks answer; reports how long after
//          the fastest fallback's answer the fetch completes.
//   large  a 200 MB file (generated on the fly) through DownloadLargeAssetAtomic,
//          throughput next to `curl -o` on the same URL, and the peak resident
//          memory before and after.
//
// Usage: downloads_bench [race|large|all] [large MB, default 200]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "downloads/downloader.h"
#include "testing/test_server.h"
#include "platform/native_env.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ost::testing::TestServer;

// Converts a steady_clock duration to fractional milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads VmHWM, the peak resident set size in KiB, from /proc/self/status. It returns -1 where that
// file or line is absent.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The stalling URL is listed first, but it never finishes, so only a fallback can win. Each run
// measures the time from the first fallback's answer to the return of FetchSmallFileAtomic.
int Race(ost::platform::Env& env, const std::string& dir) {
  TestServer srv;
  std::atomic<int64_t> answeredAt{0};
  // Sends its header, then a byte now and then until the client goes away.
  srv.Srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // Keeps the connection busy one byte every 10 ms for as long as Nap returns true. The loop
    // ends once sink.write reports that the peer is gone.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      while (srv.Nap(10ms)) {
        if (!sink.write(" ", 1)) return false;
      }
      return false;
    });
  });
  auto fallback = [&](std::chrono::milliseconds delay) {
    return [&, delay](const httplib::Request&, httplib::Response& res) {
      srv.Nap(delay);
      res.set_content("proxies: []\n", "text/yaml");
      // The compare-exchange from 0 records only the earliest answer of a run, normally fb1's at
      // about 40 ms, so fb2's later answer cannot overwrite it.
      int64_t expected = 0;
      answeredAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    };
  };
  srv.Srv().Get("/fb1", fallback(40ms));
  srv.Srv().Get("/fb2", fallback(120ms));
  srv.Start();

  ost::downloads::Downloader dl(env);
  std::vector<double> lag;
  for (int i = 0; i < 20; ++i) {
    // Reset for each run so the compare-exchange can record again.
    answeredAt = 0;
    ost::downloads::Options o;
    o.URLs = {srv.URL("/stall"), srv.URL("/fb1"), srv.URL("/fb2")};
    o.DestPath = dir + "/race.yaml";
    if (ost::Status st = dl.FetchSmallFileAtomic(ost::Context(), o); !st) {
      std::fprintf(stderr, "race: %s\n", st.error().Text().c_str());
      return 1;
    }
    const auto end = Clock::now().time_since_epoch().count();
    lag.push_back(Ms(Clock::duration(end - answeredAt.load())));
  }
  // Sorted so that index size/2 is the median and back() is the maximum of the 20 lags.
  std::sort(lag.begin(), lag.end());
  std::printf("race: completion after the fastest answer: median %.2f ms, max %.2f ms (20 runs)\n",
              lag[lag.size() / 2], lag.back());
  return 0;
}

int Large(ost::platform::Env& env, const std::string& dir, int64_t mb) {
  // mb << 20 gives bytes, for example 200 → 209,715,200.
  const int64_t size = mb << 20;
  // A 64 KiB pattern repeated across the body, so any size can be served without holding it in
  // memory.
  std::string pattern(1 << 16, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + 7);
  TestServer srv;
  srv.Srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Finds the position within the pattern and stops each write at the
                               // pattern's end. For example, offset 70000 gives at = 4464 and n ≤
                               // 61072.
                               const size_t at = offset % pattern.size();
                               const size_t n = std::min(length, pattern.size() - at);
                               return sink.write(pattern.data() + at, n);
                             });
  });
  srv.Start();

  const std::string curlOut = dir + "/curl.bin";
  const auto c0 = Clock::now();
  // curl runs first as the baseline, and its time includes starting the process.
  const std::string cmd = "curl -s -o '" + curlOut + "' " + srv.URL("/big");
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "large: curl failed\n");
    return 1;
  }
  const double curlMs = Ms(Clock::now() - c0);
  std::filesystem::remove(curlOut);

  // VmHWM only ever grows, so the difference shows how much the download raised the process's peak
  // memory.
  const long rssBefore = PeakRssKiB();
  ost::downloads::Downloader dl(env);
  ost::downloads::Options o;
  o.URLs = {srv.URL("/big")};
  o.DestPath = dir + "/big.bin";
  // The limit equals the exact body size, so the full file stays within it.
  o.MaxBytes = size;
  const auto d0 = Clock::now();
  if (ost::Status st = dl.DownloadLargeAssetAtomic(ost::Context(), o); !st) {
    std::fprintf(stderr, "large: %s\n", st.error().Text().c_str());
    return 1;
  }
  const double dlMs = Ms(Clock::now() - d0);
  const long rssAfter = PeakRssKiB();
  std::filesystem::remove(o.DestPath);
  const double mbps = static_cast<double>(mb) / (dlMs / 1000);
  const double curlMbps = static_cast<double>(mb) / (curlMs / 1000);
  std::printf("large: %lld MB in %.0f ms = %.0f MB/s; curl -o %.0f MB/s; ratio %.0f%%\n",
              static_cast<long long>(mb), dlMs, mbps, curlMbps, 100 * mbps / curlMbps);
  std::printf("large: peak RSS %ld KiB before, %ld KiB after (+%ld KiB)\n", rssBefore, rssAfter,
              rssAfter - rssBefore);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to running both benchmarks with 200 MB. The size comes from atoll, so text that is
  // not a number gives 0.
  const std::string what = argc > 1 ? argv[1] : "all";
  const int64_t mb = argc > 2 ? std::atoll(argv[2]) : 200;
  ost::platform::NativeEnv env;
  const auto dir = std::filesystem::temp_directory_path() / "ost-downloads-bench";
  std::filesystem::create_directories(dir);
  int rc = 0;
  // OR-ing the return codes makes the exit status non-zero if either benchmark failed.
  if (what == "race" || what == "all") rc |= Race(env, dir.string());
  if (what == "large" || what == "all") rc |= Large(env, dir.string(), mb);
  std::filesystem::remove_all(dir);
  return rc;
}
