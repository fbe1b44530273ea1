/*
 * Implements the public face of the HTTP client over libcurl. A Client holds a shared Pool built
 * from its options, so copies share options and cached connections. Do drives one Transfer to
 * completion on a MultiRunner tied to the caller's context and returns either the transfer's error
 * or its response. Response headers are looked up without regard to case. GlobalInit runs curl's
 * global setup once per process.
 */
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "net/curl_global.h"
#include "net/http.h"
#include "net/pool.h"
#include "net/transfer.h"

namespace ost::net {
namespace internal {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace internal

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only: 'A' to 'Z' become their lower-case forms by adding 32.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Header) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions opts) : pool_(std::make_shared<Pool>(std::move(opts))) {}

const ClientOptions& Client::Options() const { return pool_->opts; }

void Client::CloseIdleConnections() const { pool_->DropIdle(); }

Result<Response> Client::Do(const Context& ctx, Request req) const {
  // The runner outlives the transfer, so the connection cache goes back to
  // the pool only after the transfer has let go of it.
  MultiRunner runner(ctx, *this);
  Transfer t(*this, std::move(req));
  runner.Add(&t);
  while (!t.Finished()) runner.Run(std::chrono::steady_clock::time_point::max());
  if (!t.Result()) return t.Result().error();
  return std::move(t.Resp());
}

}  // namespace ost::net
