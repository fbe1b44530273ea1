// The helper client over a real pipe (a Unix socket on POSIX) against a fake
// helper: the wire format, deadlines and every kind of bad answer.
#include "wininteg/helper_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_helper.h"
#include "testing/sandbox.h"

namespace ost::wininteg {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;

// Wraps the raw answer text and an optional delay into a FakeHelper reply whose third member is
// false.
FakeHelper::Reply Answer(std::string raw, std::chrono::milliseconds delay = 0ms) {
  return {std::move(raw), delay, false};
}

TEST(HelperClientTest, RequestEncoding) {
  // {"method":"ping"} is 17 bytes, plus the line feed.
  EXPECT_EQ(EncodeHelperRequest({"ping", std::nullopt}), "{\"method\":\"ping\"}\n");
  EXPECT_EQ(EncodeHelperRequest({"ping", std::nullopt}).size(), 18u);
  json::OrderedJson params{{"corePath", "C:\\a<b>&c\\mihomo.exe"}, {"args", {"-d", "x"}}};
  EXPECT_EQ(EncodeHelperRequest({"start-core", params}),
            "{\"method\":\"start-core\",\"params\":{\"corePath\":"
            "\"C:\\\\a\\u003cb\\u003e\\u0026c\\\\mihomo.exe\",\"args\":[\"-d\",\"x\"]}}\n");
  EXPECT_EQ(EncodeHelperRequest({"x", json::OrderedJson("a\u2028b")}),
            "{\"method\":\"x\",\"params\":\"a\\u2028b\"}\n");
}

TEST(HelperClientTest, MethodTimeouts) {
  EXPECT_EQ(getMethodTimeout("ping"), 200ms);
  EXPECT_EQ(getMethodTimeout("start-core"), 3000ms);
  EXPECT_EQ(getMethodTimeout("stop-core"), 3000ms);
  EXPECT_EQ(getMethodTimeout("core-status"), 500ms);
  EXPECT_EQ(getMethodTimeout("anything"), 10000ms);
}

TEST(HelperClientTest, MethodsAgainstTheFakeHelper) {
  testing::Sandbox sb;
  // Core-status gets two values in one answer; every other method gets a plain ok.
  FakeHelper helper(platform::Default(), [](const std::string& req) {
    if (req.find("core-status") != std::string::npos) {
      // Two values in one answer: only the first counts.
      return Answer(R"({"ok":true,"data":{"running":true,"pid":4242}} {"ok":false})");
    }
    return Answer("{\"ok\":true}\n");
  });
  HelperClient c(platform::Default(), helper.PipeName());
  ASSERT_TRUE(c.Ping().has_value());
  StartCoreParams p{"C:\\core\\mihomo.exe",
                    "C:\\core",
                    "C:\\run\\config.yaml",
                    {"-d", "C:\\core", "-f", "C:\\run\\config.yaml"}};
  ASSERT_TRUE(c.StartCore(p).has_value());
  // Passes only because the second value, {"ok":false}, is never read.
  auto status = c.CoreStatus();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->pid, 4242);
  ASSERT_TRUE(c.StopCore().has_value());
  const auto reqs = helper.Requests();
  // One request per call, each on its own connection; the texts are compared without the trailing
  // line feed.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], R"({"method":"ping"})");
  EXPECT_EQ(reqs[1], R"({"method":"start-core","params":{"corePath":"C:\\core\\mihomo.exe",)"
                     R"("binDir":"C:\\core","runtimeConfig":"C:\\run\\config.yaml",)"
                     R"("args":["-d","C:\\core","-f","C:\\run\\config.yaml"]}})");
  EXPECT_EQ(reqs[2], R"({"method":"core-status"})");
  EXPECT_EQ(reqs[3], R"({"method":"stop-core"})");
}

