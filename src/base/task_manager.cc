/*
 * Manager runs named jobs on a task group, at most one per name, each under a context derived from
 * the caller's. tasks_, guarded by mu_, maps each running name to its id and context. Each run
 * emits "-start", then "-success" (only with autoSuccess), "-error" or "-cancelled". The
 * destructor cancels every running context and the group, then waits for the group.
 */
#include "base/task_manager.h"

#include <chrono>
#include <utility>
#include <vector>

namespace ost::tasks {

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    for (auto& [name, handle] : tasks_) handle.ctx.Cancel();
  }
  group_.Cancel();
  group_.Wait();
}

void Manager::emit(const std::string& name, std::vector<json::Json> args) const {
  if (events_ != nullptr) events_->Emit(name, args);
}

bool Manager::IsRunning(std::string_view name) const {
  std::lock_guard lock(mu_);
  return tasks_.contains(name);
}

bool Manager::RunIfIdle(const Context& parent, std::string_view name, bool autoSuccess, Job job) {
  std::unique_lock lock(mu_);
  if (tasks_.contains(name)) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Two starts within one clock tick still get distinct ids.
  const int64_t id = now > lastID_ ? now : lastID_ + 1;
  lastID_ = id;
  Context ctx = Context::WithCancel(parent);
  const std::string key(name);
  tasks_.emplace(key, taskHandle{id, ctx});
  auto run = [this, key, id, ctx, autoSuccess, job = std::move(job)](const Context&) {
    emit(key + "-start", {});
    Status st = job ? job(ctx) : Status();
    // This is read before the cancel below, so a job that failed on its own reports "-error" and
    // one whose context was already cancelled reports "-cancelled".
    const bool live = !ctx.Done();
    {
      std::lock_guard inner(mu_);
      if (auto it = tasks_.find(key); it != tasks_.end() && it->second.id == id) tasks_.erase(it);
    }
    ctx.Cancel();  // frees what the derived context holds in its parent
    if (st) {
      if (autoSuccess) emit(key + "-success", {});
    } else if (live) {
      emit(key + "-error", {st.error().Text()});
    } else {
      emit(key + "-cancelled", {});
    }
  };
  if (!group_.Go(std::move(run))) {
    // If the group refuses the task, the entry is removed while mu_ is still held, so the name can
    // be started again later.
    tasks_.erase(key);
    return false;
  }
  return true;
}

}  // namespace ost::tasks
