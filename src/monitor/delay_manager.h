// Delay tests of the running core's nodes: one batch at a time, at most 10
// probes in flight across the manager, an overall deadline, an optional retry
// pass, and every result reported as an event, also on behalf of the groups
// that currently route through the node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json/json.h"
#include "coreproc/api_client.h"

namespace ost::monitor {

// A batch was refused because another one runs.
inline constexpr ErrorKind kErrDelayTestBusy{"DELAY_TEST_BUSY"};

// "idle" or "running".
using DelayRunState = std::string;
inline constexpr std::string_view kDelayIdle = "idle";
inline constexpr std::string_view kDelayRunning = "running";

// Why a batch runs: "manual" (the user), every other value is automatic
// ("scheduled", "startup", "enabled", "restore", ...).
using DelaySource = std::string;
inline constexpr std::string_view kDelaySourceManual = "manual";
inline constexpr std::string_view kDelaySourceScheduled = "scheduled";

// Status values of a result.
inline constexpr std::string_view kDelaySuccess = "success";
inline constexpr std::string_view kDelayTimeout = "timeout";
inline constexpr std::string_view kDelayConnectError = "connect-error";
inline constexpr std::string_view kDelayTestError = "test-error";

// Probes in flight across every batch of one manager.
inline constexpr int kDelayProbeSlots = 10;
// The core refuses a delay time-out above this (it reads it as int16).
inline constexpr int kMaxDelayTimeoutMs = 32767;

struct DelayTestOptions {
  DelaySource Source;
  bool SilentUI = false;     // no start and finish events (results are still reported)
  bool RetryFailed = false;  // probe failed nodes once more after the batch
  std::chrono::milliseconds TotalTimeout{0};  // not positive: 45 s
  bool StopSilentCore = false;                // carried for the controller; unused here
  // Time-out handed to the core per probe; not positive: 7 s. Above
  // kMaxDelayTimeoutMs: clamped.
  std::chrono::milliseconds ProbeTimeout{0};
  // How much longer the client waits for the core's answer; not positive: 2 s.
  std::chrono::milliseconds ProbeExtra{0};
  int Concurrency = 0;  // probing workers; below 1: 10
};

// The options of an automatic batch: silent, no retry, 60 s total, probes of
// 8 s + 0.8 s by 6 workers; while an application update downloads, 90 s
// total, probes of 12 s + 1.2 s by 2 workers.
DelayTestOptions autoDelayOptions(std::string_view source, bool appUpdateDownloading);

struct DelayResult {
  std::string Name;
  int64_t Delay = 0;  // ms; 0 unless the probe succeeded
  std::string Status;
  std::optional<Error> Err;
  std::string Message;  // the error's text, a fixed text, or empty
};

// The status of a probe that ended with `err`: "timeout" when the lower-cased
// text holds "deadline", "timeout", "context canceled" or "http 504" (the
// core's answer to a probe that ran out of time); else "connect-error" for
// "tls", "handshake", "connect error", "connection refused", "connection
// reset"; else "test-error". No error: "success".
std::string classifyDelayError(const Error* err);

// Empty, or (upper-cased) DIRECT, GLOBAL, REJECT, REJECT-DROP, PASS,
// COMPATIBLE or DNS: the core's own policies, never probed.
bool isSystemProxyName(std::string_view name);

struct ProxyNodeMeta {
  std::string Name;
  std::string Type;  // the core's type string, or empty
  std::string Now;   // a group's current member, or empty
  std::vector<std::string> All;
  bool IsGroup = false;  // selector, urltest, fallback or loadbalance (any case)
};

struct DelayTopology {
  std::map<std::string, ProxyNodeMeta> Nodes;
  // Group -> the leaf it currently routes to (groups without one are absent).
  std::map<std::string, std::string> SelectedLeafByGroup;
  // Leaf -> the groups that route to it, in the order of Nodes.
  std::map<std::string, std::vector<std::string>> GroupsBySelectedLeaf;
};

// The groups' "proxies" listing of the core (name -> state object) as a
// topology. Error "invalid groups data" when it is not an object. Entries that
// are not objects are skipped. Leaf resolution is iterative, follows groups at
// most kMaxGroupDepth deep and remembers each group's leaf, so deeply nested
// or cyclic groups cost linear time and no stack.
Result<DelayTopology> buildDelayTopology(const json::Json& groups);
inline constexpr size_t kMaxGroupDepth = 64;

// The leaf `name` routes to: itself when it is not a known group; a group's
// `Now` decides when set, else the first member with a leaf. Cycles and
// chains deeper than kMaxGroupDepth give "".
std::string resolveSelectedLeaf(const DelayTopology& topo, std::string_view name);

// Every node that is neither a group nor a built-in policy, once each.
std::vector<std::string> allLeafNodes(const DelayTopology& topo);
// The names in order, groups replaced by their selected leaf, built-in
// policies skipped, duplicates dropped (first kept); unknown names are kept.
std::vector<std::string> normalizeTargets(const DelayTopology& topo,
                                          const std::vector<std::string>& names);

// What the delay tests need from the controller.
class DelayHost {
 public:
  virtual ~DelayHost() = default;
  // Lends a core for the batch: the operation that gives it back, or why
  // there is none. Called with the batch's context.
  virtual Result<std::function<void()>> EnsureDelayCore(const Context& ctx) = 0;
  virtual bool IsAppUpdateDownloading() = 0;
  // Whether an automatic batch runs.
  virtual void SetAutoDelayRunning(bool running) = 0;
  // The network settings' test URL; empty when none or unreadable.
  virtual std::string TestURL() = 0;
};

class DelayTestManager {
 public:
  // `api`, `host` and `emit` (may be null) must outlive the manager.
  DelayTestManager(const coreproc::APIClient& api, DelayHost& host, EventSink* emit);

