/*
 * Tests the traffic monitor at three levels: isProxyConnection on hand-built connections,
 * StreamTraffic against a local server whose body each case writes, and TrafficStreamManager
 * against a FakeCore whose "traffic" and "connections" answers come from control JSON. The manager
 * tests read the emitted "traffic-data" payloads from a RecordingSink and the error lines from the
 * log dispatcher's sink. They count the /traffic requests the fake core recorded to tell whether a
 * stream was kept, reopened or retried. Proxy-mode arithmetic is made exact by injecting a clock
 * through Options::now and calling sampleProxyConnections directly, with a one-hour sample
 * interval so the loop's own samples stay out of the way.
 */
#include "monitor/traffic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "monitor/test_support.h"
#include "testing/test_server.h"

namespace ost::monitor {
namespace {

using namespace std::chrono_literals;
using testsupport::Event;
using testsupport::FakeCore;
using testsupport::RecordingSink;
using Clock = std::chrono::steady_clock;

// The cases cover each rule: an empty chain list is never proxied, and DIRECT, REJECT or
// REJECT-DROP only count when they are the first chain or the rule, whatever their case or
// surrounding blanks.
TEST(ProxyConnection, WhatCountsAsProxied) {
  struct Case {
    const char* name;
    std::vector<std::string> chains;
    std::string rule;
    bool want;
  } cases[] = {
      {"through a node", {"n1", "Proxy"}, "Match", true},
      {"no chain", {}, "Match", false},
      {"direct, any case and blanks", {" direct "}, "Match", false},
      {"rejected", {"REJECT"}, "Match", false},
      {"dropped", {"reject-drop"}, "Match", false},
      {"node, but the rule rejects", {"n1"}, "REJECT", false},
      {"node, rule direct in lower case", {"n1"}, " Direct", false},
      {"DIRECT not first", {"n1", "DIRECT"}, "DOMAIN", true},
  };
  for (const auto& tc : cases) {
    RawConnection c;
    c.Chains = tc.chains;
    c.Rule = tc.rule;
    EXPECT_EQ(isProxyConnection(c), tc.want) << tc.name;
  }
}

// StreamTraffic against a local server whose one answer the test writes.
TEST(StreamTraffic, BodiesOfTheStream) {
  // Each case is one whole response body; the client reads it, sees the end, and reconnects to the
  // same body, so values and errors repeat on every request.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<double, double>> want;  // the values handed on
    std::string wantError;                        // start of the one error, or ""
  } cases[] = {
      {"lines", "{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n", {{1, 2}, {3, 4}}, ""},
      {"values split and packed without newlines",
       R"({"up":5,"down":6}{"up":7,)"
       R"("down":8,"extra":{"x":"}"}})",
       {{5, 6}, {7, 8}},
       ""},
      {"clamped", R"({"up":-5,"down":1e300}{"up":12.9})", {{0, 9007199254740992.0}, {12.9, 0}}, ""},
      {"garbage after a value",
       "{\"up\":1,\"down\":1}\n{\"up\": nonsense\n",
       {{1, 1}},
       "traffic stream decode failed: "},
      {"cut short",
       R"({"up":1,"down":1}{"up":2)",
       {{1, 1}},
       "traffic stream decode failed: unexpected EOF"},
      {"not an object", "[1,2]", {}, "traffic stream decode failed: invalid character"},
      {"a field of another type",
       R"({"up":"fast","down":1})",
       {},
       "traffic stream decode failed: cannot unmarshal string"},
      {"nested too deep", std::string(40, '{'), {}, "traffic stream decode failed: "},
      {"empty", "", {}, ""},
  };
  // A fresh server and counter per case, so the request count only covers that case's stream.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TestServer srv;
    std::atomic<int> requests = 0;
    srv.Srv().Get("/traffic", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(tc.body, "application/json");
    });
    srv.Start();
    std::vector<std::pair<double, double>> got;
    std::vector<std::string> texts;
    std::vector<std::string> errors;
    // Ends once two answers were read, or after 1.5 s (the empty stream).
    Context ctx = Context::WithTimeout(Context(), 1500ms);
    StreamTrafficOptions opts;
    net::Client client;
    opts.send = [&](const Context& c, net::Request req) { return client.Do(c, std::move(req)); };
    // A short retry wait lets the empty-body case, which pauses retryWait before each reopen,
    // still reach two requests well inside the 1.5 s limit.
    opts.retryWait = 100ms;
    StreamTraffic(
        ctx, srv.URL("/traffic"),
        [&](const std::string& up, const std::string& down, double u, double d) {
          got.emplace_back(u, d);
          texts.push_back(up + " " + down);
          // Cancels once the body's values could have arrived twice and a second request was made;
          // with no wanted values (size 0) any delivery after the second request ends it.
          if (got.size() >= tc.want.size() * 2 && requests >= 2) ctx.Cancel();
        },
        [&](const Error& err) {
          errors.push_back(err.Text());
          // An error case also ends only after the second request, so every case proves the stream
          // is opened again after a failure.
          if (requests >= 2) ctx.Cancel();
        },
        opts);
    // Every body is read once more after it ended; the values of the first.
    ASSERT_GE(got.size(), tc.want.size());
    // Later reads repeat the same body, so only the first want.size() values are compared;
    // "clamped" expects -5 to become 0, 1e300 to become kMaxTrafficSpeed and a missing "down" to
    // be 0.
    EXPECT_EQ(std::vector(got.begin(), got.begin() + tc.want.size()), tc.want);
    // The texts are built from the truncated values, e.g. 12.9 is formatted as 12 bytes per
    // second.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(texts[i], FormatBytes(static_cast<int64_t>(got[i].first)) + "/s " +
                              FormatBytes(static_cast<int64_t>(got[i].second)) + "/s");
    }
    if (tc.wantError.empty()) {
      // The empty body is not an error: a stream that ends without an object is retried quietly.
      EXPECT_TRUE(errors.empty()) << errors[0];
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_TRUE(errors[0].starts_with(tc.wantError)) << errors[0];
    }
    // Every case, good, bad or empty, leads to at least one new request.
    EXPECT_GE(requests.load(), 2);
  }
}

