/*
 * Tests APIClient against a fake core started as a real child process, whose config the fixture
 * writes with a free API port and the shared secret. SetUp polls the API until the fake answers,
 * then clears the requests it recorded, so each test inspects only its own calls. The fake core
 * records every request (method, path, query, headers, body), and SetControl steers its answers
 * for delays, connections and list size. The tests without the fixture use an in-process HTTP
 * server instead, to check base URL normalization, which host gets the secret, and how oversized,
 * deep or malformed answers are turned into ordinary errors.
 */
#include "coreproc/api_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/native_env.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::coreproc {
namespace {

using testing::FakeCoreHome;

// Written into the fake core's config and expected back as the Bearer token of every API request.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// The error of a delay test, or success.
Status status(Result<int64_t> r) {
  // Drops a delay's value so that delay calls fit in the same Status-returning case table as
  // selects and pings.
  if (!r) return r.error();
  return {};
}

// The secret is a callable that the client can call again later, so a test that changes the
// captured state changes what is sent from then on.
APIClient::Options withSecret(std::function<std::string()> secret) {
  APIClient::Options o;
  o.secret = std::move(secret);
  return o;
}

// The group name with a space and the non-ASCII member name with a slash exercise escaping, and
// "balance" is a load-balance group, which FailureAnswers expects to refuse a selection with HTTP
// 400.
std::string configYAML(int apiPort, const std::string& secret) {
  return "mixed-port: 0\n"
         "external-controller: 127.0.0.1:" +
         std::to_string(apiPort) +
         "\n"
         "secret: " +
         secret +
         "\n"
         "mode: rule\n"
         "proxies:\n"
         "  - {name: \"a b\", type: vless}\n"
         "  - {name: \"узел/1\", type: ss}\n"
         "proxy-groups:\n"
         "  - {name: \"Auto Select\", type: select, proxies: [\"a b\", \"узел/1\"]}\n"
         "  - {name: balance, type: load-balance, proxies: [\"a b\"]}\n";
}

// A fake core started as a real child process, and a client pointed at it.
class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<FakeCoreHome>(box_.Path("core"));
    // The same port goes into the config's external-controller and, below, into the client's base
    // URL, so both sides meet.
    port_ = testing::FreeLocalPort();
    home_->WriteConfig(configYAML(port_, kSecret));
    auto p = env_.StartProcess(home_->Spec());
    ASSERT_TRUE(p) << p.error().Text();
    core_ = std::move(*p);
    client_.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(port_));
    // Up to 200 tries 25 ms apart, about 5 seconds, for the child process to start listening.
    for (int i = 0; i < 200; ++i) {
      if (client_.PingAPIWithContext(Context())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(client_.PingAPIWithContext(Context())) << "the fake core never answered";
    // Drops the polling pings, so lastRequest in a test returns that test's call and not a ping.
    home_->ClearRequests();
  }

  testing::FakeCoreRequest lastRequest() const {
    auto all = home_->Requests();
    // An empty record when nothing was recorded, so the field checks fail instead of indexing an
    // empty list.
    return all.empty() ? testing::FakeCoreRequest{} : all.back();
  }

  testing::Sandbox box_;
  platform::NativeEnv env_;
  std::unique_ptr<FakeCoreHome> home_;
  int port_ = 0;
  std::string secret_ = kSecret;
  // The lambda reads secret_ on each call, which lets the wrong-secret case swap it for a single
  // ping.
  APIClient client_{withSecret([this] { return secret_; })};
  // Declared last, so the core process is destroyed before home_, env_ and box_.
  std::unique_ptr<platform::Process> core_;
};

TEST_F(APIClientTest, SelectEscapesTheGroupAndSendsTheSecret) {
  ASSERT_TRUE(client_.SelectProxyWithContext(Context(), "Auto Select", "узел/1"));
  const auto req = lastRequest();
  EXPECT_EQ(req.method, "PUT");
  // The space in the group name is sent percent-escaped as %20.
  EXPECT_EQ(req.path, "/proxies/Auto%20Select");
  EXPECT_EQ(req.authorization, std::string("Bearer ") + kSecret);
  EXPECT_EQ(req.contentType, "application/json");
  auto body = json::Parse(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["name"], "узел/1");

  // The selection made above must show as the group's "now"; GLOBAL and REJECT-DROP are not in the
  // written config, so they come from the core's own answer.
  auto data = client_.GetInitialData();
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->mode, "rule");
  EXPECT_EQ(data->groups["Auto Select"]["now"], "узел/1");
  EXPECT_EQ(data->groups["GLOBAL"]["type"], "Selector");
  EXPECT_TRUE(data->groups.contains("REJECT-DROP"));
}

