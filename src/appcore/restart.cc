// Restarts of the core and the guard in front of them: a restart nobody asked
// for right now waits while long connections through a proxy are open, and is
// carried out once they have ended (one deferred restart at a time).
#include <set>

#include "appcore/controller.h"
#include "base/format.h"
#include "base/strings.h"
#include "monitor/connections.h"

namespace ost::appcore {
namespace {

// Interactive web services whose connections count as long-lived traffic
// whatever they moved: an online LaTeX editor, a search and AI provider (its
// domains, AI chat and AI studio), two AI chat services, a note-taking service
// and a design tool.
constexpr std::string_view kSensitiveHosts[] = {
    "overleaf.com", "google.com", "googleapis.com", "gemini.google.com", "aistudio.google.com",
    "chatgpt.com",  "claude.ai",  "notion.so",      "figma.com",
};

// The core's built-in outbounds that do not leave through a proxy.
constexpr std::string_view kNotAProxy[] = {"DIRECT", "REJECT",     "REJECT-DROP",
                                           "PASS",   "COMPATIBLE", "GLOBAL"};

constexpr std::string_view kUserInitiated[] = {"manual", "tun-toggle", "system-proxy-toggle",
                                               "config-switch", "config-save"};
constexpr std::string_view kClearsDelayCache[] = {"manual", "restore", "config-save",
                                                  "config-switch", "subscription-update"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

bool sensitive(const monitor::ConnectionMetadata& m) {
  const std::string host = ToLowerASCII(m.Host);
  const std::string dest = ToLowerASCII(m.DestinationIP);
  for (std::string_view frag : kSensitiveHosts) {
    if (host.find(frag) != std::string::npos || dest.find(frag) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

LongConnectionSnapshot summarizeLongConnections(const std::vector<monitor::ConnectionDTO>& conns,
                                                int64_t minSeconds,
                                                std::chrono::system_clock::time_point now) {
  LongConnectionSnapshot snap;
  const int64_t threshold = minSeconds < 1 ? 60 : minSeconds;
  std::vector<std::string> hosts;
  for (const auto& c : conns) {
    const auto start = monitor::parseRFC3339(c.Start);
    if (!start) continue;
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
    if (age < threshold || ToLowerASCII(c.Metadata.Network) != "tcp") continue;
    // The list names the leaf first: that entry says whether the connection
    // leaves through a proxy (a group that chose DIRECT lists DIRECT first).
    if (c.Chains.empty() || oneOf(c.Chains.front(), kNotAProxy)) continue;
    if (!sensitive(c.Metadata) && c.Upload <= 1024 && c.Download <= 1024) continue;
    snap.HasActiveLongConnection = true;
    ++snap.Count;
    hosts.push_back(c.Metadata.Host);
    snap.MaxDurationSeconds = std::max(snap.MaxDurationSeconds, age);
  }
  std::set<std::string> seen;
  for (auto& h : hosts) {
    if (h.empty() || !seen.insert(h).second) continue;
    snap.Hosts.push_back(std::move(h));
  }
  return snap;
}

LongConnectionSnapshot Controller::GetLongConnectionSnapshot() {
  if (connections_ == nullptr) return {};
  auto list = connections_->GetSnapshot();
  if (!list || list->empty()) return {};
  return summarizeLongConnections(*list, behavior_->Get().longConnectionMinSeconds,
                                  std::chrono::system_clock::now());
}

Status Controller::guardDisruptiveAction(std::string_view reason) {
  const AppBehavior b = behavior_->Get();
  if (!b.longConnectionProtection || !b.deferRestartWhenActive) return {};
  if (oneOf(reason, kUserInitiated)) return {};
  const LongConnectionSnapshot snap = GetLongConnectionSnapshot();
  if (!snap.HasActiveLongConnection) return {};
  std::string hosts;
  for (const auto& h : snap.Hosts) {
    if (!hosts.empty()) hosts += ", ";
    hosts += h;
  }
  return ErrorfKind(kErrLongConnectionActive,
                    "Отложено из-за длительных соединений: %s (обнаружено соединений: %d: %s)",
                    reason, snap.Count, hosts);
}

void Controller::queuePendingDisruptiveAction(std::string_view reason) {
  {
    std::lock_guard lock(pendingMu_);
    if (pending_) {
      // One deferred restart at a time: it runs once, for the newest reason,
      // by the deadline of the first refusal.
      pending_->reason = std::string(reason);
      return;
    }
    const auto now = std::chrono::system_clock::now();
    pending_ = PendingDisruptiveAction{std::string(reason), now, now + timings_.deferredDeadline};
  }
  const bool started =
      goEngineTask([this](const Context& ctx) { runPendingDisruptiveAction(ctx); });
  if (!started) {
    std::lock_guard lock(pendingMu_);
    pending_.reset();
  }
}

std::optional<PendingDisruptiveAction> Controller::PendingRestart() {
  std::lock_guard lock(pendingMu_);
  return pending_;
}

void Controller::runPendingDisruptiveAction(const Context& ctx) {
  while (!ctx.WaitFor(timings_.deferredCheck)) {
    PendingDisruptiveAction p;
    {
      std::lock_guard lock(pendingMu_);
      if (!pending_) return;
      p = *pending_;
    }
    if (std::chrono::system_clock::now() > p.deadline) {
      emitNotifyError(
          Sprintf("Отложенный перезапуск отменён: длительные соединения так и не завершились (%s)",
                  p.reason));
      std::lock_guard lock(pendingMu_);
      pending_.reset();
      return;
    }
    if (GetLongConnectionSnapshot().HasActiveLongConnection) continue;
    {
      std::lock_guard lock(pendingMu_);
      p = *pending_;
      pending_.reset();
    }
    if (events_ != nullptr) {
      events_->Emit(
          "notify-success",
          {json::Json(Sprintf("Длительные соединения завершены, выполняется отложенная задача (%s)",
                              p.reason))});
    }
    if (auto st = RestartCoreWithReason(ctx, p.reason);
        !st && !st.error().Is(kErrLongConnectionActive)) {
      logWarn("отложенный перезапуск ядра не удался (%s): %v", p.reason, st.error());
    }
    return;
  }
  std::lock_guard lock(pendingMu_);
  pending_.reset();
}

Status Controller::RestartCoreWithReason(const Context& ctx, std::string_view reason) {
  if (auto st = guardDisruptiveAction(reason); !st) {
    queuePendingDisruptiveAction(reason);
    return st;
  }
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    if (auto st = stopCoreProcessLocked(); !st) return st;
    const DesiredState d = completedDesired();
    const bool needed = d.coreRunning || d.systemProxy || d.tun;
    if (auto st = ensureCoreRunningWithDesiredStateLocked(ctx, d); !st) {
      SyncState();
      return st;
    }
    if (!needed) (void)stopCoreProcessLocked();
  }
  if (events_ != nullptr) {
    events_->Emit("core-restarted", {json::Json{{"reason", std::string(reason)}}});
    if (oneOf(reason, kClearsDelayCache)) {
      events_->Emit("delay-cache-clear", {json::Json(std::string(reason))});
    }
  }
  SyncState();
  return {};
}

}  // namespace ost::appcore
