/*
 * Reads the core's proxy-group listing, keeps only the reported group types, and runs a poller
 * that emits "proxy-state-sync" whenever the sorted states change. Start bumps gen_ and launches
 * poll under a cancellable context. Stop cancels and bumps gen_ while holding emitMu_ and then
 * mu_, and poll re-checks its generation under emitMu_ before each emission, so a poller cannot
 * emit once Stop has returned. SyncOnce reads and emits directly and never touches the poller's
 * record of what it last sent.
 */
#include "monitor/proxy_state.h"

#include <algorithm>
#include <utility>

namespace ost::monitor {
namespace {

// The match is exact and case-sensitive; any other type string causes the group to be left out.
bool isReportedGroupType(std::string_view t) {
  return t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance";
}

bool isBuiltinGroupName(std::string_view n) {
  return n == "GLOBAL" || n == "DIRECT" || n == "REJECT";
}

json::Json statesJSON(const std::vector<ProxyGroupState>& states) {
  json::Json arr = json::Json::array();
  for (const auto& s : states) arr.push_back(s);
  return arr;
}

}  // namespace

void to_json(json::Json& j, const ProxyGroupState& s) {
  j = json::Json{{"name", s.Name}, {"type", s.Type}, {"now", s.Now}};
}

// The read runs under a fresh Context(), so cancelling the monitor's own context does not abort
// it.
Result<std::vector<ProxyGroupState>> getProxyGroupStates(const coreproc::APIClient& api) {
  auto data = api.GetInitialDataWithContext(Context());
  if (!data) return data.error();
  return ProxyGroupStatesFrom(data->groups);
}

Result<std::vector<ProxyGroupState>> ProxyGroupStatesFrom(const json::Json& groups) {
  if (!groups.is_object()) return Error("invalid proxy groups");
  std::vector<ProxyGroupState> out;
  // A bad entry is skipped rather than failing the whole listing. That covers a non-object entry,
  // a builtin name, a missing or non-string "type", or an unreported type. A missing or non-string
  // "now" leaves Now empty.
  for (const auto& [name, v] : groups.items()) {
    if (!v.is_object() || isBuiltinGroupName(name)) continue;
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (!isReportedGroupType(t)) continue;
    ProxyGroupState s{name, t, ""};
    if (auto now = v.find("now"); now != v.end() && now->is_string())
      s.Now = now->get<std::string>();
    out.push_back(std::move(s));
  }
  // The listing is an object keyed by name, so this is name order; the order
  // carries no meaning.
  return out;
}

ProxyStateMonitor::ProxyStateMonitor(const coreproc::APIClient& api,
                                     std::function<bool()> isCoreRunning, EventSink* emit,
                                     Options opts)
    : api_(api), isCoreRunning_(std::move(isCoreRunning)), emit_(emit), opts_(opts) {}

// Stop runs first so that a poller still in flight fails its generation check. Cancelling and
// waiting on the task group then joins its thread before any member is destroyed.
ProxyStateMonitor::~ProxyStateMonitor() {
  Stop();
  pollers_.Cancel();
  pollers_.Wait();
}

bool ProxyStateMonitor::Running() const {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

void ProxyStateMonitor::Start(const Context& parent) {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  const uint64_t gen = ++gen_;
  Context ctx = Context::WithCancel(parent);
  cancel_ = ctx;
  // If the task group refuses the task, the state is rolled back so that Running() stays false and
  // a later Start can try again.
  if (!pollers_.Go([this, ctx, gen](const Context&) { poll(ctx, gen); })) {
    cancel_.reset();
    ctx.Cancel();
  }
}

void ProxyStateMonitor::Stop() {
  std::lock_guard emitLock(emitMu_);
  std::lock_guard lock(mu_);
  if (!cancel_) return;
  cancel_->Cancel();
  cancel_.reset();
  // Bumping gen_ makes a poller that is between its wait and its emission see a stale generation
  // and exit. This holds even if a new Start has already installed a fresh cancel_.
  ++gen_;
}

void ProxyStateMonitor::poll(const Context& ctx, uint64_t gen) {
  std::optional<std::vector<ProxyGroupState>> last;
  // WaitFor returns true once ctx is done. The first read therefore happens one pollInterval after
  // Start, not immediately.
  while (!ctx.WaitFor(opts_.pollInterval)) {
    // A stopped core skips the read but keeps `last`, so after the core resumes only a difference
    // from the last emission is reported.
    if (isCoreRunning_ && !isCoreRunning_()) continue;
    auto states = getProxyGroupStates(api_);
    if (!states) continue;
    std::sort(states->begin(), states->end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    // Sorting by name lets two reads compare equal whatever order the listing used. A failed read
    // also leaves `last` as it was.
    if (last && *last == *states) continue;
    std::lock_guard emitLock(emitMu_);
    {
      std::lock_guard lock(mu_);
      // This check runs under emitMu_, which Stop also takes. Either this emission finishes before
      // Stop returns, or it is never made.
      if (gen != gen_ || !cancel_) break;
    }
    if (emit_ != nullptr) emit_->Emit("proxy-state-sync", {statesJSON(*states)});
    last = std::move(*states);
  }
  std::lock_guard lock(mu_);
  // The poller clears cancel_ only while it is still the current generation, so it cannot wipe the
  // state of a newer poller.
  if (gen == gen_ && cancel_) cancel_.reset();
}

void ProxyStateMonitor::SyncOnce() {
  if (emit_ == nullptr || (isCoreRunning_ && !isCoreRunning_())) return;
  auto states = getProxyGroupStates(api_);
  if (!states) return;
  emit_->Emit("proxy-state-sync", {statesJSON(*states)});
}

}  // namespace ost::monitor
