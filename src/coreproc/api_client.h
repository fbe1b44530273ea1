// The client of the core's REST API: the current base URL, the secret attached
// to every request to that host, never any proxy and never a redirect, and the
// few calls the engine needs (liveness, configuration and proxy state, proxy
// selection, delay test, connection list and reset, live reload).
//
// Every answer is bounded: bodies of /proxies and /connections at most
// kMaxAPIBodyBytes, JSON nested at most kMaxAPIJSONDepth, error texts of the
// core cut to a few KiB and repaired to valid UTF-8. Numbers are read without
// exceptions and saturate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "net/http.h"

namespace ost::coreproc {

inline constexpr std::string_view kDefaultAPIBase = "http://127.0.0.1:9090";
// The connectivity check a delay test asks the core for when none is given.
inline constexpr std::string_view kDefaultDelayTestURL = "http://www.gstatic.com/generate_204";
inline constexpr int kDefaultDelayTimeoutMs = 7000;
inline constexpr int64_t kMaxAPIBodyBytes = int64_t{64} << 20;
inline constexpr int kMaxAPIJSONDepth = 64;
// The part of an error body of the core that is quoted in a message.
inline constexpr size_t kMaxAPIErrorBody = 4096;

// A controller address as the base URL: normalised as the port choice does,
// "http://" put in front unless a scheme is there, without path, query or a
// trailing "/"; anything that does not parse gives kDefaultAPIBase. A wildcard
// host (0.0.0.0, ::) is dialled as loopback (127.0.0.1, [::1]): the core
// listens on every address then, and Windows refuses a connection to the
// wildcard itself.
std::string normalizeAPIBaseURL(std::string_view controller);

// What the controller reads from a freshly started core.
struct InitialData {
  std::string mode;   // "mode" of /configs
  json::Json groups;  // "proxies" of /proxies: name -> the core's state of it
};

class APIClient {
 public:
  struct Options {
    // The API secret, read at the time of each request; empty: none is sent.
    std::function<std::string()> secret;
    // Called by ResetAPIConnections after the client's own idle connections are
    // closed (the traffic stream hands its client's reset here).
    std::function<void()> onReset;
    // The limit of every call but the delay test.
    std::chrono::milliseconds requestTimeout{2000};
  };

  explicit APIClient(Options opts);

  // Sets the base URL from a controller address (normalizeAPIBaseURL).
  void UpdateAPIBaseURL(std::string_view controller);
  std::string APIBase() const;
  // The base URL followed by `path` ("/" put in between when missing).
  std::string APIURL(std::string_view path) const;
  // Closes the idle connections of both clients and calls Options::onReset.
  void ResetAPIConnections() const;

  // GET /configs; any 2xx is alive.
  Status PingAPIWithContext(const Context& ctx) const;
  // GET /configs then GET /proxies.
  Result<InitialData> GetInitialDataWithContext(const Context& ctx) const;
  Result<InitialData> GetInitialData() const { return GetInitialDataWithContext(Context()); }
  // PUT /proxies/<group> {"name": proxy}; 200 or 204.
  Status SelectProxyWithContext(const Context& ctx, std::string_view group,
                                std::string_view proxy) const;
  // GET /proxies/<proxy>/delay?timeout=<ms>&url=<testURL>; the delay in ms.
  // Bounded by `ctx` only. Errors: the transport's, "invalid delay format",
  // "mihomo delay failed: HTTP %d: %s".
  Result<int64_t> GetProxyDelay(const Context& ctx, std::string_view proxy,
                                std::string_view testURL, int timeoutMs) const;
  // GET /connections; the body as it came.
  Result<std::string> GetConnectionsRaw(const Context& ctx = Context()) const;
  // DELETE /connections; 200 or 204.
  Status CloseAllConnections() const;
  // PUT /configs?force=true with {"path":"","payload":""}: the core reads its
  // configuration file again. 200 or 204.
  Status ReloadConfig() const;

  // Sends `req` through the authorising layer: `Authorization: Bearer
  // <secret>` is added when the request has none and its host and port equal
  // (ignoring case) those of the base URL. `speedTest` selects the client
  // without an overall limit.
  Result<net::Response> Send(const Context& ctx, net::Request req, bool speedTest = false) const;

 private:
  Result<json::Json> getJSON(const Context& ctx, std::string_view path) const;
  Status request(const Context& ctx, std::string_view method, std::string_view path,
                 const std::string* jsonBody, std::initializer_list<int> okStatuses) const;

  Options opts_;
  net::Client localAPIClient_;
  net::Client speedTestClient_;
  mutable std::shared_mutex mu_;
  std::string apiBase_;
};

}  // namespace ost::coreproc