TEST_F(APIClientTest, DelayDefaultsAndEscapes) {
  // An empty test URL and a zero time limit select the defaults seen in the query: timeout=7000
  // and the default test URL.
  auto d = client_.GetProxyDelay(Context(), "узел/1", "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, 50);
  const auto req = lastRequest();
  // The member name is escaped byte by byte, its slash included as %2F, so it stays one path
  // segment.
  EXPECT_EQ(req.path, "/proxies/%D1%83%D0%B7%D0%B5%D0%BB%2F1/delay");
  EXPECT_EQ(req.query, "timeout=7000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204");
  EXPECT_EQ(req.authorization, std::string("Bearer ") + kSecret);
}

TEST_F(APIClientTest, FailureAnswers) {
  // Makes the fake core time out the delay test of "a b" and fail the one of the non-ASCII member.
  home_->SetControl({{"delays", {{"a b", "timeout"}, {"узел/1", "error"}}}});
  struct Case {
    const char* name;
    std::function<Status()> call;  // a delay's value is dropped
    std::string want;
  };
  const Case cases[] = {
      {"unknown group", [&] { return client_.SelectProxyWithContext(Context(), "nope", "a b"); },
       "не удалось вызвать API ядра: PUT /proxies/nope -> HTTP 404"},
      {"not a selector",
       [&] { return client_.SelectProxyWithContext(Context(), "balance", "a b"); },
       "не удалось вызвать API ядра: PUT /proxies/balance -> HTTP 400"},
      {"unknown member",
       [&] { return client_.SelectProxyWithContext(Context(), "Auto Select", "x"); },
       "не удалось вызвать API ядра: PUT /proxies/Auto%20Select -> HTTP 400"},
      {"delay time-out", [&] { return status(client_.GetProxyDelay(Context(), "a b", "", 100)); },
       R"(mihomo delay failed: HTTP 504: {"message":"Timeout"})"},
      {"delay error", [&] { return status(client_.GetProxyDelay(Context(), "узел/1", "", 100)); },
       R"(mihomo delay failed: HTTP 503: {"message":"An error occurred in the delay test"})"},
      {"delay time limit too large",
       [&] { return status(client_.GetProxyDelay(Context(), "a b", "", 40000)); },
       R"(mihomo delay failed: HTTP 400: {"message":"Body invalid"})"},
      {"wrong secret",
       [&] {
         // The wrong secret is set only for this one ping and restored before returning, so later
         // cases and TearDown use the real one again.
         secret_ = "wrong";
         auto s = client_.PingAPIWithContext(Context());
         secret_ = kSecret;
         return s;
       },
       "/configs failed: HTTP 401"},
  };
  // Every case must fail, and with exactly the expected text; the name labels which case broke.
  for (const auto& tc : cases) {
    Status s = tc.call();
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().Text(), tc.want) << tc.name;
  }
}

TEST_F(APIClientTest, ReloadReadsTheFileAgainAndKeepsStateOnAParseError) {
  // An empty path and payload with force=true ask the core to read its own config file again.
  ASSERT_TRUE(client_.ReloadConfig());
  auto req = lastRequest();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.path, "/configs");
  EXPECT_EQ(req.query, "force=true");
  EXPECT_EQ(req.body, R"({"path":"","payload":""})");
  EXPECT_EQ(req.contentType, "application/json");

  // The extra group names a proxy that does not exist, so the core rejects the reload with HTTP
  // 400.
  home_->WriteConfig(configYAML(port_, kSecret) +
                     "  - {name: extra, type: select, proxies: [gone]}\n");
  auto s = client_.ReloadConfig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "не удалось вызвать API ядра: PUT /configs?force=true -> HTTP 400");
  // After the failed reload the core still answers from its earlier config: the old groups are
  // there and "extra" is not.
  auto data = client_.GetInitialData();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->groups.contains("Auto Select"));
  EXPECT_FALSE(data->groups.contains("extra"));
}

TEST_F(APIClientTest, ConnectionsListAndClose) {
  // The fake reports the host given here under metadata.host of each connection.
  home_->SetControl(
      {{"connections", {{{"host", "example.org"}, {"chains", {"a b", "Auto Select"}}}}}});
  auto raw = client_.GetConnectionsRaw();
  ASSERT_TRUE(raw) << raw.error().Text();
  auto j = json::Parse(*raw);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["connections"].size(), 1u);
  EXPECT_EQ((*j)["connections"][0]["metadata"]["host"], "example.org");
  EXPECT_EQ((*j)["connections"][0]["chains"][0], "a b");

  // Closing sends a DELETE, and afterwards the connection list is empty.
  ASSERT_TRUE(client_.CloseAllConnections());
  EXPECT_EQ(lastRequest().method, "DELETE");
  raw = client_.GetConnectionsRaw();
  ASSERT_TRUE(raw);
  EXPECT_TRUE((*json::Parse(*raw))["connections"].empty());
}