// An empty body makes StreamTraffic wait retryWait before each reopen instead of reconnecting at
// once.
TEST(StreamTraffic, AStreamThatGivesNothingIsNotReopenedInATightLoop) {
  testing::TestServer srv;
  std::atomic<int> requests = 0;
  srv.Srv().Get("/traffic", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("", "application/json");
  });
  srv.Start();
  Context ctx = Context::WithTimeout(Context(), 1s);
  StreamTrafficOptions opts;
  net::Client client;
  opts.send = [&](const Context& c, net::Request req) { return client.Do(c, std::move(req)); };
  opts.retryWait = 400ms;
  std::vector<std::string> errors;
  StreamTraffic(
      ctx, srv.URL("/traffic"), [](const std::string&, const std::string&, double, double) {},
      [&](const Error& e) { errors.push_back(e.Text()); }, opts);
  // With 400 ms between attempts a 1 s window holds the first request plus at most three retries.
  EXPECT_LE(requests.load(), 4);  // one every 400 ms, not hundreds
  EXPECT_TRUE(errors.empty());
}

// The traffic-data payloads so far.
std::vector<json::Json> snapshots(const RecordingSink& sink) {
  // The payload of each traffic-data event is its first argument.
  std::vector<json::Json> out;
  for (const auto& e : sink.Named("traffic-data")) out.push_back(e.args.at(0));
  return out;
}

// The log lines of the traffic stream that reached the dispatcher's sink.
std::vector<std::string> trafficErrors(const RecordingSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.Named("log-message")) {
    // Error lines are picked out by the prefix the manager puts in front of each stream error.
    const std::string payload = e.args.at(0)["payload"];
    if (payload.starts_with("Traffic stream error: ")) out.push_back(payload);
  }
  return out;
}

size_t trafficRequests(FakeCore& core) {
  size_t n = 0;
  // Matches the bare path, so the ?interval=900 query that url() adds does not stop a request from
  // counting.
  for (const auto& r : core.Home().Requests()) n += r.path == "/traffic" ? 1 : 0;
  return n;
}

class TrafficTest : public ::testing::Test {
 protected:
  TrafficStreamManager::Options fast() {
    TrafficStreamManager::Options o;
    // A short retry wait so failing cases make several attempts within the few seconds each case
    // waits.
    o.retryWait = 200ms;
    return o;
  }
  std::string url() { return core_.API().APIURL("/traffic?interval=900"); }

  FakeCore core_;
  RecordingSink sink_, logs_;
  // The level callback returns "debug", so the dispatcher passes the error lines on to logs_.
  logger::LogDispatcher dispatcher_{&logs_, [] { return std::string("debug"); }};
};

