// The front door's request loop: one request at a time, each looked up in the
// method table, answered with one response and followed by one
// "snapshot-invalidated" event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/event_sink.h"
#include "ipc/frame.h"
#include "lite/lite_service.h"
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
// Errors carry the texts of Go's encoding/json for the same record.
Status DecodeParams(std::string_view text, Params& out);

// A result already encoded as JSON text, sent as it is.
using EncodedJson = std::shared_ptr<const std::string>;

// What a method answers: nothing, a JSON value, or JSON text already encoded.
struct Answer {
  std::optional<json::OrderedJson> value;
  EncodedJson encoded;
};
using Outcome = Result<Answer>;

// One method of the pipe: its name (matched byte for byte), the decoder of a
// non-empty `params` text, and its handler over the lite service.
struct Method {
  std::string_view name;
  Status (*decode)(std::string_view text, Params& out);
  Outcome (*handle)(lite::LiteService& svc, const Params& p, const Context& ctx);
  // The loop ends after this method's response and event ("shutdown").
  bool endsLoop = false;
};

// The method table, in the order the protocol lists the methods.
std::span<const Method> Methods();

// The row named `name`; null for any other name.
const Method* FindMethod(std::string_view name);

// The response to `req` carrying `out`: its result, or for a failure one of
// the two fixed error answers (system_proxy_ownership_not_ready when the error
// is or wraps kErrNativeProxyOwnershipUnavailable, else operation_failed).
ipc::Response MakeResponse(const ipc::Request& req, Outcome out);

// Runs one request against the service: looks the method up ("unknown_method"
// for a name not in the table), decodes a non-empty `params` with its decoder
// (a decoding error fails the request), then calls its handler. Sets
// `*shutdown` when the method ends the loop and its params decoded.
ipc::Response Dispatch(lite::LiteService& svc, const ipc::Request& req, const Context& ctx,
                       bool* shutdown);

// The response's frame payload. A response whose encoding would exceed the
// frame limit is answered with the operation_failed error instead: a failed
// write would end the loop, and the front end would lose its backend.
std::string EncodeResponse(ipc::Response resp);

// Serves `conn` until shutdown, end of stream, a time-out or a bad frame.
void ServeConnection(platform::Connection& conn, lite::LiteService& svc, CountingSink& sink,
                     const Context& root, const LoopOptions& opts);

}  // namespace ost::backend