  DelayTestManager(const DelayTestManager&) = delete;
  DelayTestManager& operator=(const DelayTestManager&) = delete;

  // Runs one batch on the caller's thread over `names` (empty: every node)
  // and reports through events: "proxy-test-start" (node) per probe and
  // "proxy-test-finished" (message) at the end unless SilentUI,
  // "proxy-delay-update" per result (leaf, then each group routing to it).
  // While another batch runs, the call is refused at once with
  // "proxy-test-finished" "DELAY_TEST_BUSY" (unless SilentUI). The manager's
  // lock is never held while probing or emitting.
  void TestAllProxiesWithOptions(const Context& parent, const std::vector<std::string>& names,
                                 DelayTestOptions opts);
  // Every node, with autoDelayOptions for `source`.
  void TestAllProxiesAuto(const Context& ctx, std::string_view source);

  DelayRunState State() const;

  // The test URL of the batch: the host's, trimmed, else the default check.
  std::string getTestURL() const;

 private:
  struct Batch;
  void runBatch(const Context& ctx, const Batch& batch, const std::vector<std::string>& targets,
                const DelayTestOptions& opts);
  DelayResult testOneDuration(const Context& ctx, const std::string& name,
                              const std::string& testURL, std::chrono::milliseconds probeTimeout,
                              std::chrono::milliseconds probeExtra);
  DelayResult testOneDurationRaw(const Context& ctx, const std::string& name,
                                 const std::string& testURL, std::chrono::milliseconds probeTimeout,
                                 std::chrono::milliseconds probeExtra);
  bool acquireSlot(const Context& ctx);
  void releaseSlot();
  void emitDelayResult(const DelayResult& r, const DelayTopology& topo);
  void emit(std::string_view name, json::Json arg);

  const coreproc::APIClient& api_;
  DelayHost& host_;
  EventSink* const emit_;

  mutable std::mutex mu_;  // guards the state and batch fields below
  DelayRunState state_{kDelayIdle};
  DelaySource batchSource_;
  std::optional<Context> batchCancel_;  // cancels the running batch
  std::set<std::string> batchNodes_;

  // The probe gate, shared by every probe of the manager.
  std::mutex semMu_;
  std::condition_variable semCv_;
  int semFree_ = kDelayProbeSlots;
};

}  // namespace ost::monitor
