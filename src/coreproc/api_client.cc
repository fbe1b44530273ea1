/*
 * Client of the core's HTTP API. Each call builds its URL from the base held under a shared lock
 * and goes through Send, which attaches the bearer secret only for the base's host and port. Send
 * then uses one of two HTTP clients: one with the configured timeout, or the delay-test client
 * built with a timeout of 0. getJSON serves JSON reads and request serves calls that only check
 * the status; the body cap depends on the path.
 */
#include "coreproc/api_client.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/url.h"
#include "runtime/ports.h"

namespace ost::coreproc {
namespace {

// Answers other than the two lists are small; a core that sends more is broken.
constexpr int64_t kMaxSmallBody = int64_t{1} << 20;

// Both clients skip any proxy, follow no redirect, connect within 5 s and keep TCP alive every 15
// s; only the overall timeout differs.
net::ClientOptions clientOptions(std::string name, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.Name = std::move(name);
  o.NoProxy = true;
  o.Redirects = net::RedirectPolicy::kNone;
  o.ConnectTimeout = std::chrono::seconds(5);
  o.TCPKeepAlive = std::chrono::seconds(15);
  o.Timeout = timeout;
  return o;
}

// Text of the core for a message: at most kMaxAPIErrorBody bytes, trimmed,
// valid UTF-8.
std::string outsideText(std::string_view body) {
  // Cuts at a UTF-8 boundary first so no character is split, then trims spaces, then sanitises any
  // bytes still invalid.
  return utf8::Sanitize(TrimSpace(utf8::TruncateAtBoundary(body, kMaxAPIErrorBody)));
}

Result<json::Json> decode(std::string_view body) {
  // The depth bound makes deeply nested JSON from the core a parse error.
  return json::Parse(body, json::ParseOptions{.maxDepth = kMaxAPIJSONDepth});
}

// A JSON number as a saturated int64; nullopt for anything else.
std::optional<int64_t> saturatedInt(const json::Json& v) {
  // An unsigned value above INT64_MAX clamps to INT64_MAX. A float beyond ±9.2e18, just inside
  // ±2^63, clamps too, since casting an out-of-range double is undefined. NaN gives nullopt, and
  // other floats truncate toward zero, so 12.9 → 12.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string normalizeAPIBaseURL(std::string_view controller) {
  std::string text = runtime::NormalizeControllerHostPort(controller);
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "http://" + text;
  auto u = net::ParseURL(text);
  if (!u || u->Host.empty()) return std::string(kDefaultAPIBase);
  std::string host = u->Host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  // The IPv6 wildcard is matched with its brackets, in the form ParseURL returns the host.
  if (host == "[::]" || host == "[0:0:0:0:0:0:0:0]") host = "[::1]";
  std::string out = u->Scheme + "://" + host;
  if (!u->Port.empty()) out += ":" + u->Port;
  return out;
}

// opts_ is declared before both clients, so it is already filled when requestTimeout is read for
// localAPIClient_.
APIClient::APIClient(Options opts)
    : opts_(std::move(opts)),
      localAPIClient_(clientOptions("core-api", opts_.requestTimeout)),
      speedTestClient_(clientOptions("core-api-delay", std::chrono::milliseconds(0))),
      apiBase_(kDefaultAPIBase) {}

void APIClient::UpdateAPIBaseURL(std::string_view controller) {
  // The text is normalised before the lock is taken, so the exclusive section is only the swap.
  std::string base = normalizeAPIBaseURL(controller);
  std::unique_lock lock(mu_);
  apiBase_ = std::move(base);
}

std::string APIClient::APIBase() const {
  std::shared_lock lock(mu_);
  // An empty base falls back to the default, so APIURL always gets a base.
  return apiBase_.empty() ? std::string(kDefaultAPIBase) : apiBase_;
}

std::string APIClient::APIURL(std::string_view path) const {
  std::string url = APIBase();
  // E.g. APIURL("configs") gives base + "/configs"; a path starting with "/" is appended as is.
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

void APIClient::ResetAPIConnections() const {
  localAPIClient_.CloseIdleConnections();
  speedTestClient_.CloseIdleConnections();
  if (opts_.onReset) opts_.onReset();
}

Result<net::Response> APIClient::Send(const Context& ctx, net::Request req, bool speedTest) const {
  bool hasAuth = false;
  // The header name is compared ignoring case. A header the caller set is kept and never replaced.
  for (const auto& [name, value] : req.Header)
    hasAuth = hasAuth || EqualFoldASCII(name, "Authorization");
  if (!hasAuth) {
    // The secret goes only to the base's host and port, so a request Send carries elsewhere gets
    // none. If either URL fails to parse, no header is added.
    auto target = net::ParseURL(req.URL);
    auto base = net::ParseURL(APIBase());
    if (target && base && EqualFoldASCII(target->HostPort(), base->HostPort())) {
      // The secret is fetched for each request, so a change takes effect on the next call without
      // rebuilding the client.
      const std::string secret = opts_.secret ? opts_.secret() : std::string();
      if (!secret.empty()) req.Header.emplace_back("Authorization", "Bearer " + secret);
    }
  }
  return (speedTest ? speedTestClient_ : localAPIClient_).Do(ctx, std::move(req));
}

Result<json::Json> APIClient::getJSON(const Context& ctx, std::string_view path) const {
  net::Request req{.Method = "GET", .URL = APIURL(path)};
  // Only the two list endpoints get the 64 MiB cap; every other path is held to 1 MiB.
  req.MaxBodyBytes =
      path == "/proxies" || path == "/connections" ? kMaxAPIBodyBytes : kMaxSmallBody;
  auto resp = Send(ctx, std::move(req));
  if (!resp) return resp.error();
  // The error carries the path and status but not the body.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Errorf("%s failed: HTTP %d", path, resp->StatusCode);
  }
  return decode(resp->Body);
}

Status APIClient::request(const Context& ctx, std::string_view method, std::string_view path,
                          const std::string* jsonBody,
                          std::initializer_list<int> okStatuses) const {
  net::Request req{.Method = std::string(method), .URL = APIURL(path)};
  req.MaxBodyBytes = kMaxSmallBody;
  if (jsonBody != nullptr) {
    req.Body = *jsonBody;
    req.Header.emplace_back("Content-Type", "application/json");
  }
  auto resp = Send(ctx, std::move(req));
  if (!resp) return resp.error();
  // The call succeeds only if the status is in okStatuses. The failure message names method, path
  // and status.
  for (int ok : okStatuses) {
    if (resp->StatusCode == ok) return {};
  }
  return Errorf("не удалось вызвать API ядра: %s %s -> HTTP %d", method, path, resp->StatusCode);
}

Status APIClient::PingAPIWithContext(const Context& ctx) const {
  // Alive means any 2xx answer whose body also parses as JSON.
  auto j = getJSON(ctx, "/configs");
  if (!j) return j.error();
  return {};
}

Result<InitialData> APIClient::GetInitialDataWithContext(const Context& ctx) const {
  // Both requests must succeed, /configs first. Afterwards a missing or non-string "mode" leaves
  // mode empty, and groups takes "proxies" whatever its JSON type.
  auto configs = getJSON(ctx, "/configs");
  if (!configs) return configs.error();
  auto proxies = getJSON(ctx, "/proxies");
  if (!proxies) return proxies.error();
  InitialData data;
  if (configs->is_object()) {
    if (auto it = configs->find("mode"); it != configs->end() && it->is_string()) {
      data.mode = utf8::Sanitize(it->get<std::string>());
    }
  }
  if (proxies->is_object()) {
    if (auto it = proxies->find("proxies"); it != proxies->end()) data.groups = std::move(*it);
  }
  return data;
}

Status APIClient::SelectProxyWithContext(const Context& ctx, std::string_view group,
                                         std::string_view proxy) const {
  // The proxy name is escaped by the JSON encoder and the group by path escaping, so names with
  // "/" or quotes stay one segment or value.
  const std::string body = json::Dump(json::Json{{"name", std::string(proxy)}});
  return request(ctx, "PUT", "/proxies/" + net::PathEscape(group), &body, {200, 204});
}

Result<int64_t> APIClient::GetProxyDelay(const Context& ctx, std::string_view proxy,
                                         std::string_view testURL, int timeoutMs) const {
  // An empty URL or a timeout below 1 ms falls back to the defaults.
  if (testURL.empty()) testURL = kDefaultDelayTestURL;
  if (timeoutMs < 1) timeoutMs = kDefaultDelayTimeoutMs;
  const std::string path = "/proxies/" + net::PathEscape(proxy) +
                           "/delay?timeout=" + std::to_string(timeoutMs) +
                           "&url=" + net::QueryEscape(testURL);
  net::Request req{.Method = "GET", .URL = APIURL(path)};
  req.MaxBodyBytes = kMaxSmallBody;
  auto resp = Send(ctx, std::move(req), /*speedTest=*/true);
  if (!resp) return resp.error();
  // Only 200 counts here. The message quotes the core's bounded body, or the status line when the
  // body is empty after trimming.
  if (resp->StatusCode != 200) {
    std::string text = outsideText(resp->Body);
    if (text.empty()) text = utf8::Sanitize(resp->Status);
    return Errorf("mihomo delay failed: HTTP %d: %s", resp->StatusCode, text);
  }
  auto j = decode(resp->Body);
  if (!j) return j.error();
  std::optional<int64_t> delay;
  if (j->is_object()) {
    if (auto it = j->find("delay"); it != j->end()) delay = saturatedInt(*it);
  }
  // A missing, non-numeric, zero or negative delay is rejected alike.
  if (!delay || *delay <= 0) return Error("invalid delay format");
  return *delay;
}

Result<std::string> APIClient::GetConnectionsRaw(const Context& ctx) const {
  net::Request req{.Method = "GET", .URL = APIURL("/connections")};
  req.MaxBodyBytes = kMaxAPIBodyBytes;
  auto resp = Send(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    return Errorf("%s failed: HTTP %d", "/connections", resp->StatusCode);
  }
  // The body is returned unparsed; only the status is checked.
  return std::move(resp->Body);
}

Status APIClient::CloseAllConnections() const {
  // It uses a default Context instead of a caller's, so no caller can cancel it; any 200 or 204 is
  // success.
  return request(Context(), "DELETE", "/connections", nullptr, {200, 204});
}

Status APIClient::ReloadConfig() const {
  // mihomo refuses an empty body ("Body invalid"); an empty path and payload
  // make it read the file it was started with.
  static const std::string kBody = R"({"path":"","payload":""})";
  return request(Context(), "PUT", "/configs?force=true", &kBody, {200, 204});
}

}  // namespace ost::coreproc
