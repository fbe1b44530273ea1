/*
 * Counts the calls that reach three fake operations. Once MarkNative is set, reads and enables
 * fail with the ownership error and disable succeeds, all without calling through.
 */
#include "appcore/system_proxy_runtime.h"

#include <gtest/gtest.h>

#include "appcore/errors.h"

namespace ost::appcore {
namespace {

TEST(SystemProxyRuntimeTest, NativeModeNeitherReadsNorChanges) {
  int reads = 0, enables = 0, disables = 0;
  SystemProxyRuntime rt(
      [&]() -> Result<wininteg::SystemProxyState> {
        ++reads;
        return wininteg::SystemProxyState{true, "127.0.0.1:7890"};
      },
      [&](std::string_view, int, std::string_view) -> Status {
        ++enables;
        return {};
      },
      [&]() -> Status {
        ++disables;
        return {};
      });
  ASSERT_TRUE(rt.Get().has_value());
  ASSERT_TRUE(rt.Enable("127.0.0.1", 7890, wininteg::kDefaultProxyBypass).has_value());
  ASSERT_TRUE(rt.Disable().has_value());
  // Before marking, each operation passes straight through exactly once.
  EXPECT_EQ(reads + enables + disables, 3);

  rt.MarkNative();
  auto got = rt.Get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrNativeProxyOwnershipUnavailable));
  // This text is the error code the backend process test sees for connect and servers.ping.
  EXPECT_EQ(got.error().Text(), "system_proxy_ownership_not_ready");
  auto on = rt.Enable("127.0.0.1", 7890, wininteg::kDefaultProxyBypass);
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().Is(kErrNativeProxyOwnershipUnavailable));
  EXPECT_TRUE(rt.Disable().has_value());
  EXPECT_EQ(reads + enables + disables, 3) << "nothing reached Windows";
}

}  // namespace
}  // namespace ost::appcore
