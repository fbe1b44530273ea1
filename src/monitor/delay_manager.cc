/*
 * Runs proxy delay tests through the core. TestAllProxiesWithOptions lets one batch run at a time,
 * tracking it in state_, batchSource_, batchCancel_ and batchNodes_ under mu_. It gets a core from
 * the host, fetches the proxy groups and builds a topology mapping each group to the leaf it
 * currently selects. It then picks target leaves and hands them to runBatch. runBatch probes them
 * with a few workers, capped by the semaphore semFree_ under semMu_ and semCv_, and emits an
 * update for each result and for each group selecting that leaf. The host also supplies the test
 * URL and whether an app update is downloading, which changes the automatic options and can
 * discard a batch.
 */
#include "monitor/delay_manager.h"

#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/applog.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace ost::monitor {
namespace {

using std::chrono::milliseconds;

// Fallbacks applied when the options leave a value at zero or below; the retry pair sets the
// timeouts of the second attempt at failed nodes.
constexpr milliseconds kDefaultTotalTimeout{45000};
constexpr milliseconds kDefaultProbeTimeout{7000};
constexpr milliseconds kDefaultProbeExtra{2000};
constexpr milliseconds kRetryProbeTimeout{7000};
constexpr milliseconds kRetryProbeExtra{2000};
constexpr int kDefaultConcurrency = 10;

// Texts sent with proxy-test-finished; the two ending in a colon and space get the underlying
// error text appended.
constexpr std::string_view kMsgFinished = "Тест задержки завершён";
constexpr std::string_view kMsgNoCore = "Не удалось запустить тест задержки: ";
constexpr std::string_view kMsgNoTopology = "Не удалось прочитать топологию прокси: ";
constexpr std::string_view kMsgNoTargets = "Нет узлов, доступных для теста задержки";
constexpr std::string_view kMsgTaskCancelled = "Задача отменена";

// Matched after lowercasing, so "Selector" and "URLTest" count as groups; any other type, or none,
// makes a leaf.
bool isGroupType(std::string_view type) {
  const std::string t = ToLowerASCII(type);
  return t == "selector" || t == "urltest" || t == "fallback" || t == "loadbalance";
}

bool isManual(std::string_view source) { return source == kDelaySourceManual; }

}  // namespace

// Automatic runs are silent, do not retry failures and set StopSilentCore. While an app update
// downloads they use 2 workers instead of 6, a 12 s probe timeout instead of 8 s and a 90 s batch
// limit instead of 60 s.
DelayTestOptions autoDelayOptions(std::string_view source, bool appUpdateDownloading) {
  DelayTestOptions o;
  o.Source = std::string(source);
  o.SilentUI = true;
  o.RetryFailed = false;
  o.StopSilentCore = true;
  if (appUpdateDownloading) {
    o.TotalTimeout = milliseconds(90000);
    o.ProbeTimeout = milliseconds(12000);
    o.ProbeExtra = milliseconds(1200);
    o.Concurrency = 2;
  } else {
    o.TotalTimeout = milliseconds(60000);
    o.ProbeTimeout = milliseconds(8000);
    o.ProbeExtra = milliseconds(800);
    o.Concurrency = 6;
  }
  return o;
}

// Sorts by substrings of the lowercased text, timeouts first, so "TLS handshake timeout" counts as
// a timeout and not a connect error. A null error means success, and unmatched text is a test
// error.
std::string classifyDelayError(const Error* err) {
  if (err == nullptr) return std::string(kDelaySuccess);
  const std::string t = ToLowerASCII(err->Text());
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("deadline") || has("timeout") || has("context canceled") || has("http 504")) {
    return std::string(kDelayTimeout);
  }
  if (has("tls") || has("handshake") || has("connect error") || has("connection refused") ||
      has("connection reset")) {
    return std::string(kDelayConnectError);
  }
  return std::string(kDelayTestError);
}

// Compared after uppercasing, so "direct" and "Reject-Drop" match; an empty name also counts as a
// system name.
bool isSystemProxyName(std::string_view name) {
  if (name.empty()) return true;
  const std::string n = ToUpperASCII(name);
  return n == "DIRECT" || n == "GLOBAL" || n == "REJECT" || n == "REJECT-DROP" || n == "PASS" ||
         n == "COMPATIBLE" || n == "DNS";
}

