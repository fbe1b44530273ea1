// A subscription refresh cut short by SIGKILL: the real backend process is
// killed while the new version arrives slowly and while it is being stored,
// then started again on the same data directory. Every file it left must hold
// a whole version, the old or the new one, and the backend must still serve.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "platform/env.h"
#include "testing/backend_client.h"
#include "testing/eventually.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::backend {
namespace {

using namespace std::chrono_literals;
using ost::testing::TestServer;
using testing::BackendClient;
using testing::Sandbox;

// Version `v` of the subscription: big enough (~150 KB) that storing and
// checking it takes a while, every node named after the version.
std::string Profile(int v) {
  constexpr int kNodes = 1500;
  std::string s = "proxies:\n";
  std::string members;
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = Sprintf("node-%d-%d", v, i);
    s += Sprintf(
        "  - {name: %s, type: ss, server: 10.%d.%d.%d, port: 8388, cipher: aes-128-gcm, "
        "password: p%d}\n",
        name, v % 250, i / 250, i % 250, i);
    members += (i == 0 ? "" : ", ") + name;
  }
  s += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [" + members + "]}\n";
  s += "rules:\n  - MATCH,PROXY\n";
  return s;
}

// What the data directory says about the one subscription.
struct Stored {
  std::string origin, working;
  int64_t upload = -1;  // the version whose header the index entry carries
};

