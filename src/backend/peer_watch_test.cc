#include "backend/peer_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/eventually.h"

namespace ost::backend {
namespace {

using namespace std::chrono_literals;

// A connection that only answers PeerGone, counting the questions.
class GoneFlagConnection final : public platform::Connection {
 public:
  std::atomic<bool> gone{false};
  std::atomic<int> asked{0};

  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(const char*, size_t) override { return {}; }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  Result<std::string> PeerUser() override { return std::string("1000"); }
  bool PeerGone() override {
    ++asked;
    return gone.load();
  }
  void Close() override {}
};

TEST(PeerWatchTest, CancelsOnlyTheRunningRequestWhenThePeerLeaves) {
  GoneFlagConnection conn;
  PeerWatch watch(conn, 5ms);

  // Between requests the connection is not asked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conn.asked.load(), 0);

  // A request that ends while the peer is there keeps its context.
  Context first = Context::WithCancel(Context());
  watch.Begin(first);
  ASSERT_TRUE(testing::Eventually([&] { return conn.asked.load() > 0; }));
  watch.End();
  conn.gone = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first.Done());

  // The next request is cancelled once the peer is gone.
  Context second = Context::WithCancel(Context());
  watch.Begin(second);
  EXPECT_TRUE(testing::Eventually([&] { return second.Done(); }));
  watch.End();
}

TEST(PeerWatchTest, EndsWhileARequestRuns) {
  // Destroying the watch in the middle of a request joins its thread.
  GoneFlagConnection conn;
  Context ctx = Context::WithCancel(Context());
  {
    PeerWatch watch(conn, std::chrono::hours(1));
    watch.Begin(ctx);
  }
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace ost::backend