namespace {

// Resolves selected leaves for one topology, remembering every group's answer.
class LeafResolver {
 public:
  // memo_ lives as long as the resolver, so one instance reused for many groups resolves each
  // group once; the topology must outlive it.
  explicit LeafResolver(const DelayTopology& topo) : topo_(topo) {}

  // Walks groups with an explicit stack of frames instead of recursion. A group with a non-empty
  // Now follows only that member and takes its answer even when empty. A group without Now tries
  // All in order and takes the first non-empty answer. Example: selector A with Now "B", and B
  // with empty Now and All ["X", "Y"] where X is no group: A resolves to "X".
  std::string Resolve(std::string_view root) {
    std::unordered_set<std::string_view> visited;  // fresh for each root
    std::vector<Frame> stack;
    // The root needs no frame when it is a leaf, an unknown name, empty or already memoized.
    std::optional<std::string> r = enter(root, visited, stack);
    if (r) return *r;
    for (;;) {
      Frame& f = stack.back();
      std::optional<std::string> done;
      if (f.gotChild) {
        f.gotChild = false;
        if (!f.meta->Now.empty() || !f.childResult.empty()) done = std::move(f.childResult);
      }
      std::string_view child;
      if (!done) {
        if (!f.meta->Now.empty()) {
          if (f.next == 0) {
            f.next = 1;
            child = f.meta->Now;
          } else {
            done = std::string();
          }
        } else if (f.next < f.meta->All.size()) {
          child = f.meta->All[f.next++];
        } else {
          done = std::string();
        }
      }
      // The finished group's answer is memoized and handed to the frame below as its child's
      // result; the outermost frame's answer is returned.
      if (done) {
        memo_[f.meta->Name] = *done;
        stack.pop_back();
        if (stack.empty()) return *done;
        stack.back().gotChild = true;
        stack.back().childResult = std::move(*done);
        continue;
      }
      if (auto immediate = enter(child, visited, stack)) {
        // `f` may have moved when enter pushed; it did not push here.
        stack.back().gotChild = true;
        stack.back().childResult = std::move(*immediate);
      }
    }
  }

 private:
  struct Frame {
    const ProxyNodeMeta* meta;
    size_t next = 0;  // for Now: 1 once asked; for All: the next member
    bool gotChild = false;
    std::string childResult;
  };

  // The answer for `name` when it needs no frame; nullopt after pushing one.
  std::optional<std::string> enter(std::string_view name,
                                   std::unordered_set<std::string_view>& visited,
                                   std::vector<Frame>& stack) {
    // A name already seen in this walk yields "", which breaks cycles between groups.
    if (name.empty() || visited.contains(name)) return std::string();
    visited.insert(name);
    auto it = topo_.Nodes.find(std::string(name));
    // A name missing from the topology is treated as a leaf and returned as it stands.
    if (it == topo_.Nodes.end() || !it->second.IsGroup) return std::string(name);
    if (auto m = memo_.find(it->second.Name); m != memo_.end()) return m->second;
    // Nesting beyond kMaxGroupDepth frames gives "" instead of a deeper walk.
    if (stack.size() >= kMaxGroupDepth) return std::string();
    stack.push_back(Frame{.meta = &it->second, .next = 0, .gotChild = false, .childResult = {}});
    return std::nullopt;
  }

  const DelayTopology& topo_;
  std::map<std::string, std::string, std::less<>> memo_;
};

}  // namespace

// Builds a fresh resolver, so nothing is memoized between calls.
std::string resolveSelectedLeaf(const DelayTopology& topo, std::string_view name) {
  return LeafResolver(topo).Resolve(name);
}

// Entries that are not objects are skipped, missing fields stay empty, and only the type decides
// whether a node is a group. One resolver serves all groups, so shared sub-groups are resolved
// once, and groups whose answer is empty appear in neither map.
Result<DelayTopology> buildDelayTopology(const json::Json& groups) {
  if (!groups.is_object()) return Error("invalid groups data");
  DelayTopology topo;
  for (const auto& [name, v] : groups.items()) {
    if (!v.is_object()) continue;
    ProxyNodeMeta m;
    m.Name = name;
    if (auto t = v.find("type"); t != v.end() && t->is_string()) m.Type = t->get<std::string>();
    if (auto n = v.find("now"); n != v.end() && n->is_string()) m.Now = n->get<std::string>();
    if (auto a = v.find("all"); a != v.end() && a->is_array()) {
      for (const auto& e : *a) {
        if (e.is_string()) m.All.push_back(e.get<std::string>());
      }
    }
    m.IsGroup = isGroupType(m.Type);
    topo.Nodes.emplace(name, std::move(m));
  }
  LeafResolver resolver(topo);
  for (const auto& [name, meta] : topo.Nodes) {
    if (!meta.IsGroup) continue;
    std::string leaf = resolver.Resolve(name);
    if (leaf.empty()) continue;
    // Several groups can select the same leaf, so a leaf maps to a list of groups.
    topo.GroupsBySelectedLeaf[leaf].push_back(name);
    topo.SelectedLeafByGroup.emplace(name, std::move(leaf));
  }
  return topo;
}

