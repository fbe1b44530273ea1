/*
 * Tests group-state reading and the monitor against a fake core started for each test with
 * kGroups. They cover the type filter and name order, change-only emission at a 50 ms poll,
 * silence while the core is reported down and after Stop, re-emission on restart, and SyncOnce
 * emitting unconditionally but staying silent on failure.
 */
#include "monitor/proxy_state.h"

#include <gtest/gtest.h>

#include <atomic>

#include "monitor/test_support.h"

namespace ost::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCore;
using testsupport::RecordingSink;

// Of the four groups, the relay group Chain is filtered out. That leaves three states: Auto, Proxy
// and Spread.
constexpr const char* kGroups =
    "proxies:\n"
    "  - {name: n1, type: ss}\n"
    "  - {name: n2, type: vless}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [n1, n2]}\n"
    "  - {name: Auto, type: url-test, proxies: [n2, n1]}\n"
    "  - {name: Chain, type: relay, proxies: [n1, n2]}\n"
    "  - {name: Spread, type: load-balance, proxies: [n1]}\n";

// Each sync event's first argument is the JSON array of group states.
std::vector<json::Json> syncs(const RecordingSink& sink) {
  std::vector<json::Json> out;
  for (const auto& e : sink.Named("proxy-state-sync")) out.push_back(e.args.at(0));
  return out;
}

class ProxyStateTest : public ::testing::Test {
 protected:
  void SetUp() override { core_.Start(kGroups); }
  FakeCore core_;
  RecordingSink sink_;
  // This flag stands in for the core runner's running flag. Tests flip it to simulate a stopped
  // core.
  std::atomic<bool> running_ = true;
};

TEST_F(ProxyStateTest, GroupStatesOfTheCore) {
  auto states = getProxyGroupStates(core_.API());
  ASSERT_TRUE(states) << states.error().Text();
  json::Json got = json::Json::array();
  for (const auto& s : *states) got.push_back(s);
  // The expected list is in name order, with each group's "now" at its first listed member.
  EXPECT_EQ(got, json::Json::parse(R"([
    {"name":"Auto","type":"URLTest","now":"n2"},
    {"name":"Proxy","type":"Selector","now":"n1"},
    {"name":"Spread","type":"LoadBalance","now":"n1"}])"));
}

TEST_F(ProxyStateTest, ReportsChangesOnlyAndFallsSilentWhenStopped) {
  ProxyStateMonitor m(
      core_.API(), [this] { return running_.load(); }, &sink_,
      ProxyStateMonitor::Options{.pollInterval = 50ms});
  m.Start(Context());
  m.Start(Context());  // already running: nothing changes
  ASSERT_TRUE(sink_.WaitCount("proxy-state-sync", 1));
  std::this_thread::sleep_for(300ms);  // several polls of the same states
  // Only one emission after about six polls of unchanged states shows that repeats are suppressed.
  ASSERT_EQ(syncs(sink_).size(), 1u);

  ASSERT_TRUE(core_.API().SelectProxyWithContext(Context(), "Proxy", "n2"));
  ASSERT_TRUE(sink_.WaitCount("proxy-state-sync", 2));
  auto second = syncs(sink_)[1];
  bool found = false;
  for (const auto& g : second) {
    if (g["name"] == "Proxy") {
      EXPECT_EQ(g["now"], "n2");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // While the core is not running the poller reports nothing.
  running_ = false;
  // The selection changes while the core reports as stopped. When running_ returns to true, the
  // next poll sees n1 against the last emitted n2 and produces the third sync.
  ASSERT_TRUE(core_.API().SelectProxyWithContext(Context(), "Proxy", "n1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(syncs(sink_).size(), 2u);
  running_ = true;
  ASSERT_TRUE(sink_.WaitCount("proxy-state-sync", 3));

  m.Stop();
  EXPECT_FALSE(m.Running());
  const size_t atStop = syncs(sink_).size();
  ASSERT_TRUE(core_.API().SelectProxyWithContext(Context(), "Proxy", "n2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(syncs(sink_).size(), atStop) << "a stopped monitor emitted";

  // A restart reports the current states again.
  m.Start(Context());
  // A restarted poller begins with no `last`, so its first successful poll emits.
  ASSERT_TRUE(sink_.WaitCount("proxy-state-sync", atStop + 1));
}

TEST_F(ProxyStateTest, SyncOnceEmitsAtOnceOnlyWhileTheCoreRuns) {
  ProxyStateMonitor m(
      core_.API(), [this] { return running_.load(); }, &sink_);
  running_ = false;
  m.SyncOnce();
  EXPECT_TRUE(syncs(sink_).empty());
  running_ = true;
  m.SyncOnce();
  // The second call emits even though the states are unchanged.
  m.SyncOnce();  // regardless of what was emitted before
  EXPECT_EQ(syncs(sink_).size(), 2u);
  EXPECT_EQ(syncs(sink_)[0].size(), 3u);

  // The client points at a free local port where no core was started, so the read fails and
  // SyncOnce emits nothing.
  coreproc::APIClient gone{coreproc::APIClient::Options{}};
  gone.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(testing::FreeLocalPort()));
  ProxyStateMonitor broken(
      gone, [] { return true; }, &sink_);
  broken.SyncOnce();
  EXPECT_EQ(syncs(sink_).size(), 2u);
}

}  // namespace
}  // namespace ost::monitor
