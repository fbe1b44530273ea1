// Test helper: waiting for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ost::testing {

// Asks `pred` every `step` until it holds or `limit` has passed; its last
// answer. The limit only bounds a failing test: a passing one ends at once.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace ost::testing
