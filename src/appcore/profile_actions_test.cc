// Subscription actions of the controller against a local HTTP server that
// plays both the subscription server and the DNS-over-HTTPS resolver.
#include <gtest/gtest.h>

#include "appcore/controller.h"
#include "base/encoding.h"
#include "platform/native_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::appcore {
namespace {

using ost::testing::TestServer;

// A minimal profile with one proxy, one select group and a catch-all rule. /sub serves it, the
// tests also write it as a local file, and it is sent Base64-encoded in a TXT record.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: a, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [a]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

class NullSink final : public EventSink {
 public:
  void Emit(std::string_view, const std::vector<json::Json>&) override {}
};

class ProfileActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kProfile, "text/yaml");
    });
    // Every DoH query gets one answer record of type 16 whose data is the current txt field, so
    // each case sets txt before asking.
    srv.Srv().Get("/dns", [this](const httplib::Request&, httplib::Response& res) {
      json::Json answer = {{"Status", 0},
                           {"Answer", json::Json::array({{{"type", 16}, {"data", txt}}})}};
      res.set_content(json::Dump(answer), "application/dns-json");
    });
    srv.Start();
    controller =
        Controller::NewController(env, layout, store, Options{&sink, "native-dev", nullptr});
    // Hands the controller the fetcher and a DoH resolver pointing at the test server's /dns
    // route; the DoH options are rebuilt each time they are asked for.
    controller->SetSubscriptionServices(
        SubscriptionServices{.fetcher = &fetcher, .dohOptions = [this] {
                               profiles::DoHOptions o;
                               o.resolvers = {srv.URL("/dns")};
                               return o;
                             }});
  }

  testing::Sandbox sb;
  platform::NativeEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  downloads::Downloader downloader{env};
  profiles::SubscriptionFetcher fetcher{
      profiles::SubscriptionFetcher::Deps{.env = &env,
                                          .store = &store,
                                          .downloader = &downloader,
                                          .deviceHeaders = nullptr,
                                          .strategy = nullptr}};
  NullSink sink;
  TestServer srv;
  std::string txt;
  std::unique_ptr<Controller> controller;
};

TEST_F(ProfileActionsTest, AddAndRefreshSubscriptions) {
  // Adding "Home" creates exactly one index entry; refreshing it by its ID succeeds, while an
  // unknown ID gives "subscription not found".
  ASSERT_TRUE(controller->UpdateSub(Context(), "Home", srv.URL("/sub"), false));
  auto items = store.ListSubIndex();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "Home");
  EXPECT_TRUE(controller->UpdateSingleSub(Context(), items[0].ID));
  EXPECT_EQ(controller->UpdateSingleSub(Context(), "missing").error().Text(),
            "subscription not found");

  sb.WriteFile("local.yaml", kProfile);
  auto local = store.ImportLocalConfig(sb.Path("local.yaml"), "L");
  ASSERT_TRUE(local.has_value());
  // A local profile's ID is refused with the same error as an unknown ID.
  EXPECT_EQ(controller->UpdateSingleSub(Context(), *local).error().Text(), "subscription not found")
      << "a local profile has nothing to refresh";
}

TEST_F(ProfileActionsTest, DnsPublishedProfiles) {
  // The TXT data keeps its surrounding quotes; a plain URL inside them is added as a subscription
  // and returned unchanged.
  txt = "\"" + srv.URL("/sub") + "\"";
  auto url = controller->AddSubscriptionViaDNS(Context(), "example.com", "Via DNS");
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  EXPECT_EQ(*url, srv.URL("/sub"));

  // "base64:" + Base64 of the profile document: imported as a local profile.
  const std::string b64 = EncodeBase64(kProfile);
  txt = "\"base64:" + b64 + "\"";
  // A name of a single space leads to the default name "DNS-конфиг" and a profile of type local.
  auto id = controller->AddSubscriptionViaDNS(Context(), "example.com", " ");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto entry = store.FindSubIndexByID(*id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Name, "DNS-конфиг");
  EXPECT_EQ(entry->Type, "local");

  // A value of only spaces inside the quotes counts as an empty record.
  txt = "\"  \"";
  EXPECT_EQ(controller->AddSubscriptionViaDNS(Context(), "example.com", "").error().Text(),
            "TXT-запись пуста");
}

}  // namespace
}  // namespace ost::appcore