TEST_F(APIClientTest, LargeProxyList) {
  home_->SetControl({{"extraProxies", 20000}});
  // What is checked here is the decoding of a large answer, not its time (the
  // benchmark measures that): a client with a wide limit, so that a slow
  // instrumented build of the fake core on a busy machine still gets through.
  auto opts = withSecret([this] { return secret_; });
  opts.requestTimeout = std::chrono::seconds(60);
  APIClient client(std::move(opts));
  // Reuses the fixture client's base URL, so this client reaches the same fake core.
  client.UpdateAPIBaseURL(client_.APIBase());
  auto data = client.GetInitialData();
  ASSERT_TRUE(data) << data.error().Text();
  // More than 20000 entries shows that the extra proxies were decoded into the map along with the
  // configured groups.
  EXPECT_GT(data->groups.size(), 20000u);
}

TEST(APIClient, NormalizesTheBaseURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "http://127.0.0.1:9090"},
      {"garbage", "http://127.0.0.1:9090"},
      {"9091", "http://127.0.0.1:9091"},
      {"0.0.0.0:9191", "http://127.0.0.1:9191"},
      {"[::]:9191", "http://[::1]:9191"},
      {"http://[::1]:9090/ui?x=1", "http://[::1]:9090"},
      {"localhost:8080", "http://localhost:8080"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(normalizeAPIBaseURL(tc.in), tc.want) << tc.in;
  }
  // A client with default options starts at the fallback base, and APIURL accepts a path with or
  // without a leading slash.
  APIClient c({});
  EXPECT_EQ(c.APIURL("traffic?interval=900"), "http://127.0.0.1:9090/traffic?interval=900");
  c.UpdateAPIBaseURL("127.0.0.1:1234");
  EXPECT_EQ(c.APIURL("/configs"), "http://127.0.0.1:1234/configs");
}

// The secret goes to the API host only, and a caller's own header stays.
TEST(APIClient, SecretOnlyToTheAPIHost) {
  testing::TestServer srv;
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler runs on the server's thread, so the recorded headers are guarded by mu.
  srv.Srv().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.get_header_value("Authorization"));
    res.set_content("{}", "application/json");
  });
  srv.Start();
  APIClient c(withSecret([] { return std::string("s"); }));
  c.UpdateAPIBaseURL(srv.HostPort());
  ASSERT_TRUE(c.Send(Context(), {.URL = srv.URL("/x")}));
  // A caller's own Authorization header, even in lower case, is kept and not replaced by the
  // secret.
  ASSERT_TRUE(
      c.Send(Context(), {.URL = srv.URL("/x"), .Header = {{"authorization", "Bearer mine"}}}));
  // The API base now points to another port, so the test server is no longer the API host and the
  // third request goes without a secret (an empty header).
  c.UpdateAPIBaseURL("127.0.0.1:1");
  ASSERT_TRUE(c.Send(Context(), {.URL = srv.URL("/x")}));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer s", "Bearer mine", ""}));
}

// Answers beyond the bounds fail as normal failures.
TEST(APIClient, OutsideAnswersAreBounded) {
  testing::TestServer srv;
  srv.Srv().Get("/configs", [](const httplib::Request&, httplib::Response& res) {
    // A hundred nested arrays go past the JSON depth limit, so the ping fails with kErrTooDeep.
    res.set_content(std::string(100, '[') + std::string(100, ']'), "application/json");
  });
  srv.Srv().Get("/connections", [](const httplib::Request&, httplib::Response& res) {
    // Declares one byte more than kMaxAPIBodyBytes and streams it in 1 MiB chunks of spaces, so
    // the client stops with kErrBodyTooLarge.
    res.set_content_provider(kMaxAPIBodyBytes + 1, "application/json",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               const std::string chunk(1 << 20, ' ');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  srv.Srv().Get(R"(/proxies/(\w+)/delay)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "big") {
      // A delay of 1e300 does not fit an int64 and is clamped to its maximum, as checked below.
      res.set_content(R"({"delay": 1e300})", "application/json");
    } else if (req.matches[1] == "neg") {
      // A negative delay is rejected with "invalid delay format".
      res.set_content(R"({"delay": -5})", "application/json");
    } else {
      // A 503 with 10000 bytes and a trailing invalid byte: the error keeps only the first 4096
      // bytes of the body.
      res.status = 503;
      res.set_content(std::string(10000, 'x') + "\xff", "text/plain");
    }
  });
  srv.Start();
  APIClient c({});
  c.UpdateAPIBaseURL(srv.HostPort());
  auto ping = c.PingAPIWithContext(Context());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(json::kErrTooDeep)) << ping.error().Text();
  auto conns = c.GetConnectionsRaw();
  ASSERT_FALSE(conns);
  EXPECT_TRUE(conns.error().Is(net::kErrBodyTooLarge)) << conns.error().Text();

  auto big = c.GetProxyDelay(Context(), "big", "", 100);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::numeric_limits<int64_t>::max());
  auto neg = c.GetProxyDelay(Context(), "neg", "", 100);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "invalid delay format");
  auto bad = c.GetProxyDelay(Context(), "bad", "", 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "mihomo delay failed: HTTP 503: " + std::string(4096, 'x'));
}

}  // namespace
}  // namespace ost::coreproc
