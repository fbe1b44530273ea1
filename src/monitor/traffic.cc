/*
 * Turns the core's streaming traffic endpoint, or periodic connection listings, into
 * "traffic-data" snapshots that carry speeds and running totals. StreamTraffic opens the stream in
 * a loop, cuts the body into JSON objects with objectSplitter, and decodes up/down from each.
 * TrafficStreamManager runs one loop at a time under a cancellable context and a generation
 * counter: coreLoop for the stream, or proxyLoop for connection sampling. Every data path
 * re-checks the generation under emitMu_ and then mu_, so after Stop or destruction no stale loop
 * emits or adds to the totals.
 */
#include "monitor/traffic.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace ost::monitor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ErrorKind kErrTrafficBadStatus{"traffic stream status"};
// A single object of the stream larger than this is not the core's.
constexpr size_t kMaxTrafficObject = size_t{64} << 10;
constexpr int kMaxTrafficDepth = 16;

// Callers pass a non-negative b. A sum past INT64_MAX stays at the maximum instead of wrapping.
int64_t addSaturated(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

double clampSpeed(double v) {
  // NaN fails every comparison, so !(v > 0) maps both NaN and -5 to 0. Values above
  // kMaxTrafficSpeed are capped.
  if (!(v > 0)) return 0;  // negative or NaN
  return v > kMaxTrafficSpeed ? kMaxTrafficSpeed : v;
}

// Splits a byte stream into consecutive top-level JSON objects, as a JSON
// stream decoder reads them, with a bound on the size of one object.
class objectSplitter {
 public:
  // Appends `piece` and moves every completed object's text to `out`.
  Status Feed(std::string_view piece, std::vector<std::string>& out) {
    // Whitespace between objects is skipped. Any other character that does not start an object is
    // an error, so a top-level array or number is rejected.
    for (char c : piece) {
      if (!started_) {
        if (IsASCIISpace(c)) continue;
        if (c != '{') {
          return Errorf("invalid character %q looking for beginning of value", std::string(1, c));
        }
        started_ = true;
      }
      buf_.push_back(c);
      // The bound counts bytes from the object's opening brace. An object that never closes fails
      // at 64 KiB instead of growing the buffer without limit.
      if (buf_.size() > kMaxTrafficObject) return Error("traffic object too large");
      // Brackets inside strings are ignored, and escape_ keeps \" from ending the string. For
      // example, {"a":"}"} stays at depth 1 until its last brace.
      if (inString_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        // Only depth is tracked, not bracket kind. {"a":[1]} goes through depths 1, 2, 1, 0 and is
        // emitted at the final brace.
        if (--depth_ == 0) {
          // The buffer is cleared after the move so the next object starts from an empty buffer.
          out.push_back(std::move(buf_));
          buf_.clear();
          started_ = false;
        }
      }
    }
    return {};
  }
  // True while an object has begun and not ended.
  bool Pending() const { return started_; }

 private:
  std::string buf_;
  bool started_ = false, inString_ = false, escape_ = false;
  int depth_ = 0;
};

struct trafficValue {
  double up = 0, down = 0;
};

Result<trafficValue> decodeTrafficObject(std::string_view text) {
  auto j = json::Parse(text, json::ParseOptions{.maxDepth = kMaxTrafficDepth});
  if (!j) return j.error();
  trafficValue v;
  // A missing or null field leaves 0, and a value of any other non-number type fails the whole
  // object. Numbers pass through clampSpeed.
  for (auto [key, out] : {std::pair{"up", &v.up}, std::pair{"down", &v.down}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_number()) {
      return Errorf("cannot unmarshal %s into field %s of type int64", json::GoTypeName(*it), key);
    }
    *out = clampSpeed(it->get<double>());
  }
  return v;
}

// The fractional part of the speed is truncated before formatting.
std::string speedText(double v) { return FormatBytes(static_cast<int64_t>(v)) + "/s"; }

}  // namespace

