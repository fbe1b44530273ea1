/*
 * Exercises the delay manager in two layers: the pure helpers (topology building, target
 * normalization, error classification, automatic options) on hand-made JSON, and whole batches run
 * against a fake core. A batch test starts FakeCore with scripted per-node delays and builds a
 * manager on its API client, with FakeHost in the controller's place and RecordingSink catching
 * events. It then calls TestAllProxiesWithOptions, which returns only when the batch is over. It
 * then checks the recorded events, the host's counters and the core's request log. The fixture's
 * host, sink and core are shared by the cases of one test, so the loops clear the sink or request
 * log before each case.
 */
#include "monitor/delay_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/applog.h"
#include "monitor/test_support.h"

namespace ost::monitor {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testsupport::Event;
using testsupport::FakeCore;
using testsupport::RecordingSink;

// The controller's side as the delay tests see it.
class FakeHost final : public DelayHost {
 public:
  // Counts every lending. With coreError set it returns that error, so no give-back operation
  // exists and `released` must stay unchanged; otherwise the returned operation counts give-backs,
  // letting tests check that each lent core comes back exactly once.
  Result<std::function<void()>> EnsureDelayCore(const Context&) override {
    ++ensured;
    if (!coreError.empty()) return Error(coreError);
    return std::function<void()>([this] { ++released; });
  }
  bool IsAppUpdateDownloading() override { return downloading; }
  // Keeps every call in order under `mu`, because a batch may run on another thread while the test
  // reads the sequence under the same lock.
  void SetAutoDelayRunning(bool running) override {
    std::lock_guard lock(mu);
    autoRunning.push_back(running);
  }
  std::string TestURL() override { return url; }

  // Atomic, since the batch in SecondBatchIsRefusedWhileOneRuns calls the host from a second
  // thread.
  std::atomic<int> ensured = 0, released = 0;
  std::atomic<bool> downloading = false;
  std::string coreError;
  std::string url;
  std::mutex mu;
  std::vector<bool> autoRunning;
};

// name -> the payload of its leaf event; fails on a second leaf event.
std::map<std::string, json::Json> leafResults(const RecordingSink& sink) {
  std::map<std::string, json::Json> out;
  // Only "leaf" events are gathered; "group-derived" ones are skipped, and the expectation catches
  // a node reported twice, as a retry could cause.
  for (const auto& e : sink.Named("proxy-delay-update")) {
    const json::Json& p = e.args.at(0);
    if (p["source"] != "leaf") continue;
    const std::string name = p["name"];
    EXPECT_FALSE(out.contains(name)) << name << " reported twice";
    out[name] = p;
  }
  return out;
}

std::vector<std::string> finishMessages(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.Named("proxy-test-finished")) out.push_back(e.args.at(0));
  return out;
}

// Manual options with a 300 ms client margin and 60 s deadline; the default concurrency of 10
// equals the manager-wide slot count.
DelayTestOptions manual(milliseconds probe, int concurrency = 10) {
  DelayTestOptions o;
  o.Source = "manual";
  o.ProbeTimeout = probe;
  o.ProbeExtra = 300ms;
  o.TotalTimeout = 60s;
  o.Concurrency = concurrency;
  return o;
}

// ---- topology ----