// Every non-group node whose name is not a system name, in the topology's iteration order.
std::vector<std::string> allLeafNodes(const DelayTopology& topo) {
  std::vector<std::string> out;
  for (const auto& [name, meta] : topo.Nodes) {
    if (!meta.IsGroup && !isSystemProxyName(name)) out.push_back(name);
  }
  return out;
}

// Each group is replaced by its selected leaf, or dropped when it has none or that leaf is a
// system name. Names absent from the topology pass through as given, and a duplicate keeps its
// first place. Example: ["G", "X", "X"] with G selecting X gives ["X"].
std::vector<std::string> normalizeTargets(const DelayTopology& topo,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& n) {
    if (seen.insert(n).second) out.push_back(n);
  };
  for (const auto& name : names) {
    if (isSystemProxyName(name)) continue;
    auto it = topo.Nodes.find(name);
    if (it != topo.Nodes.end() && it->second.IsGroup) {
      auto leaf = topo.SelectedLeafByGroup.find(name);
      if (leaf == topo.SelectedLeafByGroup.end() || isSystemProxyName(leaf->second)) continue;
      add(leaf->second);
      continue;
    }
    add(name);
  }
  return out;
}

// ---- the manager ----

struct DelayTestManager::Batch {
  // Fixed at batch start and read by all workers.
  std::string testURL;
  DelayTopology topo;
};

DelayTestManager::DelayTestManager(const coreproc::APIClient& api, DelayHost& host, EventSink* emit)
    : api_(api), host_(host), emit_(emit) {}

DelayRunState DelayTestManager::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The host's URL with surrounding space trimmed, or the core's default when that leaves it empty.
std::string DelayTestManager::getTestURL() const {
  std::string url(TrimSpace(host_.TestURL()));
  if (url.empty()) url = coreproc::kDefaultDelayTestURL;
  return url;
}

// Does nothing without a sink; the argument is sent as a one-element list.
void DelayTestManager::emit(std::string_view name, json::Json arg) {
  if (emit_ != nullptr) emit_->Emit(name, {std::move(arg)});
}

// Returns true after taking one of the semFree_ free slots and false once the context is done; a
// done context never takes a slot, even a free one.
bool DelayTestManager::acquireSlot(const Context& ctx) {
  std::unique_lock lock(semMu_);
  if (semFree_ > 0 && !ctx.Done()) {
    --semFree_;
    return true;
  }
  // Woken by a release or by the context's cancellation; a deadline is seen
  // by the bounded wait.
  const uint64_t hook = ctx.OnCancel([this] {
    std::lock_guard inner(semMu_);
    semCv_.notify_all();
  });
  bool got = false;
  while (!ctx.Done()) {
    if (semFree_ > 0) {
      --semFree_;
      got = true;
      break;
    }
    // Waits at most 50 ms, or until the context's deadline if that comes sooner, then re-checks
    // both Done and the free count.
    auto until = std::chrono::steady_clock::now() + milliseconds(50);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    semCv_.wait_until(lock, until);
  }
  // Unlocked before the hook is removed, since the hook itself takes semMu_.
  lock.unlock();
  ctx.RemoveOnCancel(hook);
  return got;
}

// Wakes one waiter to take the slot just freed.
void DelayTestManager::releaseSlot() {
  std::lock_guard lock(semMu_);
  ++semFree_;
  semCv_.notify_one();
}

// The slot taken here is given back after the probe. When no slot is taken, the result is a
// timeout carrying the context's error, or kErrCanceled if the context reports none.
DelayResult DelayTestManager::testOneDuration(const Context& ctx, const std::string& name,
                                              const std::string& testURL, milliseconds probeTimeout,
                                              milliseconds probeExtra) {
  if (!acquireSlot(ctx)) {
    Status st = ctx.Err();
    Error err = st ? Error(kErrCanceled) : st.error();
    return DelayResult{name, 0, std::string(kDelayTimeout), err, std::string(kMsgTaskCancelled)};
  }
  DelayResult r = testOneDurationRaw(ctx, name, testURL, probeTimeout, probeExtra);
  releaseSlot();
  return r;
}

