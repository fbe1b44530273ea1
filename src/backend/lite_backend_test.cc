// The lite backend's own wiring, in process.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/request_loop.h"
#include "base/applog.h"
#include "foundation/paths.h"
#include "platform/native_env.h"
#include "testing/sandbox.h"
#include "xrayconv/xrayconv.h"

namespace ost::backend {
namespace {

constexpr const char* kXray = R"({"outbounds": [
  {"tag": "ok", "protocol": "trojan",
   "settings": {"servers": [{"address": "a.example.com", "port": 443, "password": "p"}]},
   "streamSettings": {"security": "tls"}},
  {"tag": "gone", "protocol": "mtproto", "settings": {}}]})";

size_t countContaining(std::string_view text) {
  size_t n = 0;
  for (const auto& e : logger::AppLogs().Entries()) {
    if (e.Type == "warn" && e.Payload.find(text) != std::string::npos) ++n;
  }
  return n;
}

// What the converter skips or changes reaches the application log while the
// service lives, and stops going there once it is gone.
TEST(LiteBackendTest, ConversionDiagnosticsGoToTheApplicationLog) {
  testing::Sandbox sb;
  platform::NativeEnv env;
  auto dirs = foundation::InitDirs(env, {"--native-lite"});
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Text();
  CountingSink sink;
  Context root;
  const std::string_view reason = "the MTProto protocol has no mihomo equivalent";
  const size_t before = countContaining(reason);
  {
    auto svc = LiteBackend::Open(env, dirs->layout, sink, root);
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    ASSERT_TRUE(xrayconv::ToMihomoYAML(kXray).has_value());
    EXPECT_EQ(countContaining(reason), before + 1);
  }
  ASSERT_TRUE(xrayconv::ToMihomoYAML(kXray).has_value());
  EXPECT_EQ(countContaining(reason), before + 1);
}

}  // namespace
}  // namespace ost::backend
