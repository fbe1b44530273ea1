/*
 * Exercises SingleFlight with real threads. Callers of one key share a single run, including its
 * result or its exception. A later call, or a call after Forget, runs anew, and distinct keys
 * never wait on each other. The tests synchronise by polling Callers through eventually, so a
 * function body stays open until the expected callers have joined.
 */
#include "base/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ost {
namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds; the limit only keeps a broken test from hanging.
template <class Pred>
bool eventually(Pred pred) {
  // Sixty seconds only bounds a hang; a passing test returns as soon as pred holds, checking once
  // per millisecond.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  constexpr int kCallers = 6;
  SingleFlight<Status> sf;
  std::atomic<int> runs = 0;
  std::vector<Status> results(kCallers);
  std::vector<char> shared(kCallers);
  auto fn = [&]() -> Status {
    ++runs;
    // Hold the call open until every caller has joined it.
    EXPECT_TRUE(eventually([&] { return sf.Callers("helper-ready") == kCallers; }));
    return Error("helper not answering");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      bool s = false;
      // Only the first thread into Do runs fn; the other five wait. Since fn returns only once
      // Callers reports six, every caller sees shared set, the runner included.
      results[i] = sf.Do("helper-ready", fn, &s);
      shared[i] = s;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(results[i].error().Text(), "helper not answering") << i;
    EXPECT_TRUE(shared[i]) << i;
  }
  // The finished call has been erased from calls_, so Callers falls back to 0.
  EXPECT_EQ(sf.Callers("helper-ready"), 0);
}

TEST(SingleFlight, LaterCallRunsAnew) {
  SingleFlight<int> sf;
  int runs = 0;
  bool shared = true;
  EXPECT_EQ(sf.Do(
                "k", [&] { return ++runs; }, &shared),
            1);
  // The variable started as true, so this shows Do writing false for a call with a single caller.
  EXPECT_FALSE(shared);
  EXPECT_EQ(sf.Do("k", [&] { return ++runs; }), 2);
}

TEST(SingleFlight, DifferentKeysDoNotWaitForEachOther) {
  SingleFlight<std::string> sf;
  std::atomic<bool> bDone = false;
  std::string a;
  std::thread ta([&] {
    a = sf.Do("a", [&] {
      // "a" finishes only after "b" has run, which it could not if "b" waited for it.
      EXPECT_TRUE(eventually([&] { return bDone.load(); }));
      return std::string("A");
    });
  });
  // Waiting until thread a's call is registered makes sure "b" starts while "a" is in flight.
  ASSERT_TRUE(eventually([&] { return sf.Callers("a") == 1; }));
  EXPECT_EQ(sf.Do("b", [] { return std::string("B"); }), "B");
  bDone = true;
  ta.join();
  EXPECT_EQ(a, "A");
}

TEST(SingleFlight, ExceptionReachesEveryCaller) {
  SingleFlight<int> sf;
  std::atomic<int> caught = 0;
  auto fn = [&]() -> int {
    // Both callers must be attached before fn throws; otherwise the second would start a run of
    // its own, in which Callers never reaches 2.
    EXPECT_TRUE(eventually([&] { return sf.Callers("k") == 2; }));
    throw std::runtime_error("boom");
  };
  auto call = [&] {
    try {
      sf.Do("k", fn);
    } catch (const std::runtime_error&) {
      ++caught;
    }
  };
  std::thread t1(call), t2(call);
  t1.join();
  t2.join();
  EXPECT_EQ(caught.load(), 2);
  EXPECT_EQ(sf.Do("k", [] { return 7; }), 7) << "a failed call leaves nothing behind";
}

TEST(SingleFlight, ForgetStartsAFreshCall) {
  SingleFlight<int> sf;
  std::atomic<bool> release = false;
  int first = 0;
  std::thread t([&] {
    first = sf.Do("k", [&] {
      EXPECT_TRUE(eventually([&] { return release.load(); }));
      return 1;
    });
  });
  ASSERT_TRUE(eventually([&] { return sf.Callers("k") == 1; }));
  // Forget drops the entry while thread t's call still runs; t keeps its own Call through the
  // shared_ptr and still returns 1.
  sf.Forget("k");
  EXPECT_EQ(sf.Do("k", [] { return 2; }), 2) << "does not wait for the forgotten call";
  release = true;
  t.join();
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace ost