// Reads the subscription's files and index entry. The swap of the origin moves
// the old file to "<origin>.bak" first; a kill between its two renames leaves
// only the backup, which the next download of that file puts back, so the
// backup stands for the origin then.
::testing::AssertionResult ReadStored(const Sandbox& sb, const std::string& id, Stored* out) {
  platform::Env& env = platform::Default();
  const std::string data = sb.NativeDataDir();
  const std::string subs = platform::JoinPath(data, "Subscriptions");
  const std::string originPath =
      platform::JoinPath(platform::JoinPath(subs, "origin"), id + ".yaml");
  auto origin = env.ReadFile(originPath);
  if (!origin) origin = env.ReadFile(originPath + ".bak");
  if (!origin) return ::testing::AssertionFailure() << "no origin: " << origin.error().Text();
  auto working = env.ReadFile(platform::JoinPath(subs, id + ".yaml"));
  if (!working) return ::testing::AssertionFailure() << "no working copy";
  auto text = env.ReadFile(platform::JoinPath(platform::JoinPath(data, "profiles"), "index.json"));
  if (!text) return ::testing::AssertionFailure() << "no index.json";
  auto index = json::Parse(*text);
  if (!index || !index->is_array()) {
    return ::testing::AssertionFailure() << "index.json does not parse: " << *text;
  }
  for (const json::Json& e : *index) {
    if (e.is_object() && e.value("id", "") == id) {
      out->origin = std::move(*origin);
      out->working = std::move(*working);
      out->upload = e.value("upload", int64_t{-1});
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "index.json has no entry " << id << ": " << *text;
}

// Sends one request and returns its response, skipping the event after it.
json::Json Call(BackendClient& c, const std::string& method, const std::string& params = "") {
  if (!c.Send(method, params)) return nullptr;
  json::Json resp = c.Receive();
  (void)c.Receive();
  return resp;
}

TEST(RefreshKillProcessTest, KilledRefreshLeavesOldOrNewVersionWhole) {
  Sandbox sb;
  TestServer srv;
  std::atomic<int> version{0};
  std::atomic<bool> slow{false};
  std::atomic<size_t> sent{0};
  std::atomic<bool> bodySent{false};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    const int v = version;
    res.set_header("Subscription-Userinfo", Sprintf("upload=%d; download=0; total=100", v));
    if (!slow) {
      res.set_content(Profile(v), "text/yaml");
      return;
    }
    // The body trickles out in eight pieces, ~10 ms apart.
    res.set_chunked_content_provider("text/yaml", [&, v](size_t, httplib::DataSink& sink) {
      const std::string body = Profile(v);
      const size_t piece = body.size() / 8 + 1;
      for (size_t off = 0; off < body.size(); off += piece) {
        const size_t n = std::min(piece, body.size() - off);
        if (!sink.write(body.data() + off, n)) return false;
        sent += n;
        if (!srv.Nap(10ms)) return false;
      }
      sink.done();
      bodySent = true;
      return true;
    });
  });
  srv.Start();

  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  json::Json r =
      Call(*c, "profiles.addURL", R"({"name":"Home","url":")" + srv.URL("/sub") + R"("})");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  r = Call(*c, "profiles.list");
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  const std::string id = r["result"][0]["id"];
  Stored before;
  ASSERT_TRUE(ReadStored(sb, id, &before));
  ASSERT_EQ(before.origin, Profile(0));
  ASSERT_EQ(before.working, Profile(0));

  // Where the kill lands: while the body arrives, at growing delays after its
  // last byte (the backend checks it), once the new origin is on disk beside
  // the old one, and at growing delays after the swap (working copy, index).
  enum class After { kFirstBytes, kHalfBody, kWholeBody, kNewOriginWritten, kOriginSwapped };
  struct KillPoint {
    std::string name;
    After after;
    std::chrono::milliseconds delay;
  };
  const std::vector<KillPoint> points = {
      {"first bytes", After::kFirstBytes, 0ms},
      {"half the body", After::kHalfBody, 0ms},
      {"body sent", After::kWholeBody, 0ms},
      {"body sent + 5 ms", After::kWholeBody, 5ms},
      {"body sent + 15 ms", After::kWholeBody, 15ms},
      {"body sent + 30 ms", After::kWholeBody, 30ms},
      {"new origin written", After::kNewOriginWritten, 0ms},
      {"origin swapped", After::kOriginSwapped, 0ms},
      {"origin swapped + 2 ms", After::kOriginSwapped, 2ms},
      {"origin swapped + 5 ms", After::kOriginSwapped, 5ms},
      {"origin swapped + 10 ms", After::kOriginSwapped, 10ms},
      {"origin swapped + 25 ms", After::kOriginSwapped, 25ms},
  };
  platform::Env& env = platform::Default();
  const std::string originPath = platform::JoinPath(
      platform::JoinPath(platform::JoinPath(sb.NativeDataDir(), "Subscriptions"), "origin"),
      id + ".yaml");
  int endedNew = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const KillPoint& kp = points[i];
    const int v = static_cast<int>(i) + 1;
    const std::string newBody = Profile(v);
    const size_t half = newBody.size() / 2;
    sent = 0;
    bodySent = false;
    version = v;
    slow = true;
    ASSERT_TRUE(c->Send("profiles.refresh", R"({"id":")" + id + R"("})")) << kp.name;
    auto swapped = [&] { return env.ReadFile(originPath).value_or("") == newBody; };
    const bool reached = testing::Eventually(
        [&] {
          switch (kp.after) {
            case After::kFirstBytes:
              return sent > 0;
            case After::kHalfBody:
              return sent >= half;
            case After::kWholeBody:
              return bodySent.load();
            // The file may come and go between two looks; the swap follows it.
            case After::kNewOriginWritten:
              return env.Exists(originPath + ".tmp") || swapped();
            case After::kOriginSwapped:
              return swapped();
          }
          return false;
        },
        10s, 1ms);
    ASSERT_TRUE(reached) << kp.name << ": the refresh never got there";
    std::this_thread::sleep_for(kp.delay);
    ASSERT_TRUE(c->Proc().Kill()) << kp.name;
    EXPECT_EQ(c->WaitExit(), 128 + SIGKILL) << kp.name;
    c.reset();

    c = BackendClient::Start();
    ASSERT_NE(c, nullptr) << kp.name << ": the backend did not start again";
    Stored after;
    ASSERT_TRUE(ReadStored(sb, id, &after)) << kp.name;
    EXPECT_TRUE(after.origin == before.origin || after.origin == newBody)
        << kp.name << ": origin is neither version (" << after.origin.size() << " bytes)";
    EXPECT_TRUE(after.working == before.working || after.working == newBody)
        << kp.name << ": working copy is neither version (" << after.working.size() << " bytes)";
    EXPECT_TRUE(after.upload == before.upload || after.upload == v)
        << kp.name << ": index entry carries upload=" << after.upload;
    r = Call(*c, "profiles.list");
    ASSERT_TRUE(r.contains("result")) << kp.name << ": " << r.dump();
    ASSERT_EQ(r["result"].size(), 1u) << kp.name << ": " << r.dump();
    EXPECT_EQ(r["result"][0]["id"], id) << kp.name;
    if (after.origin == newBody) ++endedNew;
    before = std::move(after);
  }
  // Whatever the kills left behind, a plain refresh still goes through.
  slow = false;
  version = 100;
  r = Call(*c, "profiles.refresh", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(r.contains("error")) << r.dump();
  Stored last;
  ASSERT_TRUE(ReadStored(sb, id, &last));
  EXPECT_EQ(last.origin, Profile(100));
  EXPECT_EQ(last.working, Profile(100));
  EXPECT_EQ(last.upload, 100);
  Call(*c, "shutdown");
  EXPECT_EQ(c->WaitExit(), 0);
  RecordProperty("kills_that_left_the_new_version", endedNew);
}

}  // namespace
}  // namespace ost::backend