TEST_F(TrafficTest, CoreStreamValuesTotalsAndSilenceAfterStop) {
  // The fake core sends the two objects in turn, one every 50 ms, on one open stream.
  core_.Start("proxies: []\n",
              {{"traffic", {{{"up", 1024}, {"down", 2048}}, {{"up", 1536}, {"down", 0}}}},
               {"trafficIntervalMs", 50}});
  TrafficStreamManager m(core_.API(), &sink_, &dispatcher_, fast());
  m.Start(Context(), url(), false);
  // The second Start, which asks for proxy mode, is ignored while the core loop runs; the values
  // that follow are still the core's.
  m.Start(Context(), url(), true);  // a loop runs: nothing changes
  // Six events means the two objects went round three times on one connection, which the request
  // count below confirms.
  ASSERT_TRUE(sink_.WaitCount("traffic-data", 6));
  auto snaps = snapshots(sink_);
  // 1024 bytes per second formats as "1.00 KB/s", 1536 as "1.50 KB/s", 0 as "0 B/s".
  EXPECT_EQ(snaps[0]["up"], "1.00 KB/s");
  EXPECT_EQ(snaps[0]["down"], "2.00 KB/s");
  EXPECT_EQ(snaps[0]["upRaw"], 1024.0);
  EXPECT_EQ(snaps[0]["downRaw"], 2048.0);
  EXPECT_EQ(snaps[1]["up"], "1.50 KB/s");
  EXPECT_EQ(snaps[1]["down"], "0 B/s");
  for (const char* key : {"uploadTotal", "downloadTotal", "uploadTotalRaw", "downloadTotalRaw"}) {
    EXPECT_TRUE(snaps[1].contains(key)) << key;
  }
  // The lines come about 50 ms apart: the totals grow by about speed × 0.05 s.
  EXPECT_GT(snaps.back()["uploadTotalRaw"].get<int64_t>(), 0);
  // The totals grow by speed times the time between objects (about 0.05 s), so ten times the
  // largest speed per event is a generous bound.
  EXPECT_LT(snaps.back()["uploadTotalRaw"].get<int64_t>(),
            1536 * 10 * static_cast<int64_t>(snaps.size()));
  // A stream that keeps delivering is never reopened.
  EXPECT_EQ(trafficRequests(core_), 1u);

  // Stop emits one last snapshot with zero speeds that carries the same totals Totals() returns.
  m.Stop();
  const auto atStop = snapshots(sink_);
  const json::Json& zero = atStop.back();
  EXPECT_EQ(zero["up"], "0 B/s");
  EXPECT_EQ(zero["down"], "0 B/s");
  EXPECT_EQ(zero["upRaw"], 0.0);
  const TrafficSnapshot totals = m.Totals();
  EXPECT_EQ(zero["uploadTotalRaw"], totals.UploadTotalRaw);
  EXPECT_GT(totals.UploadTotalRaw, 0);
  EXPECT_FALSE(m.Running());
  // Gives a loop that survived Stop time to emit; the count must stay the same.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshots(sink_).size(), atStop.size()) << "a stopped stream emitted";

  // A stop while stopped still reports the totals; a restart keeps them.
  m.Stop();
  // A second Stop emits another zero snapshot with unchanged totals.
  EXPECT_EQ(snapshots(sink_).back()["uploadTotalRaw"], totals.UploadTotalRaw);
  m.Start(Context(), url(), false);
  ASSERT_TRUE(sink_.WaitCount("traffic-data", atStop.size() + 3));
  // The restarted loop adds to the kept totals instead of starting from zero.
  EXPECT_GE(m.Totals().UploadTotalRaw, totals.UploadTotalRaw);
  EXPECT_TRUE(trafficErrors(logs_).empty());
}

TEST_F(TrafficTest, EndedStreamReopensAtOnceWithoutError) {
  // trafficEndAfter makes the fake core end each stream after two objects.
  core_.Start("proxies: []\n", {{"traffic", {{{"up", 10}, {"down", 20}}}},
                                {"trafficIntervalMs", 30},
                                {"trafficEndAfter", 2}});
  auto opts = fast();
  opts.retryWait = 60s;  // a reconnect that waited would not come in time
  TrafficStreamManager m(core_.API(), &sink_, &dispatcher_, opts);
  m.Start(Context(), url(), false);
  // Six events need at least three streams; with a 60 s retry wait this only happens in time if a
  // stream that delivered data is reopened at once.
  ASSERT_TRUE(sink_.WaitCount("traffic-data", 6));
  EXPECT_GE(trafficRequests(core_), 3u);
  EXPECT_TRUE(trafficErrors(logs_).empty());
  m.Stop();
}