void to_json(json::Json& j, const TrafficSnapshot& s) {
  j = json::Json{{"up", s.Up},
                 {"down", s.Down},
                 {"upRaw", s.UpRaw},
                 {"downRaw", s.DownRaw},
                 {"uploadTotal", s.UploadTotal},
                 {"downloadTotal", s.DownloadTotal},
                 {"uploadTotalRaw", s.UploadTotalRaw},
                 {"downloadTotalRaw", s.DownloadTotalRaw}};
}

void StreamTraffic(
    const Context& ctx, const std::string& url,
    const std::function<void(const std::string&, const std::string&, double, double)>& onData,
    const std::function<void(const Error&)>& onError, const StreamTrafficOptions& opts) {
  // Errors that arrive after cancellation are dropped, so a Stop is not reported as a failure.
  auto report = [&](const Error& err) {
    if (onError && !ctx.Done()) onError(err);
  };
  if (!opts.send) return;
  while (!ctx.Done()) {
    int status = 0;
    std::string statusLine;
    bool delivered = false;
    // This idle clock restarts at the response head and at each decoded object.
    Clock::time_point lastObject = Clock::now();
    objectSplitter split;
    net::Request req{.Method = "GET", .URL = url};
    req.OnResponse = [&](const net::Response& head) -> Status {
      status = head.StatusCode;
      statusLine = head.Status;
      // A non-200 head aborts the body. The status is kept so the outcome checks below can tell
      // this case apart.
      if (status != 200) return Error(kErrTrafficBadStatus);
      lastObject = Clock::now();
      return {};
    };
    req.OnBody = [&](std::string_view piece) -> Status {
      std::vector<std::string> objects;
      Status fed = split.Feed(piece, objects);
      // The objects before a fault still count.
      for (const auto& text : objects) {
        auto v = decodeTrafficObject(text);
        // A decode failure ends the request. The objects already decoded before it have been
        // delivered.
        if (!v) return v.error();
        delivered = true;
        lastObject = Clock::now();
        onData(speedText(v->up), speedText(v->down), v->up, v->down);
      }
      return fed;
    };
    req.OnProgress = [&]() -> Status {
      // The idle limit applies only after a 200 head, so time spent connecting does not count.
      if (status == 200 && Clock::now() - lastObject > opts.idleTimeout) {
        return Errorf("no traffic data for %d ms", opts.idleTimeout.count());
      }
      return {};
    };
    auto resp = opts.send(ctx, std::move(req));
    if (ctx.Done()) return;
    // Outcomes are handled in a fixed order: a bad status, then no head at all (status 0), then a
    // 200 stream that ended in an error or mid-object. Each is reported, and the loop opens the
    // stream again.
    if (status != 0 && status != 200) {
      report(Errorf("traffic stream unexpected status: %s", statusLine));
      ctx.WaitFor(opts.retryWait);
      continue;
    }
    if (status == 0) {
      // The send can succeed without the head callback ever running, so success and failure each
      // get their own message.
      report(resp ? Error("traffic stream request failed: no response")
                  : Errorf("traffic stream request failed: %w", resp.error()));
      ctx.WaitFor(opts.retryWait);
      continue;
    }
    if (!resp) {
      report(Errorf("traffic stream decode failed: %w", resp.error()));
    } else if (split.Pending()) {
      report(Errorf("traffic stream decode failed: %w", Error(kErrUnexpectedEOF)));
    }
    // A stream that gave nothing must not be reopened in a tight loop.
    if (!delivered) ctx.WaitFor(opts.retryWait);
  }
}

// A connection counts as proxied when it has a chain, and neither its first hop nor its rule,
// trimmed and upper-cased, is DIRECT, REJECT or REJECT-DROP. For example, a first hop of " direct"
// counts as local.
bool isProxyConnection(const RawConnection& c) {
  if (c.Chains.empty()) return false;
  auto local = [](std::string_view s) {
    const std::string u = ToUpperASCII(TrimSpace(s));
    return u == "DIRECT" || u == "REJECT" || u == "REJECT-DROP";
  };
  return !local(c.Chains.front()) && !local(c.Rule);
}

TrafficStreamManager::TrafficStreamManager(const coreproc::APIClient& api, EventSink* emit,
                                           logger::LogDispatcher* dispatcher, Options opts)
    : api_(api), emit_(emit), dispatcher_(dispatcher), opts_(std::move(opts)), lastTick_(now()) {}

