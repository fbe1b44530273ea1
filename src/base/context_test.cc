/*
 * Tests that cancelling reaches children but not parents, that a child starts ended under an ended
 * parent, and that deadlines pass down to children. Also tests that waiting wakes on cancel and
 * that callbacks run once. Err returns a Status whose has_value() means no error, which is why
 * Done negates it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ost {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context parent = Context::WithCancel(root);
  Context child = Context::WithTimeout(parent, 1h);
  // Before the cancel, the child has no error.
  EXPECT_TRUE(child.Err().has_value());
  parent.Cancel();
  ASSERT_FALSE(child.Err().has_value());
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
  // Cancelling a derived context leaves the root untouched.
  EXPECT_TRUE(root.Err().has_value());
  Context late = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, DeadlineExceeded) {
  Context ctx = Context::WithTimeout(Context(), 20ms);
  // WaitFor returns at the 20ms deadline, well before 10s.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
  Context child = Context::WithTimeout(ctx, 1h);
  // The child copies the parent's passed deadline, so it is ended from the start.
  EXPECT_TRUE(child.Done()) << "a child never outlives its parent's deadline";
}

TEST(ContextTest, WaitWakesEarlyAndCallbacksRun) {
  Context ctx = Context::WithCancel(Context());
  std::atomic<int> calls{0};
  ctx.OnCancel([&] { ++calls; });
  // This callback is removed before the cancel, so its +100 never happens.
  const uint64_t removed = ctx.OnCancel([&] { calls += 100; });
  ctx.RemoveOnCancel(removed);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
  // A second Cancel is a no-op, so the count stays at 1.
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  ctx.OnCancel([&] { calls += 10; });
  EXPECT_EQ(calls, 11) << "registering on an ended context runs at once";
}

}  // namespace
}  // namespace ost
