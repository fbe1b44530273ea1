/*
 * Serves one connection a request at a time. Each frame is read and validated, then matched to a
 * method table row; its params are decoded and its handler runs under a per-request timeout, which
 * a PeerWatch also cancels when the front end leaves. Failures reach the pipe only as one of two
 * fixed answers; their reasons go to the log and an optional diagnostics stream.
 */
#include "backend/request_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "appcore/errors.h"
#include "backend/peer_watch.h"
#include "base/applog.h"
#include "base/format.h"

namespace ost::backend {
namespace {

constexpr std::string_view kCodeOwnership = "system_proxy_ownership_not_ready";
constexpr std::string_view kMessageOwnership =
    "Connect is disabled: safe preservation and restoration of Windows proxy settings is not "
    "implemented.";
constexpr std::string_view kCodeFailed = "operation_failed";
constexpr std::string_view kMessageFailed =
    "Operation failed; check the profile, core assets and connection.";

inline constexpr ErrorKind kErrUnknownMethod{"unknown_method"};

}  // namespace

Status DecodeParams(std::string_view text, Params& out) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  // A literal null params counts as no params, leaving every field at its default.
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type main.requestParams",
                  std::string(doc->type_name()));
  }
  struct Field {
    const char* key;
    std::string* dst;
  };
  const Field fields[] = {{"id", &out.id},      {"name", &out.name},
                          {"url", &out.url},    {"domain", &out.domain},
                          {"path", &out.path},  {"profileId", &out.profileId},
                          {"group", &out.group}};
  for (const auto& f : fields) {
    auto it = doc->find(f.key);
    // Absent or null keys keep the field's current value; unknown keys are never looked at, so
    // extra ones pass.
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Errorf(
          "json: cannot unmarshal %s into Go struct field requestParams.%s of type string",
          std::string(it->type_name()), f.key);
    }
    *f.dst = it->get<std::string>();
  }
  if (auto it = doc->find("convert"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Errorf(
          "json: cannot unmarshal %s into Go struct field requestParams.convert of type bool",
          std::string(it->type_name()));
    }
    out.convert = it->get<bool>();
  }
  return {};
}

ipc::Response MakeResponse(const ipc::Request& req, Outcome out) {
  ipc::Response resp;
  resp.id = req.id;
  if (out) {
    resp.result = std::move(out->value);
    resp.encodedResult = std::move(out->encoded);
  } else if (out.error().Is(appcore::kErrNativeProxyOwnershipUnavailable)) {
    resp.error = ipc::ErrorRecord{std::string(kCodeOwnership), std::string(kMessageOwnership)};
  } else {
    resp.error = ipc::ErrorRecord{std::string(kCodeFailed), std::string(kMessageFailed)};
  }
  return resp;
}

const Method* FindMethod(std::string_view name) {
  for (const Method& m : Methods()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Outcome CallMethod(const Method& m, lite::LiteService& svc, const Params& p, const Context& ctx) {
  try {
    // Exceptions never leave here: bad_alloc and any other throw become failed outcomes, so one
    // request fails and the loop goes on.
    return m.handle(svc, p, ctx);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Errorf("internal error: %s", e.what());
  } catch (...) {
    return Error("internal error");
  }
}

ipc::Response Dispatch(lite::LiteService& svc, const ipc::Request& req, const Context& ctx,
                       bool* shutdown, std::string* reason) {
  // Captures the internal error text for logging before MakeResponse replaces it with a fixed
  // answer.
  auto answer = [&](Outcome out) {
    if (!out && reason != nullptr) *reason = out.error().Text();
    return MakeResponse(req, std::move(out));
  };
  const Method* m = FindMethod(req.method);
  if (m == nullptr) return answer(Error(kErrUnknownMethod));
  Params p;
  if (!req.params.empty()) {
    if (auto st = m->decode(req.params, p); !st) return answer(st.error());
  }
  // Set only after params decoded, so a shutdown with bad params answers an error and keeps
  // serving; empty params skip decoding and set it.
  if (m->endsLoop) *shutdown = true;
  return answer(CallMethod(*m, svc, p, ctx));
}

std::string EncodeResponse(ipc::Response resp) {
  if (resp.encodedResult && !resp.error) {
    // The envelope without the result, then the result's text spliced in.
    const EncodedJson text = std::move(resp.encodedResult);
    resp.result.reset();
    std::string payload = json::Dump(ipc::ToJson(resp));
    constexpr std::string_view kKey = R"(,"result":)";
    // The spliced payload drops one brace and adds key, text and brace, so its length is exactly
    // this sum; for id "c" the envelope {"version":1,"id":"c"} is 22 bytes, leaving kMaxFrame
    // minus 32 for the text.
    if (payload.size() + kKey.size() + text->size() <= ipc::kMaxFrame) {
      payload.pop_back();  // the closing brace
      payload.reserve(payload.size() + kKey.size() + text->size() + 1);
      payload += kKey;
      payload += *text;
      payload += '}';
      return payload;
    }
  } else {
    std::string payload = json::Dump(ipc::ToJson(resp));
    if (payload.size() <= ipc::kMaxFrame) return payload;
  }
  // Reached when either encoding is over the limit; the response keeps its id but swaps its body
  // for the operation_failed answer.
  resp.result.reset();
  resp.encodedResult.reset();
  resp.error = ipc::ErrorRecord{std::string(kCodeFailed), std::string(kMessageFailed)};
  return json::Dump(ipc::ToJson(resp));
}

void ServeConnection(platform::Connection& conn, lite::LiteService& svc, CountingSink& sink,
                     const Context& root, const LoopOptions& opts) {
  // One watch for the whole connection; its thread is joined when this function returns by any
  // path.
  PeerWatch peerWatch(conn, opts.peerCheckInterval);
  for (;;) {
    conn.SetDeadline(std::chrono::steady_clock::now() + opts.ioDeadline);
    ipc::Request req;
    if (auto st = ipc::ReadFrame(conn, req); !st) return;
    if (auto st = ipc::Validate(req); !st) return;
    bool shutdown = false;
    ipc::Response resp;
    std::string reason;
    {
      // End comes before Cancel, so the watch drops this context before it is cancelled and no
      // probe can act on a finished request.
      Context ctx = Context::WithTimeout(root, opts.requestTimeout);
      peerWatch.Begin(ctx);
      resp = Dispatch(svc, req, ctx, &shutdown, &reason);
      peerWatch.End();
      ctx.Cancel();
    }
    if (resp.error) {
      const std::string line = Sprintf("request %q (%s) failed: %s", req.method, req.id, reason);
      logger::Errorf("%s", line);
      if (opts.diagnostics != nullptr) *opts.diagnostics << line << std::endl;
    }
    if (auto st = ipc::WritePayload(conn, EncodeResponse(std::move(resp))); !st) return;
    // An event follows every response, failed or not; its number comes from the sink that the
    // controller's own events also advance, so numbers seen on the pipe can jump.
    ipc::Event ev{.version = 1, .sequence = sink.Next(), .event = "snapshot-invalidated"};
    if (auto st = ipc::WriteFrame(conn, ipc::ToJson(ev)); !st) return;
    // Shutdown ends the loop only after its response and event are written.
    if (shutdown) return;
  }
}

}  // namespace ost::backend
