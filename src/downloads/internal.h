// Internal: process-wide state and helpers shared by the downloader's files.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace ost::downloads::internal {

std::string_view TrimSpace(std::string_view s);
std::string AsciiLower(std::string_view s);

// Checks that `url` is an absolute http or https address with a host.
Status CheckDownloadURL(std::string_view url);
// The host and port as written in `url`, lower-cased; empty when it does not parse.
std::string URLHostPort(std::string_view url);

// Holds the destination lock of one path until destroyed (or moved from).
class DestLock {
 public:
  DestLock() = default;
  explicit DestLock(std::string key) : key_(std::move(key)), held_(true) {}
  DestLock(DestLock&& o) noexcept : key_(std::move(o.key_)), held_(std::exchange(o.held_, false)) {}
  DestLock& operator=(DestLock&& o) noexcept;
  DestLock(const DestLock&) = delete;
  DestLock& operator=(const DestLock&) = delete;
  ~DestLock();

 private:
  void release();
  std::string key_;
  bool held_ = false;
};

// Takes the lock of DestLockKey(path), waiting while another download to the
// same destination runs. Fails only when `ctx` ends while waiting.
Result<DestLock> LockDest(const Context& ctx, std::string_view path);

// Takes one of the 4 process-wide GitHub transfer slots, waiting while all are
// busy; gives it back when destroyed. An empty slot (no GitHub host) is free.
class HostSlot {
 public:
  HostSlot() = default;
  ~HostSlot();
  HostSlot(HostSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  HostSlot& operator=(HostSlot&& o) noexcept {
    if (this != &o) {
      Release();
      held_ = o.held_;
      o.held_ = false;
    }
    return *this;
  }
  void Release();

  // Blocks until a slot is free or `ctx` ends (then the slot is empty).
  static HostSlot Acquire(const Context& ctx);
  // Slots in use now (for tests).
  static int InUse();

 private:
  bool held_ = false;
};

}  // namespace ost::downloads::internal
