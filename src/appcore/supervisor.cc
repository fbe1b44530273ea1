/*
 * Maps a failed readiness probe's error to a message for the user, and runs the supervisor loop.
 * Start spawns a loop thread tied to a generation number and a cancellable child context.
 * RequestReconcile feeds a bounded queue that the loop drains one reason at a time, and the loop
 * adds a watchdog reconcile each period while the core is wanted. Stop bumps the generation,
 * clears the queue, cancels and joins. Queued, watchdog and direct reconciles and ShutdownRuntime
 * all pass through reconcileMu_, so none of them overlap.
 */
#include "appcore/supervisor.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/http.h"

namespace ost::appcore {

// The checks run in order and the first match wins, so specific causes are tested before the
// generic `<method> "<url>"` prefix that most transport errors carry; `Get "…": dial tcp:
// connection refused` stops at the refused check.
std::string classifyProbeError(const Error* err) {
  if (err == nullptr) return "API не стал доступен за отведённое время";
  const std::string text = ToLowerASCII(err->Text());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("connection refused") || has("couldn't connect to server")) {
    return "Порт не прослушивается: ядро не привязало API-порт";
  }
  // A typed timeout counts even when its text names none of the timeout phrases.
  if (err->Is(net::kErrTimeout) || has("timeout") || has("timed out") || has("deadline exceeded")) {
    return "Таймаут ответа ядра: возможно, слишком большая конфигурация или нехватка ресурсов "
           "системы";
  }
  if (has("failed: http") || has("http ")) {
    return "Порт занят другой программой: получен неожиданный ответ";
  }
  if (has("unexpected end") || has("invalid character") || has("cannot decode") || has("json")) {
    return "Порт занят другой программой: ответ не в формате ядра";
  }
  if (has("connection reset") || has("broken pipe")) {
    return "Соединение сброшено: ядро, вероятно, аварийно завершилось";
  }
  // The transport's errors read `<Method> "<url>": <why>`, as Go's url.Error.
  for (std::string_view op : {"get \"", "put \"", "post \"", "delete \"", "patch \"", "head \""}) {
    if (text.starts_with(op)) return "Ошибка сетевого соединения";
  }
  return "Сбой API-пробы, проверьте конфигурацию ядра";
}

Supervisor::Supervisor(Hooks hooks, SupervisorTimings timings)
    : hooks_(std::move(hooks)), timings_(std::move(timings)) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start(const Context& ctx) {
  Stop();
  std::lock_guard lock(loopMu_);
  ctx_ = Context::WithCancel(ctx);
  // The loop keeps this generation; any later Stop or Start changes gen_, and the loop's wait
  // checks for that change to learn it is stale.
  const uint64_t gen = ++gen_;
  Context loopCtx = *ctx_;
  thread_ = std::thread([this, loopCtx, gen] { loop(loopCtx, gen); });
}

void Supervisor::Stop() {
  std::thread t;
  std::optional<Context> ctx;
  {
    std::lock_guard lock(loopMu_);
    ctx = std::move(ctx_);
    ctx_.reset();
    // Bumping gen_ under the lock ends the loop at its next wake, even before the cancel below
    // lands.
    ++gen_;
    queue_.clear();
    t = std::move(thread_);
  }
  // Cancelled without loopMu_: the loop's own cancel hook takes it.
  if (ctx) ctx->Cancel();
  cv_.notify_all();
  if (t.joinable()) {
    // Joining the calling thread itself would throw, so a Stop reached from inside the loop's own
    // reconcile detaches instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the loop ends by itself once this call returns to it
    } else {
      t.join();
    }
  }
}

Status Supervisor::Reconcile(const Context& ctx, std::string_view reason) {
  std::lock_guard lock(reconcileMu_);
  return hooks_.reconcile(ctx, reason);
}

Status Supervisor::ShutdownRuntime(std::string_view) {
  std::lock_guard lock(reconcileMu_);
  return hooks_.disableAll();
}

void Supervisor::RequestReconcile(std::string_view reason) {
  {
    std::lock_guard lock(loopMu_);
    // Once Stop has run, ctx_ is empty and every request is dropped; with ten waiting, an eleventh
    // is dropped instead of blocking.
    if (!ctx_ || queue_.size() >= kReconcileQueueCapacity) return;
    queue_.emplace_back(reason);
  }
  cv_.notify_all();
}

size_t Supervisor::Queued() const {
  std::lock_guard lock(loopMu_);
  return queue_.size();
}

void Supervisor::runOne(const Context& loopCtx, const std::string& reason) {
  Context ctx = Context::WithTimeout(loopCtx, timings_.reconcileTimeout);
  Status st = Reconcile(ctx, reason);
  ctx.Cancel();
  if (!st && hooks_.logWarn)
    hooks_.logWarn(Sprintf("Reconcile(%s) failed: %v", reason, st.error()));
}

void Supervisor::loop(Context ctx, uint64_t gen) {
  // The parent's end wakes the loop as a Stop does.
  const uint64_t hook = ctx.OnCancel([this] {
    { std::lock_guard lock(loopMu_); }
    // Taking and releasing loopMu_ before notifying means the loop is either before its predicate
    // check or already waiting, so the wake-up cannot fall between the two and be lost.
    cv_.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + timings_.watchdog;
  while (true) {
    std::optional<std::string> reason;
    bool tick = false;
    {
      std::unique_lock lock(loopMu_);
      cv_.wait_until(lock, nextTick, [&] { return gen != gen_ || ctx.Done() || !queue_.empty(); });
      if (gen != gen_ || ctx.Done()) break;
      // A waiting request is served before a due tick; nextTick is not moved, so the tick runs
      // once the queue is empty.
      if (!queue_.empty()) {
        reason = std::move(queue_.front());
        queue_.pop_front();
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        tick = true;
        nextTick = std::chrono::steady_clock::now() + timings_.watchdog;
      }
    }
    if (reason) runOne(ctx, *reason);
    // coreWanted is called without loopMu_, and a null hook turns the watchdog off.
    if (tick && hooks_.coreWanted && hooks_.coreWanted()) runOne(ctx, "watchdog");
  }
  ctx.RemoveOnCancel(hook);
}

}  // namespace ost::appcore