DelayResult DelayTestManager::testOneDurationRaw(const Context& ctx, const std::string& name,
                                                 const std::string& testURL,
                                                 milliseconds probeTimeout,
                                                 milliseconds probeExtra) {
  // The probe timeout is kept within (0, kMaxDelayTimeoutMs] with a default of 7 s; a probe extra
  // at or below zero becomes the 2 s default.
  if (probeTimeout <= milliseconds(0)) probeTimeout = kDefaultProbeTimeout;
  if (probeTimeout > milliseconds(kMaxDelayTimeoutMs))
    probeTimeout = milliseconds(kMaxDelayTimeoutMs);
  if (probeExtra <= milliseconds(0)) probeExtra = kDefaultProbeExtra;
  // The client waits for the probe timeout plus the extra, so the core's own timeout, passed in
  // whole milliseconds, can expire and answer first; 8000 ms and 800 ms give an 8.8 s limit.
  Context probeCtx = Context::WithTimeout(ctx, probeTimeout + probeExtra);
  auto delay = api_.GetProxyDelay(probeCtx, name, testURL, static_cast<int>(probeTimeout.count()));
  probeCtx.Cancel();
  if (!delay) {
    const Error& err = delay.error();
    return DelayResult{name, 0, classifyDelayError(&err), err, err.Text()};
  }
  return DelayResult{name, *delay, std::string(kDelaySuccess), std::nullopt, ""};
}

// One update for the leaf, then one marked group-derived for every group whose selected leaf is
// this node, so those groups show the delay of what they route through.
void DelayTestManager::emitDelayResult(const DelayResult& r, const DelayTopology& topo) {
  emit("proxy-delay-update", json::Json{{"name", r.Name},
                                        {"delay", r.Delay},
                                        {"status", r.Status},
                                        {"message", r.Message},
                                        {"source", "leaf"}});
  auto groups = topo.GroupsBySelectedLeaf.find(r.Name);
  if (groups == topo.GroupsBySelectedLeaf.end()) return;
  for (const auto& g : groups->second) {
    emit("proxy-delay-update", json::Json{{"name", g},
                                          {"delay", r.Delay},
                                          {"status", r.Status},
                                          {"message", r.Message},
                                          {"source", "group-derived"},
                                          {"from", r.Name}});
  }
}

void DelayTestManager::runBatch(const Context& ctx, const Batch& batch,
                                const std::vector<std::string>& targets,
                                const DelayTestOptions& opts) {
  // The feeder: workers take the targets in order and stop taking once the
  // batch has ended; what no worker took is not reported.
  std::atomic<size_t> next{0};
  // Results are gathered under resultsMu and read only after every worker has finished.
  std::mutex resultsMu;
  std::vector<DelayResult> results;  // in arrival order
  results.reserve(targets.size());
  auto worker = [&](const Context&) {
    for (;;) {
      if (ctx.Done()) return;
      // fetch_add hands each index to exactly one worker, so no target is probed twice within the
      // batch.
      const size_t i = next.fetch_add(1);
      if (i >= targets.size()) return;
      const std::string& name = targets[i];
      DelayResult r;
      // A context that ended after the target was taken records a timeout with the context's error
      // and skips the probe.
      if (Status st = ctx.Err(); !st) {
        r = DelayResult{name, 0, std::string(kDelayTimeout), st.error(), ""};
      } else {
        if (!opts.SilentUI) emit("proxy-test-start", name);
        r = testOneDuration(ctx, name, batch.testURL, opts.ProbeTimeout, opts.ProbeExtra);
      }
      std::lock_guard lock(resultsMu);
      results.push_back(std::move(r));
    }
  };
  {
    TaskGroup workers;
    // Never more workers than targets: with Concurrency 6 and 3 targets, 3 start.
    const size_t n = std::min(targets.size(), static_cast<size_t>(opts.Concurrency));
    size_t started = 0;
    for (size_t i = 0; i < n; ++i) started += workers.Go(worker) ? 1 : 0;
    if (started == 0) worker(ctx);  // no thread to be had: probe on this one
    workers.Wait();
  }

  size_t timeouts = 0;
  for (const auto& r : results) timeouts += r.Status == kDelayTimeout ? 1 : 0;
  // An automatic batch is dropped when at least 80% of its results timed out while an app update
  // downloads. For example, 8 timeouts of 10 give 800/10 = 80 and the batch is dropped, while 7 of
  // 9 give 77 and it is kept. A dropped batch emits nothing, not even its successes.
  if (!isManual(opts.Source) && !results.empty() && timeouts * 100 / results.size() >= 80 &&
      host_.IsAppUpdateDownloading()) {
    logger::Warnf(
        "Массовые таймауты теста задержки из-за активной загрузки (%d/%d), результаты этого "
        "автотеста отброшены",
        timeouts, results.size());
    return;
  }

  std::vector<std::string> retry;
  for (const auto& r : results) {
    // Without RetryFailed every result is emitted now; with it, failures wait for one more
    // attempt.
    if (r.Status == kDelaySuccess || !opts.RetryFailed) {
      emitDelayResult(r, batch.topo);
    } else {
      retry.push_back(r.Name);
    }
  }
  // Retries run one at a time on this thread, still through the slot limit, and each retry's
  // result is emitted whatever it is. Once the context ends, the remaining retries go unreported.
  for (const auto& name : retry) {
    if (ctx.Done()) break;
    emitDelayResult(testOneDuration(ctx, name, batch.testURL, kRetryProbeTimeout, kRetryProbeExtra),
                    batch.topo);
  }
}

