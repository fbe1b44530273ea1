// An Xray client configuration served as a subscription and added with
// conversion on becomes a profile whose servers are the converted nodes; the
// outbound that cannot be converted is missing from the list.
#include <gtest/gtest.h>

#include "testing/backend_client.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::backend {
namespace {

using ost::testing::TestServer;
using testing::BackendClient;
using testing::Sandbox;

// Four outbounds: VLESS over REALITY, Trojan over WebSocket with TLS, VMess over QUIC, and a
// freedom outbound. The document also holds a // comment line, and the successful add shows the
// backend accepts it.
constexpr const char* kXray = R"({
  // a client configuration as panels publish it
  "remarks": "Panel",
  "outbounds": [
    {"tag": "de-reality", "protocol": "vless",
     "settings": {"vnext": [{"address": "de.example.com", "port": 443,
                             "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811",
                                        "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
                        "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                            "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                                            "shortId": "6ba85179e30d4fc2"}}},
    {"tag": "nl-ws", "protocol": "trojan",
     "settings": {"servers": [{"address": "nl.example.com", "port": 443, "password": "secret"}]},
     "streamSettings": {"network": "ws", "security": "tls",
                        "tlsSettings": {"serverName": "nl.example.com"},
                        "wsSettings": {"path": "/ws?ed=2048"}}},
    {"tag": "old-quic", "protocol": "vmess",
     "settings": {"vnext": [{"address": "q.example.com", "port": 443,
                             "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
     "streamSettings": {"network": "quic"}},
    {"tag": "direct", "protocol": "freedom"}
  ]
})";

// Sends one request, returns its response and drops the event that follows it, so each later
// Receive reads the next response. A failed send yields a null value.
json::Json Call(BackendClient& c, const std::string& method, const std::string& params = "") {
  if (!c.Send(method, params)) return nullptr;
  json::Json resp = c.Receive();
  (void)c.Receive();  // the event that follows a change
  return resp;
}

TEST(XraySubscriptionProcessTest, ConvertedNodesAreListed) {
  Sandbox sb;
  TestServer srv;
  // Every request to /xray gets the same Xray document, so the converted add and the raw add below
  // fetch identical bytes.
  srv.Srv().Get("/xray", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kXray, "application/json");
  });
  srv.Start();

  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  // With "convert":true, the backend converts the Xray document instead of requiring a ready
  // profile.
  json::Json r = Call(*c, "profiles.addURL",
                      R"({"name":"Xray","url":")" + srv.URL("/xray") + R"(","convert":true})");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  r = Call(*c, "profiles.list");
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  const std::string id = r["result"][0]["id"];
  // The new profile is selected before servers.list is read, and that listing is then searched for
  // its nodes.
  ASSERT_FALSE(Call(*c, "profiles.select", R"({"id":")" + id + R"("})").contains("error"));

  const json::Json servers = Call(*c, "servers.list");
  ASSERT_TRUE(servers.contains("result")) << servers.dump();
  // Nodes are collected as name/type pairs in listing order, and the vector comparison below is
  // order-sensitive.
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const auto& n : servers["result"]["nodes"]) nodes.emplace_back(n["name"], n["type"]);
  // Only the first two outbounds appear, with their protocol as type. The QUIC VMess outbound and
  // the freedom outbound are expected to be absent.
  const std::vector<std::pair<std::string, std::string>> want = {{"de-reality", "vless"},
                                                                 {"nl-ws", "trojan"}};
  EXPECT_EQ(nodes, want) << servers.dump();

  // Without conversion the same document is refused and nothing is added.
  r = Call(*c, "profiles.addURL", R"({"name":"raw","url":")" + srv.URL("/xray") + R"("})");
  // The same document without conversion fails with operation_failed.
  EXPECT_EQ(r["error"]["code"], "operation_failed") << r.dump();
  // The failed raw add leaves the profile count at one.
  EXPECT_EQ(Call(*c, "profiles.list")["result"].size(), 1u);

  Call(*c, "shutdown");
  EXPECT_EQ(c->WaitExit(), 0);
}

}  // namespace
}  // namespace ost::backend
