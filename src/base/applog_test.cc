/*
 * Tests ring eviction, level mapping, the formatted helpers and the dispatcher's store-then-filter
 * behaviour. A recording sink captures the events. The tests write to the shared process log, so
 * they check the newest entries and relative sizes rather than absolute contents.
 */
#include "base/applog.h"

#include <gtest/gtest.h>

#include <regex>

namespace ost::logger {
namespace {

// Records each Emit call's event name and arguments, in call order.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& a) override {
    names.emplace_back(name);
    args.push_back(a);
  }
  std::vector<std::string> names;
  std::vector<std::vector<json::Json>> args;
};

TEST(AppLogTest, RingDropsOldestWhenFull) {
  RingBuffer rb(kAppLogCapacity);
  // 501 entries go into a buffer of capacity 500, so exactly one entry is evicted.
  for (int i = 1; i <= 501; ++i) rb.Add(LogEntry{"info", "app", std::to_string(i), "00:00:00"});
  auto entries = rb.Entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().Payload, "2") << "the 501st entry pushes out the first";
  EXPECT_EQ(entries.back().Payload, "501");
}

TEST(AppLogTest, Levels) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Matching ignores case and surrounding spaces. Empty and unknown names both map to "info".
  const Case cases[] = {{"Fatal", "error"}, {" WARNING ", "warn"}, {"trace", "debug"},
                        {"panic", "error"}, {"", "info"},          {"verbose", "info"}};
  for (const auto& tc : cases) EXPECT_EQ(NormalizeLevel(tc.in), tc.want) << tc.in;
  EXPECT_TRUE(ShouldShow("warning", "error"));
  EXPECT_FALSE(ShouldShow("warning", "info"));
  // An empty configured level ranks as "info" (1), so info entries pass.
  EXPECT_TRUE(ShouldShow("", "info"));
}

TEST(AppLogTest, FormattedHelpersWriteAppEntries) {
  // The expected payload shows %q writing its string argument in double quotes.
  Warnf("узел %q недоступен: %d", "DE 1", 3);
  auto entries = AppLogs().Entries();
  ASSERT_FALSE(entries.empty());
  const LogEntry& e = entries.back();
  EXPECT_EQ(e.Type, "warn");
  EXPECT_EQ(e.Source, "app");
  EXPECT_EQ(e.Payload, "узел \"DE 1\" недоступен: 3");
  EXPECT_TRUE(std::regex_match(e.Time, std::regex(R"(\d\d:\d\d:\d\d)"))) << e.Time;
}

TEST(AppLogTest, DispatcherStoresAlwaysAndEmitsByLevel) {
  RecordingSink sink;
  LogDispatcher d(&sink, [] { return std::string("warning"); });
  // Earlier tests have already written to the shared log. The size is capped at 500, hence the min
  // below.
  const size_t before = AppLogs().Size();
  // An info entry under a "warning" setting is stored but not emitted.
  d.AddApp(LogEntry{"info", "core", "quiet", ""});
  // "Fatal" becomes "error", the source "core" is replaced by "app", and the supplied time is
  // kept.
  d.AddApp(LogEntry{"Fatal", "core", "loud", "01:02:03"});
  auto entries = AppLogs().Entries();
  ASSERT_EQ(AppLogs().Size(), std::min(before + 2, kAppLogCapacity));
  EXPECT_EQ(entries[entries.size() - 2].Payload, "quiet") << "stored though not shown";
  EXPECT_EQ(entries.back().Type, "error");
  EXPECT_EQ(entries.back().Source, "app");
  ASSERT_EQ(sink.names, std::vector<std::string>{"log-message"});
  EXPECT_EQ(sink.args[0][0],
            (json::Json{
                {"type", "error"}, {"source", "app"}, {"payload", "loud"}, {"time", "01:02:03"}}));
}

}  // namespace
}  // namespace ost::logger