json::Json groupsJSON() {
  // Omits "now" when null, so such a group has no current choice and resolution falls back to its
  // first member with a leaf (see E).
  auto group = [](const char* type, const char* now, std::vector<std::string> all) {
    json::Json g{{"type", type}, {"all", all}};
    if (now != nullptr) g["now"] = now;
    return g;
  };
  json::Json j;
  // The fixture mixes plain nodes, built-ins, a group named like DIRECT but differing in case, a
  // lower-cased group type (Dangling), a Relay that is not a group type, a cycle, and a non-object
  // entry.
  j["n1"] = {{"type", "Vless"}};
  j["n2"] = {{"type", "Shadowsocks"}};
  j["DIRECT"] = {{"type", "Direct"}};
  j["REJECT-DROP"] = {{"type", "RejectDrop"}};
  j["A"] = group("Selector", "B", {"B", "n2"});
  j["B"] = group("Selector", "C", {"C"});
  j["C"] = group("URLTest", "n1", {"n1", "n2"});
  j["Cyc1"] = group("Selector", "Cyc2", {"Cyc2"});
  j["Cyc2"] = group("Fallback", "Cyc1", {"Cyc1"});
  j["Direct"] = group("Selector", "DIRECT", {"DIRECT", "n1"});
  j["E"] = group("LoadBalance", nullptr, {"Cyc1", "n2"});
  j["Dangling"] = group("selector", "gone", {"gone"});
  j["R"] = group("Relay", nullptr, {"n1", "n2"});
  j["junk"] = 5;
  j["GLOBAL"] = group("Selector", "DIRECT", {"DIRECT", "A"});
  return j;
}

TEST(DelayTopology, SelectedLeaves) {
  auto topo = buildDelayTopology(groupsJSON());
  ASSERT_TRUE(topo) << topo.error().Text();
  EXPECT_FALSE(topo->Nodes.contains("junk"));
  EXPECT_TRUE(topo->Nodes.at("Dangling").IsGroup);  // the type is read without case
  EXPECT_FALSE(topo->Nodes.at("R").IsGroup);
  struct Case {
    const char* group;
    const char* leaf;  // "" when the group has none
  } cases[] = {
      {"A", "n1"},           // a chain of choices ends at its leaf
      {"B", "n1"},           //
      {"Cyc1", ""},          // a cycle yields nothing
      {"Direct", "DIRECT"},  // a built-in is a leaf, though never probed
      {"E", "n2"},           // without a choice, the first member with a leaf
      {"Dangling", "gone"},  // a name the core does not list is taken as it is
      {"GLOBAL", "DIRECT"},
  };
  for (const auto& tc : cases) {
    auto it = topo->SelectedLeafByGroup.find(tc.group);
    const std::string got = it == topo->SelectedLeafByGroup.end() ? "" : it->second;
    EXPECT_EQ(got, tc.leaf) << tc.group;
  }
  // The groups follow the order of the Nodes map: A, B, C all end at n1 through B and C.
  EXPECT_EQ(topo->GroupsBySelectedLeaf.at("n1"), (std::vector<std::string>{"A", "B", "C"}));
  // An array is not an object, so building fails.
  EXPECT_FALSE(buildDelayTopology(json::Json::array()));
  EXPECT_EQ(buildDelayTopology("x").error().Text(), "invalid groups data");
}

TEST(DelayTopology, Targets) {
  auto topo = buildDelayTopology(groupsJSON());
  ASSERT_TRUE(topo);
  // R is a leaf because Relay is not a group type; DIRECT and REJECT-DROP are built-ins, and
  // "gone" is not a listed node. Upper-case "R" sorts before "n1".
  EXPECT_EQ(allLeafNodes(*topo), (std::vector<std::string>{"R", "n1", "n2"}));
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"group replaced by its leaf, once", {"A", "n1", "C"}, {"n1"}},
      {"built-ins skipped", {"DIRECT", "reject-drop", "PASS", "dns", "", "n2"}, {"n2"}},
      {"group routed to a built-in skipped", {"Direct", "GLOBAL"}, {}},
      {"group without a leaf skipped", {"Cyc1"}, {}},
      {"unknown names kept", {"somewhere", "n2", "somewhere"}, {"somewhere", "n2"}},
  };
  // E.g. {"A", "n1", "C"}: A resolves to n1, then n1 and C (also n1) are duplicates, leaving
  // {"n1"}.
  for (const auto& tc : cases) EXPECT_EQ(normalizeTargets(*topo, tc.in), tc.want) << tc.name;
}