// Each fault must give exactly one log line even though it repeats, and the stream keeps being
// retried.
TEST_F(TrafficTest, FaultsAreLoggedOnceAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    json::Json control;
    bool wrongSecret;
    bool noCore;
    std::string wantLog;  // the start of the one error line
    size_t wantData;      // traffic-data events to wait for before stopping
  } cases[] = {
      {"garbage after a line",
       {{"trafficIntervalMs", 30}, {"trafficGarbageAfter", 1}},
       false,
       false,
       "Traffic stream error: traffic stream decode failed: ",
       3},
      {"idle core",
       {{"trafficIntervalMs", 1200}},
       false,
       false,
       "Traffic stream error: traffic stream decode failed: no traffic data for 300 ms",
       2},
      {"refused secret", json::Json::object(), true, false,
       "Traffic stream error: traffic stream unexpected status: 401 Unauthorized", 0},
      {"no core", json::Json::object(), false, true,
       "Traffic stream error: traffic stream request failed: ", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_.Clear();
    logs_.Clear();
    FakeCore core;
    core.Start("proxies: []\n", tc.control);
    coreproc::APIClient::Options apiOpts;
    // The secret callback is read per request; "wrong" makes the fake core answer 401.
    apiOpts.secret = [&] { return std::string(tc.wrongSecret ? "wrong" : testsupport::kSecret); };
    coreproc::APIClient api(apiOpts);
    // A free local port has no listener, so every request fails to connect.
    const int port = tc.noCore ? testing::FreeLocalPort() : core.Port();
    api.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(port));
    auto opts = fast();
    // With objects 1200 ms apart and a 300 ms idle limit, the watchdog drops each connection
    // between objects, which gives the "no traffic data for 300 ms" error.
    opts.idleTimeout = 300ms;
    TrafficStreamManager m(api, &sink_, &dispatcher_, opts);
    m.Start(Context(), api.APIURL("/traffic?interval=900"), false);
    // Waits for the first error line before looking for data or more attempts.
    ASSERT_TRUE(logs_.WaitCount("log-message", 1));
    if (tc.wantData > 0) {
      ASSERT_TRUE(sink_.WaitCount("traffic-data", tc.wantData));
    } else {
      // Several attempts, 200 ms apart, each failing the same way.
      for (int i = 0; i < 100 && (tc.noCore ? 0 : trafficRequests(core)) < 3; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(500ms);
    }
    m.Stop();
    auto errs = trafficErrors(logs_);
    // Repeats of the same message are collapsed, so several failed attempts still leave one line.
    ASSERT_EQ(errs.size(), 1u) << "the same error within 10 s is logged once";
    EXPECT_TRUE(errs[0].starts_with(tc.wantLog)) << errs[0];
    // Without a core no requests are recorded, so only the other cases can show the reopen.
    if (!tc.noCore) {
      EXPECT_GE(trafficRequests(core), 2u) << "the stream was not reopened";
    }
  }
}