// Empty names means every leaf node is tested.
void DelayTestManager::TestAllProxiesAuto(const Context& ctx, std::string_view source) {
  TestAllProxiesWithOptions(ctx, {}, autoDelayOptions(source, host_.IsAppUpdateDownloading()));
}

void DelayTestManager::TestAllProxiesWithOptions(const Context& parent,
                                                 const std::vector<std::string>& names,
                                                 DelayTestOptions opts) {
  // The whole batch, probes and retries included, shares this deadline, which is 45 s when the
  // options give none.
  const milliseconds total =
      opts.TotalTimeout > milliseconds(0) ? opts.TotalTimeout : kDefaultTotalTimeout;
  Context ctx = Context::WithTimeout(parent, total);
  const bool automatic = !isManual(opts.Source);
  {
    std::unique_lock lock(mu_);
    // A caller that finds a batch running cancels its own context, reports busy unless silent, and
    // leaves the running batch's state untouched.
    if (state_ != kDelayIdle) {
      lock.unlock();
      ctx.Cancel();
      if (!opts.SilentUI) emit("proxy-test-finished", std::string(kErrDelayTestBusy.text));
      return;
    }
    state_ = kDelayRunning;
    batchSource_ = opts.Source;
    batchCancel_ = ctx;
    batchNodes_.clear();
  }
  if (automatic) host_.SetAutoDelayRunning(true);

  std::string message(kMsgFinished);
  // Fewer than one worker falls back to the default of 10.
  if (opts.Concurrency < 1) opts.Concurrency = kDefaultConcurrency;
  std::function<void()> release;
  // The host's core must be ready before the topology is fetched; the function it returns is
  // called once the batch ends.
  if (auto core = host_.EnsureDelayCore(ctx); !core) {
    message = std::string(kMsgNoCore) + core.error().Text();
  } else {
    release = std::move(*core);
    auto data = api_.GetInitialDataWithContext(ctx);
    Result<DelayTopology> topo =
        data ? buildDelayTopology(data->groups) : Result<DelayTopology>(data.error());
    if (!topo) {
      message = std::string(kMsgNoTopology) + topo.error().Text();
    } else {
      // With no names every leaf is tested; otherwise the names are normalized to leaves first.
      std::vector<std::string> targets =
          names.empty() ? allLeafNodes(*topo) : normalizeTargets(*topo, names);
      if (targets.empty()) {
        message = std::string(kMsgNoTargets);
      } else {
        {
          std::lock_guard lock(mu_);
          batchNodes_.insert(targets.begin(), targets.end());
        }
        Batch batch{getTestURL(), std::move(*topo)};
        runBatch(ctx, batch, targets, opts);
      }
    }
  }

  // Teardown runs on every path: release the core, cancel the batch context, return to idle, then
  // report the message and clear the automatic flag.
  if (release) release();
  ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    state_ = kDelayIdle;
    batchSource_.clear();
    batchCancel_.reset();
    batchNodes_.clear();
  }
  if (!opts.SilentUI) emit("proxy-test-finished", message);
  if (automatic) host_.SetAutoDelayRunning(false);
}

}  // namespace ost::monitor