TEST(DelayTopology, HostileNestingIsBounded) {
  // A chain of 100,000 groups, each choosing the next: no stack is used up and
  // the groups far from the end get no leaf.
  json::Json deep;
  // Far beyond kMaxGroupDepth (64): only the last 64 or so groups reach the leaf.
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) {
    const std::string next = i + 1 < kDepth ? "g" + std::to_string(i + 1) : "leaf";
    deep["g" + std::to_string(i)] = {{"type", "Selector"}, {"now", next}, {"all", {next}}};
  }
  deep["leaf"] = {{"type", "Vless"}};
  auto topo = buildDelayTopology(deep);
  ASSERT_TRUE(topo);
  EXPECT_FALSE(topo->SelectedLeafByGroup.contains("g0"));
  EXPECT_EQ(topo->SelectedLeafByGroup.at("g" + std::to_string(kDepth - 1)), "leaf");

  // 600 groups without a choice, each listing every group and then a node:
  // resolving each anew would take 600 × 360,000 steps.
  json::Json wide;
  std::vector<std::string> all;
  for (int i = 0; i < 600; ++i) all.push_back("w" + std::to_string(i));
  all.push_back("leaf");
  for (int i = 0; i < 600; ++i)
    wide["w" + std::to_string(i)] = {{"type", "Fallback"}, {"all", all}};
  wide["leaf"] = {{"type", "Vless"}};
  topo = buildDelayTopology(wide);
  ASSERT_TRUE(topo);
  // Every w-group is a group, so the one leaf is all that remains.
  EXPECT_EQ(allLeafNodes(*topo), std::vector<std::string>{"leaf"});
}

TEST(DelayClassification, ByErrorText) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"context deadline exceeded", "timeout"},
      {"context canceled", "timeout"},
      {"mihomo delay failed: HTTP 504: Timeout", "timeout"},
      {"mihomo delay failed: HTTP 504: ", "timeout"},
      {"GET \"http://127.0.0.1:9090/x\": operation TIMEOUT after 2000 ms", "timeout"},
      {"remote error: tls: bad certificate", "connect-error"},
      {"EOF during HANDSHAKE", "connect-error"},
      {"dial tcp: connect error", "connect-error"},
      {"Connection refused", "connect-error"},
      {"read: connection reset by peer", "connect-error"},
      {"mihomo delay failed: HTTP 503: An error occurred in the delay test", "test-error"},
      {"invalid delay format", "test-error"},
  };
  // Matching ignores case: "TIMEOUT", "HANDSHAKE" and "Connection refused" all match. The HTTP 503
  // text holds no keyword and ends as test-error.
  for (const auto& tc : cases) {
    Error e(tc.text);
    EXPECT_EQ(classifyDelayError(&e), tc.want) << tc.text;
  }
  EXPECT_EQ(classifyDelayError(nullptr), "success");
}

TEST(DelayOptions, Automatic) {
  auto normal = autoDelayOptions("scheduled", false);
  EXPECT_EQ(normal.Source, "scheduled");
  EXPECT_TRUE(normal.SilentUI);
  EXPECT_FALSE(normal.RetryFailed);
  // Set although the manager itself never reads it.
  EXPECT_TRUE(normal.StopSilentCore);
  EXPECT_EQ(normal.TotalTimeout, 60s);
  EXPECT_EQ(normal.ProbeTimeout, 8s);
  EXPECT_EQ(normal.ProbeExtra, 800ms);
  EXPECT_EQ(normal.Concurrency, 6);
  auto busy = autoDelayOptions("startup", true);
  EXPECT_EQ(busy.TotalTimeout, 90s);
  EXPECT_EQ(busy.ProbeTimeout, 12s);
  EXPECT_EQ(busy.ProbeExtra, 1200ms);
  EXPECT_EQ(busy.Concurrency, 2);
}

// ---- batches against the fake core ----