TEST_F(TrafficTest, ProxyModeCountsOnlyProxiedConnections) {
  // c1 is proxied, c2 goes DIRECT and c3 is rejected by its rule, so only c1's counters change the
  // figures.
  auto conns = [](int64_t up1, int64_t down1, int64_t upDirect) {
    return json::Json{
        {"connections",
         {{{"id", "c1"}, {"chains", {"n1", "Proxy"}}, {"upload", up1}, {"download", down1}},
          {{"id", "c2"}, {"chains", {"direct"}}, {"upload", upDirect}, {"download", upDirect}},
          {{"id", "c3"}, {"chains", {"n1"}}, {"rule", "REJECT"}, {"upload", upDirect}}}}};
  };
  core_.Start("proxies: []\n", conns(1000, 5000, 10));
  std::mutex clockMu;
  Clock::time_point fakeNow = Clock::now();
  auto setClock = [&](Clock::duration d) {
    std::lock_guard lock(clockMu);
    fakeNow += d;
  };
  auto opts = fast();
  opts.sampleInterval = std::chrono::hours(1);  // the test takes every sample
  opts.now = [&] {
    std::lock_guard lock(clockMu);
    return fakeNow;
  };
  TrafficStreamManager m(core_.API(), &sink_, &dispatcher_, opts);
  m.Start(Context(), url(), true);
  // The generation of the running loop, passed to each manual sample so it is accepted.
  const uint64_t gen = m.Generation();

  // Traced from the previous step: 1000 to 3000 up over 1 s gives 2000 B/s and +2000; 3000 to 4000
  // over 0.5 s gives 2000 B/s and a total of 3000; 4000 to 64000 over 60 s gives 1000 B/s but adds
  // nothing, since the gap is too long; 64000 to 100 counts 0 while the download rises 100 over 1
  // s.
  struct Step {
    const char* name;
    json::Json control;
    Clock::duration advance;
    double up, down;
    int64_t upTotal, downTotal;
  } steps[] = {
      {"new connections count nothing", conns(1000, 5000, 10), 1s, 0, 0, 0, 0},
      {"one second later", conns(3000, 9000, 5000), 1s, 2000, 4000, 2000, 4000},
      {"half a second later", conns(4000, 9000, 9000), 500ms, 2000, 0, 3000, 4000},
      {"after a minute asleep: speed over the gap, no total", conns(64000, 9000, 9), 60s, 1000, 0,
       3000, 4000},
      {"a counter that went back counts nothing", conns(100, 9100, 9), 1s, 0, 100, 3000, 4100},
      {"the connection went away", json::Json{{"connections", nullptr}}, 1s, 0, 0, 3000, 4100},
  };
  for (const auto& st : steps) {
    core_.Home().SetControl(st.control);
    // The clock moves before the sample, so the sample sees the gap since the previous one.
    setClock(st.advance);
    const size_t before = snapshots(sink_).size();
    // Runs synchronously, so exactly one new snapshot must be there when it returns.
    m.sampleProxyConnections(Context(), gen);
    auto snaps = snapshots(sink_);
    ASSERT_EQ(snaps.size(), before + 1) << st.name;
    EXPECT_EQ(snaps.back()["upRaw"], st.up) << st.name;
    EXPECT_EQ(snaps.back()["downRaw"], st.down) << st.name;
    EXPECT_EQ(snaps.back()["uploadTotalRaw"], st.upTotal) << st.name;
    EXPECT_EQ(snaps.back()["downloadTotalRaw"], st.downTotal) << st.name;
  }
  // 2000 bytes is 2000/1024 KB, shown to two places as 1.95.
  EXPECT_EQ(snapshots(sink_)[2]["up"], "1.95 KB/s");
  EXPECT_EQ(snapshots(sink_)[1]["uploadTotal"], "1.95 KB");

  m.Stop();
  const size_t atStop = snapshots(sink_).size();
  EXPECT_EQ(snapshots(sink_).back()["downloadTotalRaw"], 4100);
  m.sampleProxyConnections(Context(), gen);  // the old loop's sample
  EXPECT_EQ(snapshots(sink_).size(), atStop);
  EXPECT_TRUE(trafficErrors(logs_).empty());
}

// With a 50 ms interval the loop samples and emits on its own, without manual calls.
TEST_F(TrafficTest, ProxyModeSamplesOnItsOwn) {
  core_.Start("proxies: []\n",
              {{"connections", {{{"id", "c1"}, {"chains", {"n1"}}, {"upload", 1}}}}});
  auto opts = fast();
  opts.sampleInterval = 50ms;
  TrafficStreamManager m(core_.API(), &sink_, &dispatcher_, opts);
  m.Start(Context(), url(), true);
  ASSERT_TRUE(sink_.WaitCount("traffic-data", 3));
  // A parent that ends stops the loop, which reports zero speeds once.
  Context parent = Context::WithCancel(Context());
  m.Stop();
  // The new loop runs under a context derived from parent, so cancelling parent must end it.
  m.Start(parent, url(), true);
  ASSERT_TRUE(m.Running());
  parent.Cancel();
  // Polls up to 5 s for the loop to notice the cancel and finish.
  for (int i = 0; i < 500 && m.Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(m.Running());
  const auto last = snapshots(sink_).back();
  EXPECT_EQ(last["up"], "0 B/s");
}

}  // namespace
}  // namespace ost::monitor