// This does the same as Stop but emits no zero snapshot, then joins the loop thread before members
// go away.
TrafficStreamManager::~TrafficStreamManager() {
  {
    std::lock_guard emitLock(emitMu_);
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->Cancel();
    cancel_.reset();
    ++gen_;
  }
  loops_.Cancel();
  loops_.Wait();
}

// An injected clock in opts_ replaces the steady clock, which lets elapsed-time logic be driven
// deterministically.
TrafficStreamManager::Clock::time_point TrafficStreamManager::now() const {
  return opts_.now ? opts_.now() : Clock::now();
}

bool TrafficStreamManager::Running() const {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

uint64_t TrafficStreamManager::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

TrafficSnapshot TrafficStreamManager::Totals() const {
  std::lock_guard lock(mu_);
  return snapshotLocked(0, 0);
}

TrafficSnapshot TrafficStreamManager::snapshotLocked(double up, double down) const {
  TrafficSnapshot s;
  s.Up = speedText(up);
  s.Down = speedText(down);
  s.UpRaw = up;
  s.DownRaw = down;
  s.UploadTotal = FormatBytes(uploadTotalRaw_);
  s.DownloadTotal = FormatBytes(downloadTotalRaw_);
  s.UploadTotalRaw = uploadTotalRaw_;
  s.DownloadTotalRaw = downloadTotalRaw_;
  return s;
}

void TrafficStreamManager::emitSnapshot(const TrafficSnapshot& s) {
  if (emit_ != nullptr) emit_->Emit("traffic-data", {json::Json(s)});
}

// Start resets the tick and the per-connection marks but keeps the totals, so totals accumulate
// across restarts.
void TrafficStreamManager::Start(const Context& parent, const std::string& url, bool proxyOnly) {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  const uint64_t gen = ++gen_;
  Context ctx = Context::WithCancel(parent);
  cancel_ = ctx;
  lastTick_ = now();
  mode_ = proxyOnly ? "proxy" : "core";
  prevConnTraffic_.clear();
  const bool started = loops_.Go([this, ctx, gen, url, proxyOnly](const Context&) {
    if (proxyOnly) {
      proxyLoop(ctx, gen);
    } else {
      coreLoop(ctx, gen, url);
    }
  });
  if (!started) {
    cancel_.reset();
    ctx.Cancel();
  }
}

// Stop always emits a zero-speed snapshot with the current totals, even when no loop was running.
void TrafficStreamManager::Stop() {
  std::lock_guard emitLock(emitMu_);
  TrafficSnapshot zero;
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      cancel_->Cancel();
      cancel_.reset();
      ++gen_;
    }
    zero = snapshotLocked(0, 0);
  }
  emitSnapshot(zero);
}

// This runs when a loop returns on its own. It clears cancel_ only for the current generation, so
// a loop ended by Stop or replaced by a new Start emits nothing.
void TrafficStreamManager::loopEnded(uint64_t gen) {
  std::lock_guard emitLock(emitMu_);
  TrafficSnapshot zero;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !cancel_) return;
    cancel_.reset();
    zero = snapshotLocked(0, 0);
  }
  emitSnapshot(zero);
}

void TrafficStreamManager::emitErrorLog(uint64_t gen, const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !cancel_) return;
    const auto t = now();
    // The same error text within 10 s of the last logged one is suppressed. A different text is
    // logged at once and restarts the window.
    if (lastErrAt_ && err.Text() == lastErrMsg_ && t - *lastErrAt_ < std::chrono::seconds(10)) {
      return;
    }
    lastErrAt_ = t;
    lastErrMsg_ = err.Text();
  }
  logger::AddApp(dispatcher_, logger::LogEntry{.Type = "error",
                                               .Source = "app",
                                               .Payload = "Traffic stream error: " + err.Text(),
                                               .Time = ""});
}