// `n` nodes p0..p<n-1>, a chain of groups choosing p20 (p0 for fewer than 22
// nodes) and a group choosing DIRECT.
std::string nodesYAML(int n, const std::vector<std::string>& more = {}) {
  // Extra names from `more` are appended after p0..p<n-1> as vless nodes.
  std::string y = "proxies:\n";
  for (int i = 0; i < n; ++i) y += "  - {name: p" + std::to_string(i) + ", type: ss}\n";
  for (const auto& name : more) y += "  - {name: " + name + ", type: vless}\n";
  // With more than 21 nodes the groups point at p20/p21, otherwise at p0/p1, so small setups still
  // have valid members.
  const std::string a = n > 21 ? "p20" : "p0", b = n > 21 ? "p21" : "p1";
  y += "proxy-groups:\n"
       "  - {name: Proxy, type: select, proxies: [" +
       a + ", " + b +
       "]}\n"
       "  - {name: Auto, type: url-test, proxies: [Proxy, " +
       b +
       "]}\n"
       "  - {name: Chain, type: select, proxies: [Auto]}\n"
       "  - {name: Home, type: select, proxies: [DIRECT, " +
       b + "]}\n";
  return y;
}

class DelayBatchTest : public ::testing::Test {
 protected:
  FakeCore core_;
  FakeHost host_;
  RecordingSink sink_;
};

TEST_F(DelayBatchTest, TwoHundredScriptedNodes) {
  // The hanging nodes sort last, so they are probed last: the fake core keeps
  // serving a request the client gave up on, and counts it as in flight.
  const std::vector<std::string> hangs = {"zh0", "zh1", "zh2"};
  json::Json delays = json::Json::object();
  // 197 nodes: p0–p9 answer with the core's time-out, p10–p14 with an error, p15–p196 succeed with
  // 10 + i % 60 ms; with the three hanging ones that makes 200 probes.
  for (int i = 0; i < 10; ++i) delays["p" + std::to_string(i)] = "timeout";
  for (int i = 10; i < 15; ++i) delays["p" + std::to_string(i)] = "error";
  for (int i = 15; i < 197; ++i) delays["p" + std::to_string(i)] = 10 + i % 60;
  for (const auto& h : hangs) delays[h] = "hang";
  core_.Start(nodesYAML(197, hangs), {{"delays", delays}});
  // Surrounding spaces must be trimmed before use (see the query check below).
  host_.url = "  http://check.example/204 ";
  DelayTestManager m(core_.API(), host_, &sink_);

  // A wide margin beyond the core's own time-out: the client always hears the
  // core's 504 (a busy machine must not turn it into a client-side time-out,
  // which would also leave the core counting the abandoned probe in flight).
  auto opts = manual(1000ms);
  opts.ProbeExtra = 4s;
  const auto started = std::chrono::steady_clock::now();
  m.TestAllProxiesWithOptions(Context(), {}, opts);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 60s) << "the batch outlived its deadline";

  EXPECT_EQ(m.State(), "idle");
  EXPECT_EQ(host_.ensured.load(), 1);
  EXPECT_EQ(host_.released.load(), 1);
  {
    std::lock_guard lock(host_.mu);
    EXPECT_TRUE(host_.autoRunning.empty());  // a manual batch is not automatic
  }
  EXPECT_EQ(finishMessages(sink_), std::vector<std::string>{"Тест задержки завершён"});
  // One start event per probe, and no retry pass since RetryFailed is false.
  EXPECT_EQ(sink_.Named("proxy-test-start").size(), 200u);

  auto results = leafResults(sink_);
  ASSERT_EQ(results.size(), 200u);
  for (const auto& h : hangs) {
    EXPECT_EQ(results[h]["status"], "timeout") << h;
    // A hanging node never answers, so the client's own deadline ends the probe and its error text
    // is kept as the message.
    EXPECT_EQ(results[h]["message"], "context deadline exceeded") << h;
  }
  for (int i = 0; i < 197; ++i) {
    const std::string name = "p" + std::to_string(i);
    const json::Json& r = results[name];
    if (i < 10) {
      EXPECT_EQ(r["status"], "timeout") << name;
      EXPECT_EQ(r["delay"], 0) << name;
      // The message is the error text, including the core's JSON body.
      EXPECT_EQ(r["message"], R"(mihomo delay failed: HTTP 504: {"message":"Timeout"})") << name;
    } else if (i < 15) {
      EXPECT_EQ(r["status"], "test-error") << name;
      EXPECT_EQ(
          r["message"],
          R"(mihomo delay failed: HTTP 503: {"message":"An error occurred in the delay test"})");
    } else {
      EXPECT_EQ(r["status"], "success") << name;
      EXPECT_EQ(r["delay"], 10 + i % 60) << name;
      EXPECT_EQ(r["message"], "") << name;
    }
  }

  // The groups routing through p20 follow its event, in order; a group on
  // DIRECT gets none.
  const auto events = sink_.Named("proxy-delay-update");
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].args[0]["name"] != "p20") continue;
    // Makes sure three events follow p20's leaf event before indexing them.
    ASSERT_LT(i + 3, events.size() + 0);
    std::vector<std::string> derived;
    for (size_t k = i + 1; k < i + 4; ++k) {
      EXPECT_EQ(events[k].args[0]["source"], "group-derived");
      EXPECT_EQ(events[k].args[0]["from"], "p20");
      // p20 succeeded with 10 + 20 % 60 = 30 ms, and each group inherits that delay.
      EXPECT_EQ(events[k].args[0]["delay"], 10 + 20 % 60);
      derived.push_back(events[k].args[0]["name"]);
    }
    // Alphabetical, matching the order of the topology's Nodes map.
    EXPECT_EQ(derived, (std::vector<std::string>{"Auto", "Chain", "Proxy"}));
  }
  size_t derivedCount = 0;
  for (const auto& e : events) derivedCount += e.args[0]["source"] == "group-derived" ? 1 : 0;
  // Only p20's three groups get derived events; Home routes to DIRECT, which is never probed.
  EXPECT_EQ(derivedCount, 3u);

  // Every probe asked the core with the trimmed test URL, never more than
  // ten at a time.
  int peak = 0, probes = 0;
  for (const auto& req : core_.Home().Requests()) {
    if (!req.path.ends_with("/delay")) continue;
    ++probes;
    peak = std::max(peak, req.inFlight);
    // The query carries the probe time-out in ms and the percent-encoded, trimmed URL.
    EXPECT_EQ(req.query, "timeout=1000&url=http%3A%2F%2Fcheck.example%2F204");
  }
  EXPECT_EQ(probes, 200);
  EXPECT_LE(peak, 10);
  // At least two concurrent probes shows the workers overlap; at most ten is the shared gate.
  EXPECT_GE(peak, 2);
}

