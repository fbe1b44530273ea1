/*
 * A background thread waits until Begin installs a context, then polls PeerGone every interval and
 * cancels that context once the peer leaves. Begin and End bump the generation, so a wait that
 * spans either one restarts.
 */
#include "backend/peer_watch.h"

namespace ost::backend {

PeerWatch::PeerWatch(platform::Connection& conn, std::chrono::milliseconds every)
    : conn_(conn), every_(every), thread_([this](std::stop_token stop) { run(stop); }) {}

PeerWatch::~PeerWatch() {
  thread_.request_stop();
  thread_.join();
}

void PeerWatch::Begin(const Context& ctx) {
  std::lock_guard lock(mu_);
  current_ = ctx;
  ++generation_;
  cv_.notify_all();
}

void PeerWatch::End() {
  std::lock_guard lock(mu_);
  current_.reset();
  ++generation_;
  cv_.notify_all();
}

void PeerWatch::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!current_) {
      cv_.wait(lock, stop, [this] { return current_.has_value(); });
      continue;
    }
    const uint64_t watched = generation_;
    // True means Begin or End ran during the wait; looping again keeps a probe from cancelling a
    // request other than the one watched.
    if (cv_.wait_for(lock, stop, every_, [&] { return generation_ != watched; })) continue;
    if (stop.stop_requested() || !current_) continue;
    // PeerGone never blocks and reads nothing, and the serving thread does not
    // touch the connection while a request runs.
    if (conn_.PeerGone()) {
      current_->Cancel();
      current_.reset();
    }
  }
}

}  // namespace ost::backend