TEST(HelperClientTest, BadAnswers) {
  testing::Sandbox sb;
  struct Case {
    const char* name;
    FakeHelper::Reply reply;
    std::string want;  // the error text
  };
  // About 70 KiB, which is over the 64 KiB read limit, so the read is refused before the value
  // ends.
  const std::string big = R"({"ok":false,"error":")" + std::string(70 * 1024, 'x') + "\"}";
  // "nothing" closes with no bytes, giving EOF; "cut short" closes inside an object, giving
  // unexpected EOF. In "error text repaired", the invalid byte comes out as U+FFFD and the decoded
  // control character is dropped.
  const Case cases[] = {
      {"ok false", Answer(R"({"ok":false,"error":"core is busy"})"),
       "helper stop-core error: core is busy"},
      {"malformed JSON", Answer("{\"ok\":tru}\n"),
       "helper stop-core failed: decode response failed: "},
      {"not an object", Answer("\"ok\"\n"),
       "helper stop-core failed: decode response failed: json: cannot unmarshal string into Go "
       "value of type HelperResponse"},
      {"ok of the wrong kind", Answer(R"({"ok":"yes"})"),
       "helper stop-core failed: decode response failed: json: cannot unmarshal string into Go "
       "struct field HelperResponse.ok of type bool"},
      {"cut short", Answer(R"({"ok":true,"data":{)"),
       "helper stop-core failed: decode response failed: unexpected EOF"},
      {"nothing", {"", 0ms, true}, "helper stop-core failed: decode response failed: EOF"},
      {"oversized", Answer(big),
       "helper stop-core failed: decode response failed: helper response larger than 65536 bytes"},
      {"error text repaired", Answer("{\"ok\":false,\"error\":\"bad \xff\\u0007byte\"}"),
       "helper stop-core error: bad \uFFFDbyte"},
  };
  for (const auto& tc : cases) {
    // A fresh fake per case, so each case sees exactly one stop-core request.
    FakeHelper helper(platform::Default(), [&](const std::string&) { return tc.reply; });
    HelperClient c(platform::Default(), helper.PipeName());
    auto st = c.StopCore();
    ASSERT_FALSE(st.has_value()) << tc.name;
    // Only a prefix is compared, because for malformed JSON the parser's own message follows.
    EXPECT_EQ(st.error().Text().substr(0, tc.want.size()), tc.want) << tc.name;
  }
}

TEST(HelperClientTest, LongErrorTextsAreBounded) {
  testing::Sandbox sb;
  // 5000 bytes is far past kMaxHelperErrorBytes.
  const std::string text(5000, 'e');
  FakeHelper helper(platform::Default(), [&](const std::string&) {
    return Answer(R"({"ok":false,"error":")" + text + "\"}");
  });
  HelperClient c(platform::Default(), helper.PipeName());
  auto st = c.Ping();
  ASSERT_FALSE(st.has_value());
  // The 64 extra bytes leave room for the "helper ping error: " prefix and the ellipsis.
  EXPECT_LE(st.error().Text().size(), kMaxHelperErrorBytes + 64);
}

TEST(HelperClientTest, CoreStatusDecodeFailures) {
  testing::Sandbox sb;
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  };
  // These texts are compared whole, and each starts with CoreStatus's own prefix.
  const Case cases[] = {
      {"no data", R"({"ok":true})",
       "helper core-status decode failed: unexpected end of JSON input"},
      {"pid not a number", R"({"ok":true,"data":{"pid":"12"}})",
       "helper core-status decode failed: json: cannot unmarshal string into Go struct field "
       "CoreStatusData.pid of type int"},
      {"data not an object", R"({"ok":true,"data":[1]})",
       "helper core-status decode failed: json: cannot unmarshal array into Go value of type "
       "CoreStatusData"},
  };
  for (const auto& tc : cases) {
    FakeHelper helper(platform::Default(), [&](const std::string&) { return Answer(tc.answer); });
    HelperClient c(platform::Default(), helper.PipeName());
    auto st = c.CoreStatus();
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
  }
}

TEST(HelperClientTest, DeadlinesAndMissingPipe) {
  testing::Sandbox sb;
  {
    // 300 ms is past ping's deadline (200 ms) and within core-status's (500 ms).
    FakeHelper slow(platform::Default(), [](const std::string&) {
      return Answer(R"({"ok":true,"data":{"running":false}})", 300ms);
    });
    HelperClient c(platform::Default(), slow.PipeName());
    // The 300 ms delay outlasts ping's 200 ms deadline, so the read fails first.
    auto st = c.Ping();
    ASSERT_FALSE(st.has_value()) << "the helper would have answered at 300 ms";
    EXPECT_EQ(st.error().Text().rfind("helper ping failed: decode response failed: ", 0), 0u)
        << st.error().Text();
    // The same slow helper answers within core-status's 500 ms, and "running" false decodes.
    auto status = c.CoreStatus();
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_FALSE(status->running);
  }
#ifdef _WIN32
  const std::string missing = R"(\\.\pipe\Ostrelune.Helper.NoSuchPipe)";
#else
  // A path in the sandbox where nothing listens.
  const std::string missing = platform::JoinPath(sb.Root(), "no-helper");
#endif
  HelperClient c(platform::Default(), missing);
  // The dial fails, so the error comes from the connect step and not from decoding.
  auto st = c.Ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("helper ping failed: connect to helper pipe failed: ", 0), 0u)
      << st.error().Text();
}

}  // namespace
}  // namespace ost::wininteg