TEST_F(DelayBatchTest, RetryReportsTheSecondResultOnce) {
  // p0 answers after 1.5 s, beyond the first probe's 1 s, so it fails first and succeeds on retry;
  // p1 fails both times.
  core_.Start(nodesYAML(3), {{"delays", {{"p0", 1500}, {"p1", "error"}, {"p2", 40}}}});
  DelayTestManager m(core_.API(), host_, &sink_);
  auto opts = manual(1000ms);
  opts.RetryFailed = true;
  m.TestAllProxiesWithOptions(Context(), {"p0", "p1", "p2"}, opts);
  auto results = leafResults(sink_);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results["p0"]["status"], "success");  // 1.5 s fits the retry's 7 s
  EXPECT_EQ(results["p0"]["delay"], 1500);
  EXPECT_EQ(results["p1"]["status"], "test-error");
  EXPECT_EQ(results["p2"]["delay"], 40);
  // The retries ask the core with 7 s, one after another, after the batch.
  std::vector<std::string> queries;
  for (const auto& req : core_.Home().Requests()) {
    // The first 13 characters of the query keep just its timeout field, enough to tell the retries
    // from the batch's probes.
    if (req.path.ends_with("/delay")) queries.push_back(req.path + "?" + req.query.substr(0, 13));
  }
  // Three batch probes plus one retry each for p0 and p1.
  ASSERT_EQ(queries.size(), 5u);
  // The retry uses the 7 s default rather than the batch's 1000 ms.
  EXPECT_EQ(queries[3].substr(queries[3].size() - 13), "timeout=7000&");
  EXPECT_EQ(queries[4].substr(queries[4].size() - 13), "timeout=7000&");
}

