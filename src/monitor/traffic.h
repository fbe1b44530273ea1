// Upload and download speeds with the totals since the engine started, read
// either from the core's own traffic stream ("core" mode) or by sampling its
// connection list and counting only connections that leave through a proxy
// ("proxy" mode). Each figure set is emitted as a "traffic-data" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/applog.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json/json.h"
#include "base/tasks.h"
#include "coreproc/api_client.h"
#include "monitor/connections.h"
#include "net/http.h"

namespace ost::monitor {

// The speeds a stream or sample yields are clamped to [0, kMaxTrafficSpeed]
// (2^53: exact as a double, and times any accepted gap well inside int64).
inline constexpr double kMaxTrafficSpeed = 9007199254740992.0;

struct TrafficSnapshot {
  std::string Up;    // "up": FormatBytes of the speed + "/s"
  std::string Down;  // "down"
  double UpRaw = 0;  // "upRaw", bytes per second
  double DownRaw = 0;
  std::string UploadTotal;  // "uploadTotal", FormatBytes of the total
  std::string DownloadTotal;
  int64_t UploadTotalRaw = 0;  // "uploadTotalRaw", bytes
  int64_t DownloadTotalRaw = 0;
};
void to_json(json::Json& j, const TrafficSnapshot& s);

// "core" or "proxy".
using TrafficMode = std::string;

struct StreamTrafficOptions {
  // Sends the request of one connection; the caller's client carries the
  // API secret and no proxy. Required.
  std::function<Result<net::Response>(const Context&, net::Request)> send;
  // Without an object for this long, the connection is dropped and opened anew.
  std::chrono::milliseconds idleTimeout{70000};
  // The pause after a failed request, a bad status, or a stream that ended
  // without delivering anything.
  std::chrono::milliseconds retryWait{2000};
};

// Reads the core's traffic stream at `url` until `ctx` ends: a sequence of
// {"up": n, "down": n} objects (bytes per second), each handed to `onData`
// with FormatBytes of the (truncated) values and the values, clamped to
// [0, kMaxTrafficSpeed]. Failures go to `onError` (may be empty) while `ctx`
// is live: "traffic stream request failed: %w", "traffic stream unexpected
// status: %s", "traffic stream decode failed: %w" (bad data, an idle
// connection, a broken transfer). After a request failure, a bad status or a
// stream that ended without an object it waits retryWait; a stream that
// delivered data and ended reconnects at once. The idle watchdog runs in the
// transfer's own progress callback, on this thread. Callbacks run on the
// caller's thread.
void StreamTraffic(const Context& ctx, const std::string& url,
                   const std::function<void(const std::string& up, const std::string& down,
                                            double upRaw, double downRaw)>& onData,
                   const std::function<void(const Error&)>& onError,
                   const StreamTrafficOptions& opts);

// True iff the connection leaves through a proxy: it has a chain, and neither
// its first chain nor its rule is DIRECT, REJECT or REJECT-DROP (trimmed, any
// case).
bool isProxyConnection(const RawConnection& c);

class TrafficStreamManager {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds idleTimeout{70000};
    std::chrono::milliseconds retryWait{2000};
    // The period of the connection samples in "proxy" mode.
    std::chrono::milliseconds sampleInterval{900};
    // The clock of the speed and total arithmetic; empty: Clock::now.
    std::function<Clock::time_point()> now;
  };

  // `api`, and `emit` and `dispatcher` when not null, must outlive the manager.
  TrafficStreamManager(const coreproc::APIClient& api, EventSink* emit,
                       logger::LogDispatcher* dispatcher, Options opts);
  TrafficStreamManager(const coreproc::APIClient& api, EventSink* emit,
                       logger::LogDispatcher* dispatcher)
      : TrafficStreamManager(api, emit, dispatcher, Options{}) {}
  // Stops the loop and waits for its thread.
  ~TrafficStreamManager();

  TrafficStreamManager(const TrafficStreamManager&) = delete;
  TrafficStreamManager& operator=(const TrafficStreamManager&) = delete;

  // Starts the loop of the mode ("proxy" when `proxyOnly`, else "core",
  // reading `url`) on a thread of its own under a context derived from
  // `parent`. Does nothing while a loop runs. The totals are kept.
  void Start(const Context& parent, const std::string& url, bool proxyOnly);
  // Stops the loop (if any) and emits a snapshot with zero speeds and the
  // totals. Once it returns, no loop emits again.
  void Stop();

  bool Running() const;
  TrafficSnapshot Totals() const;

  // One sample of the "proxy" mode for the loop of generation `gen` (the loop
  // calls it every sampleInterval, and cancelling `ctx` ends its request);
  // nothing when that loop is no longer the running one.
  void sampleProxyConnections(const Context& ctx, uint64_t gen);
  uint64_t Generation() const;

 private:
  struct connTrafficMark {
    int64_t Upload = 0;
    int64_t Download = 0;
  };

  void coreLoop(const Context& ctx, uint64_t gen, std::string url);
  void proxyLoop(const Context& ctx, uint64_t gen);
  void loopEnded(uint64_t gen);
  void onCoreData(uint64_t gen, double up, double down);
  void emitErrorLog(uint64_t gen, const Error& err);
  // Under mu_.
  TrafficSnapshot snapshotLocked(double up, double down) const;
  void emitSnapshot(const TrafficSnapshot& s);
  Clock::time_point now() const;

  const coreproc::APIClient& api_;
  EventSink* const emit_;
  logger::LogDispatcher* const dispatcher_;
  const Options opts_;

  // Lock order: emitMu_, then mu_. emitMu_ is held across a check of the
  // generation and the emission that follows it, and by Stop around its zero
  // snapshot, so no loop emits after Stop.
  std::mutex emitMu_;
  mutable std::mutex mu_;
  std::optional<Context> cancel_;  // the running loop's; empty when stopped
  uint64_t gen_ = 0;
  std::optional<Clock::time_point> lastErrAt_;
  std::string lastErrMsg_;
  int64_t uploadTotalRaw_ = 0;
  int64_t downloadTotalRaw_ = 0;
  Clock::time_point lastTick_;
  TrafficMode mode_ = "core";
  std::map<std::string, connTrafficMark> prevConnTraffic_;

  // Declared last: joins the loop before the fields above go away.
  TaskGroup loops_;
};

}  // namespace ost::monitor
