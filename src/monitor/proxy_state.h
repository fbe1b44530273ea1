// The proxy-state monitor: while the core runs, reports which member each
// proxy group currently uses, whenever that changes ("proxy-state-sync").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json/json.h"
#include "base/tasks.h"
#include "coreproc/api_client.h"

namespace ost::monitor {

struct ProxyGroupState {
  std::string Name;  // "name"
  std::string Type;  // "type"
  std::string Now;   // "now": the member in use, may be empty
  bool operator==(const ProxyGroupState&) const = default;
};
void to_json(json::Json& j, const ProxyGroupState& s);

// The groups of the core's proxies listing whose type is exactly "Selector",
// "URLTest", "Fallback" or "LoadBalance", except GLOBAL, DIRECT and REJECT, in
// name order. Errors: the API client's, "invalid proxy groups" when the
// listing is not an object.
Result<std::vector<ProxyGroupState>> getProxyGroupStates(const coreproc::APIClient& api);
// The same from a listing already read (name -> state object).
Result<std::vector<ProxyGroupState>> ProxyGroupStatesFrom(const json::Json& groups);

class ProxyStateMonitor {
 public:
  struct Options {
    std::chrono::milliseconds pollInterval{2000};
  };

  // `api`, `isCoreRunning` (the core runner's running flag) and `emit` (may
  // be null: nothing is emitted) must outlive the monitor.
  ProxyStateMonitor(const coreproc::APIClient& api, std::function<bool()> isCoreRunning,
                    EventSink* emit, Options opts);
  ProxyStateMonitor(const coreproc::APIClient& api, std::function<bool()> isCoreRunning,
                    EventSink* emit)
      : ProxyStateMonitor(api, std::move(isCoreRunning), emit, Options{}) {}
  // Stops the poller and waits for its thread.
  ~ProxyStateMonitor();

  ProxyStateMonitor(const ProxyStateMonitor&) = delete;
  ProxyStateMonitor& operator=(const ProxyStateMonitor&) = delete;

  // Starts the poller under a context derived from `parent`: every
  // pollInterval, while the core runs, it reads the group states and emits
  // them when they differ (as a set) from the last ones it emitted. Does
  // nothing while a poller runs.
  void Start(const Context& parent);
  // Stops the poller; once it returns, no poller emits again.
  void Stop();
  bool Running() const;
  // Reads and emits the group states at once, whatever was emitted before;
  // nothing when the core is not running, without a sink, or on a failure.
  void SyncOnce();

 private:
  void poll(const Context& ctx, uint64_t gen);

  const coreproc::APIClient& api_;
  const std::function<bool()> isCoreRunning_;
  EventSink* const emit_;
  const Options opts_;

  // Lock order: emitMu_, then mu_. The poller holds emitMu_ across its
  // generation check and emission, Stop while it stops the poller.
  std::mutex emitMu_;
  mutable std::mutex mu_;
  std::optional<Context> cancel_;  // present while a poller runs
  uint64_t gen_ = 0;

  // Declared last: joins the poller before the fields above go away.
  TaskGroup pollers_;
};

}  // namespace ost::monitor
