/*
 * Tests LiteService against a real Controller and ProfileStore built in a sandbox directory, with
 * a FaultyEnv so chosen file writes can be made to fail. Each test adds profiles through AddLocal
 * and selects one. It then checks the snapshot, the server listing and its JSON encoding, the
 * desired state the controller records, and the errors for unknown profiles, wrong groups, damaged
 * files and failed writes. SetUp builds and bootstraps the controller before wrapping it in the
 * service, so every test starts from an empty store.
 */
#include "lite/lite_service.h"

#include <gtest/gtest.h>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::lite {
namespace {

using ost::testing::FaultyEnv;

// Two nodes A and B, a select group PROXY and a url-test group Auto over both, and one MATCH rule
// targeting PROXY. The tests expect PROXY as the listing's selector and A as its first selected
// node.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: a.example, port: 443}\n"
    "  - {name: B, type: ss, server: b.example, port: 443}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [A, B]}\n"
    "  - {name: Auto, type: url-test, proxies: [A, B]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Discards every event; the tests read state through the service and the controller instead.
class NullSink final : public EventSink {
 public:
  void Emit(std::string_view, const std::vector<json::Json>&) override {}
};

class LiteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = appcore::Controller::NewController(env, layout, store,
                                                    appcore::Options{&sink, "native-dev", nullptr});
    // An ASSERT failure in SetUp skips the test body, so no test runs against a controller that
    // did not bootstrap.
    ASSERT_TRUE(controller->Bootstrap(Context(), appcore::BootstrapOptions{.NativeLite = true}));
    svc = std::make_unique<LiteService>(*controller);
  }
  // Reuses one input path for every import; each call still yields its own profile id, or an empty
  // string after recording a failure.
  std::string Add(const std::string& name, const std::string& doc = kProfile) {
    sb.WriteFile("in.yaml", doc);
    auto id = svc->AddLocal(sb.Path("in.yaml"), name);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }

  testing::Sandbox sb;
  FaultyEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  int64_t now = 1700000000000;
  // The clock returns now and then increments it, so each call sees a distinct, increasing value.
  profiles::ProfileStore store{env, layout, [this] { return now++; }};
  NullSink sink;
  // Declared after the env, layout, store and sink it is built from, and before svc. Reverse
  // destruction therefore removes the service first, then the controller, then what the controller
  // was given.
  std::unique_ptr<appcore::Controller> controller;
  std::unique_ptr<LiteService> svc;
};

TEST_F(LiteServiceTest, EmptySnapshot) {
  EXPECT_TRUE(svc->Profiles().empty());
  // In an empty store there is no active profile, nothing is desired or running, and TUN is
  // unavailable with a reason. OrderedJson fixes the key order, so the whole dump can be compared
  // as text.
  EXPECT_EQ(json::Dump(json::OrderedJson(svc->Snapshot())),
            R"({"profiles":[],"activeProfile":"","desired":false,"running":false,)"
            R"("systemProxy":false,"tunAvailable":false,"tunReason":"helper_security_not_ready",)"
            R"("requiredCoreVersion":"v1.19.31"})");
  // A listing needs an active profile.
  EXPECT_TRUE(svc->Servers().error().Is(appcore::kErrNoActiveConfig));
}

TEST_F(LiteServiceTest, AddSelectListAndChooseANode) {
  // A non-ASCII name checks that AddLocal accepts UTF-8 names.
  const std::string a = Add("Первый");
  const std::string b = Add("Second");
  auto profiles = svc->Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles.back().id, b) << "a new profile is listed last";

  // An id naming no profile fails and leaves the active profile unset.
  auto unknown = svc->SelectProfile(Context(), "12345");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(appcore::kErrNoActiveConfig));
  EXPECT_EQ(svc->Snapshot().activeProfile, "");

  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  EXPECT_EQ(svc->Snapshot().activeProfile, a);
  // The selection is recorded both in the service's snapshot and in the controller's desired
  // state.
  EXPECT_EQ(controller->ReadDesired().activeConfig, a);
  auto servers = svc->Servers();
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->selector, "PROXY");
  EXPECT_EQ(servers->groups[0].selected, "A");

  struct Case {
    const char* name;
    std::string profile, group, node;
    const char* error;  // null: success
  };
  // The profile must be the active one, the group a select group of it, and the node one of its
  // members. The url-test group Auto is refused even though B is its member. Only the last case
  // changes the choice, which the check after the loop confirms.
  const Case cases[] = {
      {"other profile", b, "PROXY", "B", "profile_changed"},
      {"url-test group", a, "Auto", "B", "selection_not_in_profile"},
      {"missing group", a, "Nope", "B", "selection_not_in_profile"},
      {"missing node", a, "PROXY", "C", "selection_not_in_profile"},
      {"valid", a, "PROXY", "B", nullptr},
  };
  for (const auto& tc : cases) {
    auto st = svc->SelectServer(Context(), tc.profile, tc.group, tc.node);
    if (tc.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << tc.name;
    } else {
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.error) << tc.name;
    }
  }
  EXPECT_EQ(svc->Servers()->groups[0].selected, "B");
}

