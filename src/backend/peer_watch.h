// Watches the front end while a request runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "platform/env.h"

namespace ost::backend {

// While a method runs nothing reads the connection; this asks the connection
// every `every` whether the front end is still there and cancels the running
// request when it is gone. One thread serves the whole connection (a thread
// per request cost more than a whole snapshot round trip); between requests it
// sleeps without polling.
class PeerWatch {
 public:
  PeerWatch(platform::Connection& conn, std::chrono::milliseconds every);
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch();

  // A request that `ctx` cancels starts; End() when it is answered.
  void Begin(const Context& ctx);
  void End();

 private:
  void run(std::stop_token stop);

  platform::Connection& conn_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Context> current_;
  uint64_t generation_ = 0;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace ost::backend
