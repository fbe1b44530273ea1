// Internal: the idle connection caches of a Client, shared by client.cc and
// the runner in transfer.cc.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "net/curl_global.h"
#include "net/http.h"

namespace ost::net {

// Connection caches kept idle per client. Each holds what one finished request
// left open, so a few cover the concurrent callers of a client.
inline constexpr size_t kMaxIdleCaches = 4;

// The idle connection caches of a client: curl multi handles that are not in
// use. A request borrows one (or a new one) and gives it back afterwards, so
// the connection its transfer left open serves the client's next request. A
// cache is used by one thread at a time, which is what curl requires.
struct Client::Pool {
  explicit Pool(ClientOptions o) : opts(std::move(o)) {}
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  // An idle cache or a new one (null when curl cannot make one), and the
  // generation it belongs to.
  std::pair<CURLM*, uint64_t> Take() {
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return {m, generation};
      }
      gen = generation;
    }
    internal::GlobalInit();
    return {curl_multi_init(), gen};
  }

  // Keeps `m` for later unless the connections were dropped since it was
  // taken or enough caches wait already.
  void Give(CURLM* m, uint64_t gen) {
    if (m == nullptr) return;
    {
      std::lock_guard lock(mu);
      if (gen == generation && idle.size() < kMaxIdleCaches) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  void DropIdle() {
    std::vector<CURLM*> old;
    {
      std::lock_guard lock(mu);
      ++generation;
      old.swap(idle);
    }
    for (CURLM* m : old) curl_multi_cleanup(m);
  }

  const ClientOptions opts;
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu
  uint64_t generation = 0;   // guarded by mu
};

}  // namespace ost::net