TEST_F(LiteServiceTest, ChangedProfileFileIsSeenByTheNextListing) {
  const std::string a = Add("A");
  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  ASSERT_EQ(svc->Servers()->nodes[1].name, "B");
  // Same length, one byte changed: only the content tells the versions apart.
  std::string doc = kProfile;
  doc.replace(doc.find("name: B"), 7, "name: C");
  doc.replace(doc.find("[A, B]"), 6, "[A, C]");
  // Overwrites the stored copy directly, bypassing the service, so the next Servers call must
  // reread the file rather than reuse an earlier listing.
  sb.WriteFile("data/Subscriptions/" + a + ".yaml", doc);
  auto servers = svc->Servers();
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->nodes[1].name, "C");
  // The renamed node is now a valid choice, and the old B no longer exists in the file.
  EXPECT_TRUE(svc->SelectServer(Context(), a, "PROXY", "C").has_value());
  EXPECT_EQ(svc->Servers()->groups[0].selected, "C");
  sb.WriteFile("data/Subscriptions/" + a + ".yaml", "proxies: {broken: [\n");
  EXPECT_FALSE(svc->Servers().has_value()) << "a damaged file is an error, not the cached view";
}

// The encoded listing the backend sends follows the file and the recorded
// choices, always equal to the listing's own JSON.
TEST_F(LiteServiceTest, EncodedListingFollowsTheFileAndTheChoices) {
  // Far above this listing's size, so only the later call with 10 bytes hits the limit.
  constexpr size_t kLimit = 1 << 20;
  auto none = svc->ServersJSON(kLimit);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(appcore::kErrNoActiveConfig));

  const std::string a = Add("A");
  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  // Each step's encoded listing must equal the dump of the structured listing byte for byte.
  auto expectCurrent = [&](const char* step) {
    auto text = svc->ServersJSON(kLimit);
    ASSERT_TRUE(text.has_value()) << step << ": " << text.error().Text();
    EXPECT_EQ(**text, json::Dump(json::OrderedJson(*svc->Servers()))) << step;
  };
  expectCurrent("first listing");
  ASSERT_TRUE(svc->SelectServer(Context(), a, "PROXY", "B"));
  expectCurrent("after a choice");
  // The recorded choice appears in the encoding, not only in the structured listing.
  EXPECT_NE((*svc->ServersJSON(kLimit))->find(R"("selected":"B")"), std::string::npos);
  std::string doc = kProfile;
  doc.replace(doc.find("name: B"), 7, "name: C");
  sb.WriteFile("data/Subscriptions/" + a + ".yaml", doc);
  expectCurrent("after the file changed");

  // Ten bytes is smaller than any listing's JSON, so this fails with kErrListingTooLarge.
  auto tooLarge = svc->ServersJSON(10);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_TRUE(tooLarge.error().Is(kErrListingTooLarge));
  sb.WriteFile("data/Subscriptions/" + a + ".yaml", "proxies: {broken: [\n");
  EXPECT_FALSE(svc->ServersJSON(kLimit).has_value()) << "a damaged file is an error";
}

TEST_F(LiteServiceTest, SelectionThatCannotBeRecordedFails) {
  const std::string a = Add("A");
  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  // Makes any write to a path containing offline_nodes fail; SelectServer must then report an
  // error instead of succeeding.
  env.Fail(FaultyEnv::Op::kWrite, [](const std::string& p, const std::string&) {
    return p.find("offline_nodes") != std::string::npos;
  });
  EXPECT_FALSE(svc->SelectServer(Context(), a, "PROXY", "B").has_value());
}

TEST_F(LiteServiceTest, BrokenProfileIsNotSelected) {
  const std::string a = Add("A");
  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  const std::string b = Add("B");
  sb.WriteFile("data/Subscriptions/" + b + ".yaml", "proxies: {A: [unclosed\n");
  // A profile whose file does not parse is refused, and the previous active profile stays.
  EXPECT_FALSE(svc->SelectProfile(Context(), b).has_value());
  EXPECT_EQ(svc->Snapshot().activeProfile, a);
}

TEST_F(LiteServiceTest, DeleteActiveStopsAndClears) {
  const std::string a = Add("A");
  ASSERT_TRUE(svc->SelectProfile(Context(), a));
  ASSERT_TRUE(svc->Delete(Context(), a));
  EXPECT_EQ(svc->Snapshot().activeProfile, "");
  const appcore::DesiredState d = controller->ReadDesired();
  // Deleting the active profile also turns off the core, system proxy and TUN in the desired
  // state.
  EXPECT_FALSE(d.coreRunning || d.systemProxy || d.tun);
  EXPECT_TRUE(svc->Profiles().empty());
  // Deleting an id with a ../ prefix fails.
  EXPECT_FALSE(svc->Delete(Context(), "../" + a).has_value());
}

TEST_F(LiteServiceTest, StopTwiceAndSubscriptionsFailHonestly) {
  // Stop with nothing running succeeds, and a second Stop leaves the desired state unchanged.
  ASSERT_TRUE(svc->Stop(Context()));
  const auto first = controller->ReadDesired();
  ASSERT_TRUE(svc->Stop(Context()));
  const auto second = controller->ReadDesired();
  EXPECT_EQ(first.activeConfig, second.activeConfig);
  EXPECT_FALSE(second.coreRunning || second.systemProxy || second.tun);
  // AddURL, AddDNS and Refresh each return an error in this setup.
  EXPECT_FALSE(svc->AddURL(Context(), "n", "https://example.com/sub", false).has_value());
  EXPECT_FALSE(svc->AddDNS(Context(), "example.com", "n").has_value());
  EXPECT_FALSE(svc->Refresh(Context(), "1").has_value());
}

}  // namespace
}  // namespace ost::lite