TEST_F(DelayBatchTest, TimeoutsAreClampedAndDefaulted) {
  core_.Start(nodesYAML(2));
  DelayTestManager m(core_.API(), host_, &sink_);
  struct Case {
    const char* name;
    milliseconds probe;
    const char* query;
  } cases[] = {
      {"not positive: 7 s", 0ms, "timeout=7000"},
      {"above what the core takes", 40000ms, "timeout=32767"},
  };
  for (const auto& tc : cases) {
    sink_.Clear();
    core_.Home().ClearRequests();
    m.TestAllProxiesWithOptions(Context(), {"p1"}, manual(tc.probe));
    auto results = leafResults(sink_);
    EXPECT_EQ(results["p1"]["status"], "success") << tc.name;
    auto reqs = core_.Home().Requests();
    ASSERT_EQ(reqs.size(), 3u) << tc.name;  // /configs, /proxies, the probe
    // 0 ms falls back to 7000, and 40000 is clamped to the core's limit of 32767.
    EXPECT_TRUE(reqs[2].query.starts_with(tc.query)) << tc.name << " " << reqs[2].query;
  }
}

TEST_F(DelayBatchTest, SecondBatchIsRefusedWhileOneRuns) {
  // p0 hangs, keeping the first batch running for its 1.5 s probe.
  core_.Start(nodesYAML(3), {{"delays", {{"p0", "hang"}}}});
  DelayTestManager m(core_.API(), host_, &sink_);
  std::jthread first([&] { m.TestAllProxiesWithOptions(Context(), {"p0", "p1"}, manual(1500ms)); });
  // Waiting for the first start event guarantees the batch has claimed the running state.
  ASSERT_TRUE(sink_.WaitCount("proxy-test-start", 1));
  EXPECT_EQ(m.State(), "running");

  // Refused without a core being lent: the non-silent call emits DELAY_TEST_BUSY, the silent one
  // emits nothing, so `ensured` stays 1.
  m.TestAllProxiesWithOptions(Context(), {"p2"}, manual(1000ms));
  auto silent = manual(1000ms);
  silent.SilentUI = true;
  m.TestAllProxiesWithOptions(Context(), {"p2"}, silent);
  EXPECT_EQ(finishMessages(sink_), std::vector<std::string>{"DELAY_TEST_BUSY"});
  EXPECT_EQ(host_.ensured.load(), 1);

  first.join();
  EXPECT_EQ(finishMessages(sink_),
            (std::vector<std::string>{"DELAY_TEST_BUSY", "Тест задержки завершён"}));
  auto results = leafResults(sink_);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results["p0"]["status"], "timeout");
  EXPECT_EQ(results["p1"]["status"], "success");
  // p2 belonged only to the refused batches and is never probed.
  EXPECT_FALSE(results.contains("p2"));
  EXPECT_EQ(m.State(), "idle");
}

