// Subscriptions end to end: the real backend process fetches from a local
// subscription server and a local DNS-over-HTTPS resolver named in the user's
// resolver setting, driven over the real socket.
#include <gtest/gtest.h>

#include <atomic>

#include "testing/backend_client.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::backend {
namespace {

using ost::testing::TestServer;
using testing::BackendClient;
using testing::Sandbox;

// A minimal YAML profile served as the subscription body: one proxy, a select group that holds it,
// and a single rule that sends all traffic to that group.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: a, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [a]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Sends one request and returns its response, skipping the event after it.
json::Json Call(BackendClient& c, const std::string& method, const std::string& params = "") {
  // If the send fails, the caller gets a null JSON value instead of a response.
  if (!c.Send(method, params)) return nullptr;
  json::Json resp = c.Receive();
  (void)c.Receive();
  return resp;
}

TEST(SubscriptionsProcessTest, AddRefreshDnsAndDeleteOverTheSocket) {
  Sandbox sb;
  TestServer srv;
  // The /sub handler writes this counter and the test reads it, so it is atomic; every fetch of
  // the subscription URL adds one.
  std::atomic<int> fetches{0};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    ++fetches;
    // The backend reads these headers into the profile. The usage header supplies the upload,
    // total and expire values checked below, and profile-title supplies the name because the add
    // request sends an empty one.
    res.set_header("Subscription-Userinfo", "upload=10; download=20; total=100; expire=1700000000");
    res.set_header("profile-title", "Home sub");
    res.set_header("profile-fallback-url", "https://mirror.example/sub");
    res.set_header("profile-web-page-url", "https://panel.example/");
    res.set_content(kProfile, "text/yaml");
  });
  // Answers every query with one TXT record (type 16) whose data is the quoted /sub URL, so a DNS
  // add resolves to the same subscription.
  srv.Srv().Get("/dns-query", [&](const httplib::Request&, httplib::Response& res) {
    json::Json answer = {
        {"Status", 0},
        {"Answer", json::Json::array({{{"type", 16}, {"data", "\"" + srv.URL("/sub") + "\""}}})}};
    res.set_content(json::Dump(answer), "application/dns-json");
  });
  // Serves a page instead of a profile, so adding this URL shows what happens when a fetch is
  // rejected.
  srv.Srv().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>login</html>", "text/html");
  });
  srv.Start();
  // Written before the backend process starts, this names the local /dns-query endpoint as the
  // only entry in the user's resolver list.
  sb.WriteFile("cache/Ostrelune.Lite/Settings/user_doh_resolvers.json",
               "[\"" + srv.URL("/dns-query") + "\"]");

  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  // The name is empty here, so the "Home sub" expected below can only come from the profile-title
  // header.
  json::Json r = Call(*c, "profiles.addURL", R"({"name":"","url":")" + srv.URL("/sub") + R"("})");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  r = Call(*c, "profiles.list");
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  const json::Json& p = r["result"][0];
  const std::string id = p["id"];
  EXPECT_EQ(p["name"], "Home sub") << p.dump();
  EXPECT_EQ(p["upload"], 10);
  EXPECT_EQ(p["total"], 100);
  EXPECT_EQ(p["expire"], 1700000000);

  EXPECT_FALSE(Call(*c, "profiles.refresh", R"({"id":")" + id + R"("})").contains("error"));
  // One fetch for the add and one for the refresh.
  EXPECT_EQ(fetches, 2);

  // The domain is looked up through the local resolver, whose TXT answer names /sub, so the
  // subscription is fetched once more and a second profile is created.
  r = Call(*c, "profiles.addDNS", R"({"domain":"example.com","name":"Via DNS"})");
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(fetches, 3) << "the TXT record named the subscription URL";
  EXPECT_EQ(Call(*c, "profiles.list")["result"].size(), 2u);

  // Deleting the URL profile leaves only the one added through DNS.
  EXPECT_FALSE(Call(*c, "profiles.delete", R"({"id":")" + id + R"("})").contains("error"));
  EXPECT_EQ(Call(*c, "profiles.list")["result"].size(), 1u);

  r = Call(*c, "profiles.addURL", R"({"name":"x","url":")" + srv.URL("/html") + R"("})");
  // An HTML body is refused as a profile with the error code operation_failed.
  EXPECT_EQ(r["error"]["code"], "operation_failed");
  EXPECT_EQ(Call(*c, "profiles.list")["result"].size(), 1u) << "a rejected fetch adds nothing";
  // The process is expected to exit with code 0 after shutdown.
  Call(*c, "shutdown");
  EXPECT_EQ(c->WaitExit(), 0);
}

}  // namespace
}  // namespace ost::backend
