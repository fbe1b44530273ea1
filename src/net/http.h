// The engine's HTTP client over libcurl: requests with any method and body,
// per-client proxy (or none), redirect policy, TLS trust and time limits,
// per-request limits, a response size cap, streaming bodies that the caller
// may stop, and connections kept per client for the next request.
//
//   net::Client api(ClientOptions{.NoProxy = true, .Redirects = RedirectPolicy::kNone});
//   Result<Response> r = api.Do(ctx, Request{.Method = "PUT", .URL = url, .Body = json});
//
// Callbacks of a request run on the thread that drives it (the caller of Do or
// MultiRunner::Run). Cancelling the context ends the transfer at once (the
// connection is closed); a deadline of the context bounds it like a time
// limit. Nothing is ever logged: no verbose output, and error texts name the
// method and URL but never a header (the core API's Authorization header
// carries its secret).
//
// Transfers of many requests at once on one thread: net/transfer.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ost::net {

// Redirects followed at most under RedirectPolicy::kFollowHTTP.
inline constexpr int kMaxRedirects = 10;

// The response body passed Request::MaxBodyBytes.
inline constexpr ErrorKind kErrBodyTooLarge{"ответ сервера превышает лимит размера"};
// A time limit of the client or request ran out (connect, response header or
// whole request). The error's own text says which.
inline constexpr ErrorKind kErrTimeout{"timeout"};

// Header fields in the order they arrived (or are to be sent).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A response: status, header and (unless streamed) body.
struct Response {
  int StatusCode = 0;
  // The status line after the protocol version, "404 Not Found" (Go's Status).
  std::string Status;
  HeaderList Header;
  std::string Body;
  // The announced body size; -1 when unknown.
  int64_t ContentLength = -1;

  // The first value of the field `name` (any letter case); empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of the field `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

struct Request {
  // Upper-case token: GET, HEAD, POST, PUT, PATCH, DELETE, ...
  std::string Method = "GET";
  // An absolute http or https URL.
  std::string URL{};
  // Sent in order; a later field replaces an earlier one of the same name (any
  // letter case). Names and values must not hold CR, LF or NUL.
  HeaderList Header{};
  // POST, PUT and PATCH always send it (an empty body as "Content-Length: 0");
  // other methods only when it is not empty. No Content-Type is added.
  std::string Body{};
  // Replace the client's limits for this request; zero: no limit.
  std::optional<std::chrono::milliseconds> ConnectTimeout{};
  std::optional<std::chrono::milliseconds> Timeout{};
  // More body bytes than this (when > 0) fail the request with
  // kErrBodyTooLarge as soon as they are announced or arrive.
  int64_t MaxBodyBytes = 0;
  // Called once with the final response (status and header, no body) before
  // any of its body. An error ends the transfer and becomes its result.
  std::function<Status(const Response& head)> OnResponse{};
  // When set, receives the body piece by piece instead of Response::Body. An
  // error ends the transfer (the connection is closed) and becomes its result.
  std::function<Status(std::string_view piece)> OnBody{};
  // Called on the thread that drives the transfer about once a second while
  // it runs, also when no data moves (a watchdog for a stalled stream). An
  // error ends the transfer (the connection is closed) and becomes its result.
  std::function<Status()> OnProgress{};
};

enum class RedirectPolicy {
  // A 3xx answer is the response.
  kNone,
  // Up to kMaxRedirects redirects, to http and https URLs only; a request
  // made over https is never redirected to http.
  kFollowHTTP,
};

struct ClientOptions {
  // For logs and tests ("direct", "proxy", "core-api").
  std::string Name{};
  // Every request goes through this HTTP proxy. Empty, or an address that
  // does not parse: the proxy environment variables apply, never for loopback
  // targets (as Go's ProxyFromEnvironment).
  std::string ProxyURL{};
  // Never any proxy, whatever ProxyURL and the environment say.
  bool NoProxy = false;
  // TCP connect plus TLS handshake; zero: curl's own limit (300 s).
  std::chrono::milliseconds ConnectTimeout{0};
  // From the start of a request until its response header has arrived; zero:
  // none. Checked about once a second.
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  // Each whole request including its body; zero: none.
  std::chrono::milliseconds Timeout{0};
  // TCP keep-alive probes at this interval; zero: none.
  std::chrono::seconds TCPKeepAlive{0};
  RedirectPolicy Redirects = RedirectPolicy::kFollowHTTP;
  // Keep connections open for the client's next requests (Client::Do). Off:
  // every request opens and closes its own connection.
  bool ReuseConnections = true;
  // A PEM file of trust anchors that replaces the system's store (tests use
  // it for their own authority). Empty: the system's store.
  std::string CAFile{};
};

class MultiRunner;

// One way to reach servers: its options and its idle connections. Copies share
// the connections (a handle, like a pointer to Go's http.Client); any thread
// may use a client at any time.
class Client {
 public:
  Client();
  explicit Client(ClientOptions opts);

  const ClientOptions& Options() const;

  // Sends `req` and waits for the whole response. Fails on transport errors,
  // time limits ("<Method> "<url>": <reason>", kErrTimeout for limits), the
  // context (its own error), the size cap, or a callback's error; any status
  // is a response. A connection this client kept is reused when still open.
  Result<Response> Do(const Context& ctx, Request req) const;

  // Closes every connection this client keeps idle; connections in use close
  // when their request ends. Later requests connect anew.
  void CloseIdleConnections() const;

  struct Pool;

 private:
  friend class MultiRunner;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ost::net