void TrafficStreamManager::onCoreData(uint64_t gen, double up, double down) {
  std::lock_guard emitLock(emitMu_);
  TrafficSnapshot s;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !cancel_) return;
    const auto t = now();
    // Elapsed time times speed becomes bytes; for example, 0.9 s at 1000 B/s adds 900. A gap of 10
    // s or more, or a clock that does not advance, adds nothing but still moves lastTick_.
    const double e = std::chrono::duration<double>(t - lastTick_).count();
    if (e > 0 && e < 10) {
      uploadTotalRaw_ = addSaturated(uploadTotalRaw_, static_cast<int64_t>(e * up));
      downloadTotalRaw_ = addSaturated(downloadTotalRaw_, static_cast<int64_t>(e * down));
    }
    lastTick_ = t;
    s = snapshotLocked(up, down);
  }
  emitSnapshot(s);
}

void TrafficStreamManager::coreLoop(const Context& ctx, uint64_t gen, std::string url) {
  StreamTrafficOptions o;
  o.send = [this](const Context& c, net::Request req) {
    return api_.Send(c, std::move(req), /*speedTest=*/true);
  };
  o.idleTimeout = opts_.idleTimeout;
  o.retryWait = opts_.retryWait;
  StreamTraffic(
      ctx, url,
      [this, gen](const std::string&, const std::string&, double up, double down) {
        onCoreData(gen, up, down);
      },
      [this, gen](const Error& err) { emitErrorLog(gen, err); }, o);
  loopEnded(gen);
}

void TrafficStreamManager::proxyLoop(const Context& ctx, uint64_t gen) {
  while (!ctx.WaitFor(opts_.sampleInterval)) sampleProxyConnections(ctx, gen);
  loopEnded(gen);
}

void TrafficStreamManager::sampleProxyConnections(const Context& ctx, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    // This early check skips the request for a stale or stopped loop. The same check is repeated
    // under the locks afterwards, because Stop may happen during the request.
    if (gen != gen_ || !cancel_ || mode_ != "proxy") return;
  }
  // A stop cancels the request in flight instead of waiting for the client's limit.
  auto body = api_.GetConnectionsRaw(ctx);
  if (!body) return emitErrorLog(gen, body.error());
  auto conns = DecodeConnections(*body);
  if (!conns) return emitErrorLog(gen, conns.error());

  std::lock_guard emitLock(emitMu_);
  TrafficSnapshot s;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !cancel_ || mode_ != "proxy") return;
    const auto t = now();
    double e = std::chrono::duration<double>(t - lastTick_).count();
    // A zero or backward interval is treated as 1 s so the speed division cannot divide by zero.
    if (e <= 0) e = 1;
    // The new marks replace the old ones wholesale, so connections that have closed drop out.
    std::map<std::string, connTrafficMark> marks;
    int64_t deltaUp = 0, deltaDown = 0;
    for (const auto& c : *conns) {
      if (!isProxyConnection(c)) continue;
      marks[c.ID] = connTrafficMark{c.Upload, c.Download};
      auto prev = prevConnTraffic_.find(c.ID);
      // A first-seen connection contributes nothing, and a counter that went down is ignored. For
      // example, a previous upload of 1000 and a current one of 3000 adds 2000.
      if (prev == prevConnTraffic_.end()) continue;
      if (c.Upload > prev->second.Upload) {
        deltaUp = addSaturated(deltaUp, c.Upload - prev->second.Upload);
      }
      if (c.Download > prev->second.Download) {
        deltaDown = addSaturated(deltaDown, c.Download - prev->second.Download);
      }
    }
    prevConnTraffic_ = std::move(marks);
    // Past the 10 s window the deltas are left out of the totals, but the speeds below are still
    // computed from them.
    if (e > 0 && e < 10) {
      uploadTotalRaw_ = addSaturated(uploadTotalRaw_, deltaUp);
      downloadTotalRaw_ = addSaturated(downloadTotalRaw_, deltaDown);
    }
    lastTick_ = t;
    s = snapshotLocked(clampSpeed(static_cast<double>(deltaUp) / e),
                       clampSpeed(static_cast<double>(deltaDown) / e));
  }
  emitSnapshot(s);
}

}  // namespace ost::monitor
