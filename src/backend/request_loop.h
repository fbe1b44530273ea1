// The front door's request loop: one request at a time, each answered with one
// response and followed by one "snapshot-invalidated" event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "backend/service.h"
#include "base/context.h"
#include "base/event_sink.h"
#include "ipc/frame.h"
#include "platform/env.h"

namespace ost::backend {

// Counts events; the controller's own events only advance the counter, which
// the loop's "snapshot-invalidated" events share.
class CountingSink final : public EventSink {
 public:
  void Emit(std::string_view, const std::vector<json::Json>&) override { Next(); }
  uint64_t Next() { return sequence_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t Current() const { return sequence_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> sequence_{0};
};

struct LoopOptions {
  std::chrono::milliseconds ioDeadline{std::chrono::seconds(90)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
};

// The parameters of every method; missing keys stay empty or false.
struct Params {
  std::string id, name, url, domain, path, profileId, group;
  bool convert = false;
};

// Decodes `params` text: a JSON object whose known keys have the right types.
Status DecodeParams(std::string_view text, Params& out);

// Runs one request against the service and builds its response. Sets
// `*shutdown` when the method was "shutdown".
ipc::Response Dispatch(Service& svc, const ipc::Request& req, const Context& ctx, bool* shutdown);

// The response's frame payload. A response whose encoding would exceed the
// frame limit is answered with the operation_failed error instead: a failed
// write would end the loop, and the front end would lose its backend.
std::string EncodeResponse(ipc::Response resp);

// Serves `conn` until shutdown, end of stream, a time-out or a bad frame.
void ServeConnection(platform::Connection& conn, Service& svc, CountingSink& sink,
                     const Context& root, const LoopOptions& opts);

}  // namespace ost::backend