TEST_F(DelayBatchTest, MassTimeoutsDuringADownload) {
  json::Json delays = json::Json::object();
  // 8 of the 10 nodes time out, enough to count as mass time-outs.
  for (int i = 0; i < 8; ++i) delays["p" + std::to_string(i)] = "timeout";
  core_.Start(nodesYAML(10), {{"delays", delays}});
  struct Case {
    const char* name;
    const char* source;
    bool downloading;
    size_t reported;
  } cases[] = {
      {"automatic batch during a download is discarded", "scheduled", true, 0},
      {"manual batch is reported", "manual", true, 10},
      {"automatic batch without a download is reported", "startup", false, 10},
  };
  // The automatic sources call SetAutoDelayRunning(true) then (false); the manual one never does,
  // giving the four-entry sequence checked at the end.
  for (const auto& tc : cases) {
    sink_.Clear();
    host_.downloading = tc.downloading;
    const size_t logBefore = logger::AppLogs().Entries().size();
    DelayTestManager m(core_.API(), host_, &sink_);
    auto opts = manual(1500ms);
    opts.Source = tc.source;
    m.TestAllProxiesWithOptions(Context(), {}, opts);
    EXPECT_EQ(leafResults(sink_).size(), tc.reported) << tc.name;
    EXPECT_EQ(finishMessages(sink_), std::vector<std::string>{"Тест задержки завершён"}) << tc.name;
    if (tc.reported == 0) {
      auto entries = logger::AppLogs().Entries();
      ASSERT_GT(entries.size(), 0u);
      // The log may be at capacity, so its size is only required to have grown, or to be full.
      EXPECT_GE(entries.size(), std::min(logBefore + 1, logger::kAppLogCapacity));
      EXPECT_EQ(entries.back().Type, "warn");
      EXPECT_EQ(entries.back().Payload,
                "Массовые таймауты теста задержки из-за активной загрузки (8/10), результаты "
                "этого автотеста отброшены");
    }
  }
  std::lock_guard lock(host_.mu);
  EXPECT_EQ(host_.autoRunning, (std::vector<bool>{true, false, true, false}));
}

TEST_F(DelayBatchTest, DeadlineEndsTheBatch) {
  json::Json delays = json::Json::object();
  // All 30 nodes hang: 5 s probes against a 1.5 s deadline.
  for (int i = 0; i < 30; ++i) delays["p" + std::to_string(i)] = "hang";
  core_.Start(nodesYAML(30), {{"delays", delays}});
  DelayTestManager m(core_.API(), host_, &sink_);
  auto opts = manual(5000ms);
  opts.TotalTimeout = 1500ms;
  m.TestAllProxiesWithOptions(Context(), {}, opts);
  EXPECT_EQ(finishMessages(sink_), std::vector<std::string>{"Тест задержки завершён"});
  auto results = leafResults(sink_);
  // Ten slots start ten probes; the deadline cancels them as time-outs and the other 20 are never
  // probed or reported.
  EXPECT_EQ(results.size(), 10u);  // the nodes under way; the rest never started
  for (const auto& [name, r] : results) EXPECT_EQ(r["status"], "timeout") << name;
  EXPECT_EQ(host_.released.load(), 1);
}

TEST_F(DelayBatchTest, FinishingMessages) {
  core_.Start(nodesYAML(2));
  struct Case {
    const char* name;
    std::string coreError;
    bool coreGone;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {"no core",
       "ядро не запустилось",
       false,
       {},
       "Не удалось запустить тест задержки: ядро не запустилось"},
      {"no targets", "", false, {"DIRECT", "Home"}, "Нет узлов, доступных для теста задержки"},
      {"no topology", "", true, {}, "Не удалось прочитать топологию прокси: "},
  };
  for (const auto& tc : cases) {
    sink_.Clear();
    host_.coreError = tc.coreError;
    host_.ensured = 0;
    host_.released = 0;
    // Built in every case, though only used when coreGone is true.
    coreproc::APIClient gone(coreproc::APIClient::Options{});
    gone.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(testing::FreeLocalPort()));
    DelayTestManager m(tc.coreGone ? gone : core_.API(), host_, &sink_);
    auto opts = manual(1000ms);
    m.TestAllProxiesWithOptions(Context(), tc.names, opts);
    auto got = finishMessages(sink_);
    ASSERT_EQ(got.size(), 1u) << tc.name;
    EXPECT_TRUE(got[0].starts_with(tc.want)) << tc.name << ": " << got[0];
    // A lent core is given back even when the batch ends early for lack of targets or topology.
    EXPECT_EQ(host_.released.load(), tc.coreError.empty() ? 1 : 0) << tc.name;
    EXPECT_TRUE(leafResults(sink_).empty()) << tc.name;
  }
}

}  // namespace
}  // namespace ost::monitor
