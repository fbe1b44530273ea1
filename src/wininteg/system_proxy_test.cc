// The system proxy's decisions against the JSON stand-in of the user's
// settings: the user's own options survive every on/off cycle and a crash.
#include "wininteg/system_proxy.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/json/json.h"
#include "platform/device_facts.h"
#include "testing/sandbox.h"

namespace ost::wininteg {
namespace {

using platform::ConnectionProxy;
using platform::kProxyTypeAutoDetect;
using platform::kProxyTypeAutoProxyURL;
using platform::kProxyTypeDirect;
using platform::kProxyTypeProxy;

// The exact flag set EnableSystemProxy is expected to write, direct plus proxy with no auto-detect
// or PAC bit; tests compare against it with ==, so any extra bit left on a connection fails them.
constexpr uint32_t kOurs = kProxyTypeDirect | kProxyTypeProxy;

// "Automatically detect settings", a PAC script and a corporate proxy.
ConnectionProxy CorporateUser() {
  // All four flag bits are set, together with a server, a bypass list and a PAC URL, so a restore
  // that loses any one field or bit fails the equality checks.
  return {kProxyTypeDirect | kProxyTypeProxy | kProxyTypeAutoProxyURL | kProxyTypeAutoDetect,
          "corp.example:8080", "*.corp.example;<local>", "http://wpad.corp.example/proxy.pac"};
}
ConnectionProxy VpnUser() {
  // The proxy bit is off while a server text is still set, and the PAC URL is empty, so a restore
  // must bring back a server string that was not in use.
  return {kProxyTypeDirect | kProxyTypeAutoDetect, "vpn.example:3128", "10.*", ""};
}

// Settings that fail chosen writes, over the stand-in.
class FailingSettings : public platform::InternetSettings {
 public:
  // Holds the wrapped settings by reference, so they must outlive this object; every call is
  // forwarded unless its flag asks for a failure.
  explicit FailingSettings(platform::InternetSettings& inner) : inner_(inner) {}
  // Refuses only writes to the default connection, whose name is empty; writes to phonebook
  // entries still go through to the inner settings.
  bool failDefaultApply = false;
  // Refuses reads of every connection, the default and entries alike.
  bool failQuery = false;
  Result<ConnectionProxy> Query(const std::string& c) override {
    if (failQuery) return Error("query refused");
    return inner_.Query(c);
  }
  Status Apply(const std::string& c, const ConnectionProxy& p, uint32_t fields) override {
    if (failDefaultApply && c.empty()) return Error("Access is denied.");
    return inner_.Apply(c, p, fields);
  }
  Result<std::vector<std::string>> PhonebookEntries() override { return inner_.PhonebookEntries(); }
  void NotifyChanged() override { inner_.NotifyChanged(); }
  Result<platform::RegistryProxy> ReadRegistry() override { return inner_.ReadRegistry(); }

 private:
  platform::InternetSettings& inner_;
};

// Each test gets a fresh sandbox holding a data directory and a file-backed InternetSettings at
// inet.json, so tests share no state.
class SystemProxyTest : public ::testing::Test {
 protected:
  // sb_ is declared before dataDir_ and settings_, so it is constructed first and its paths are
  // valid in these initialisers.
  SystemProxyTest()
      : dataDir_(sb_.Path("data")),
        settings_(platform::NewFileInternetSettings(sb_.Path("inet.json"))) {
    // Writing this file creates the data directory; FailuresChangeNothing also uses this file as a
    // directory path that cannot hold the marker.
    sb_.WriteFile("data/.keep", "");
  }

  // The user's starting point: a corporate default connection and one VPN entry.
  void StartCorporate() {
    sb_.WriteFile("inet.json", R"({"phonebook": ["Office VPN"]})");
    ASSERT_TRUE(settings_->Apply("", CorporateUser(), platform::kProxyFieldsAll).has_value());
    ASSERT_TRUE(settings_->Apply("Office VPN", VpnUser(), platform::kProxyFieldsAll).has_value());
  }
  // Assumes the query succeeds and has no fallback value.
  ConnectionProxy Get(const std::string& conn) { return settings_->Query(conn).value(); }
  // Asks SystemProxy for the marker path, while Marker reads a fixed file name; the tests rely on
  // both naming the same file in dataDir_.
  bool MarkerExists() { return platform::Default().Exists(proxy().MarkerPath()); }
  json::Json Marker() { return json::Parse(sb_.ReadFile("data/system_proxy_state.json")).value(); }
  int Notifications() {
    return json::Parse(sb_.ReadFile("inet.json")).value().value("notifications", 0);
  }
  // A new SystemProxy for each call, so anything carried between calls lives only in the settings
  // and the marker file, as it would across restarts.
  SystemProxy proxy() { return SystemProxy(platform::Default(), *settings_, dataDir_); }

  testing::Sandbox sb_;
  std::string dataDir_;
  std::unique_ptr<platform::InternetSettings> settings_;
};

// A server is ours only when the trimmed text equals host:port, or when every entry of a
// scheme=value list does, with the scheme in any case; a port that only starts like ours never
// matches, and a socks-only list does not count.
TEST(ServerIsOursTest, ExactCompareOnly) {
  struct Case {
    const char* name;
    const char* server;
    bool want;
  };
  const Case cases[] = {
      {"same", "127.0.0.1:7890", true},
      {"blanks around", " 127.0.0.1:7890 ", true},
      {"shorter port", "127.0.0.1:789", false},
      {"longer port", "127.0.0.1:78901", false},
      {"other host", "127.0.0.2:7890", false},
      {"empty", "", false},
      {"per scheme, all ours", "http=127.0.0.1:7890;https=127.0.0.1:7890", true},
      {"per scheme, upper case", "HTTP=127.0.0.1:7890", true},
      {"per scheme, one is the user's", "http=127.0.0.1:7890;https=corp:8080", false},
      {"per scheme, port prefix", "http=127.0.0.1:78900", false},
      {"socks only", "socks=127.0.0.1:7890", false},
  };
  // The case name goes to the output, so a failure shows which case broke.
  for (const auto& tc : cases)
    EXPECT_EQ(ServerIsOurs(tc.server, "127.0.0.1:7890"), tc.want) << tc.name;
}

// Encoding puts host, port and enabledAt first; decoding accepts markers without a snapshot, drops
// bad snapshot parts one by one, and rejects a marker whose host or port is missing, mistyped or
// out of range.
TEST(OwnedProxyStateTest, EncodingAndOlderMarkers) {
  ownedProxyState s{"127.0.0.1", 7890, 1700000000, CorporateUser(), {{"Office VPN", VpnUser()}}};
  const std::string text = EncodeOwnedProxyState(s);
  // rfind with position 0 tests for a prefix: the result is 0 only if the text starts with the
  // expected lines.
  EXPECT_EQ(text.rfind(
                "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 7890,\n  \"enabledAt\": 1700000000", 0),
            0u)
      << text;
  auto back = DecodeOwnedProxyState(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->previous, CorporateUser());
  EXPECT_EQ(back->previousEntries.at("Office VPN"), VpnUser());

  // An older marker with no snapshot fields still decodes; previous is left empty rather than
  // failing.
  auto old = DecodeOwnedProxyState(R"({"host":"127.0.0.1","port":7890,"enabledAt":5})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->port, 7890);
  EXPECT_FALSE(old->previous.has_value());

  // The string "x" for flags drops the whole previous snapshot; entry b, being a number, is
  // dropped while entry a is kept, which gives a size of 1.
  auto badSnapshot = DecodeOwnedProxyState(
      R"({"host":"h","port":1,"previous":{"flags":"x"},"previousEntries":{"a":{"flags":1},"b":7}})");
  ASSERT_TRUE(badSnapshot.has_value());
  EXPECT_FALSE(badSnapshot->previous.has_value());
  EXPECT_EQ(badSnapshot->previousEntries.size(), 1u);

  // These are the empty text, a non-object, a missing port, a numeric host, a port above 65535 and
  // a port given as a string; each must fail to decode.
  for (const char* bad : {"", "[]", R"({"host":"h"})", R"({"host":1,"port":2})",
                          R"({"host":"h","port":70000})", R"({"host":"h","port":"7890"})"}) {
    EXPECT_FALSE(DecodeOwnedProxyState(bad).has_value()) << bad;
  }
}

TEST_F(SystemProxyTest, EnableSetsEveryConnectionAndTheMarker) {
  StartCorporate();
  // Enable must write both the default connection and the phonebook entry, and record the user's
  // earlier values of both in the marker.
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  for (const char* conn : {"", "Office VPN"}) {
    const ConnectionProxy p = Get(conn);
    EXPECT_EQ(p.flags, kOurs) << conn;
    EXPECT_EQ(p.server, "127.0.0.1:7890") << conn;
    EXPECT_EQ(p.bypass, kDefaultProxyBypass) << conn;
  }
  auto state = proxy().GetSystemProxyState();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Enabled);
  EXPECT_EQ(state->Server, "127.0.0.1:7890");
  const json::Json m = Marker();
  EXPECT_EQ(m["host"], "127.0.0.1");
  EXPECT_EQ(m["port"], 7890);
  // Only a lower bound is checked, because the value depends on the clock.
  EXPECT_GT(m["enabledAt"].get<int64_t>(), 1600000000);
  EXPECT_EQ(m["previous"]["server"], "corp.example:8080");
  EXPECT_EQ(m["previousEntries"]["Office VPN"]["server"], "vpn.example:3128");
  // One notification covers the whole enable, not one per connection.
  EXPECT_EQ(Notifications(), 1);
}

// A second enable, with the marker already present, must keep the first snapshot; if it took a new
// one, disable would bring back the proxy at port 7890 instead of the user's.
TEST_F(SystemProxyTest, UserSettingsSurviveOnOffCycles) {
  StartCorporate();
  // Twice on (the second with another port, as after a core restart), then off.
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7891, kDefaultProxyBypass).has_value());
  // The marker follows the latest port even though its snapshot stays the same.
  EXPECT_EQ(Marker()["port"], 7891);
  ASSERT_TRUE(proxy().DisableSystemProxy().has_value());
  EXPECT_EQ(Get(""), CorporateUser());
  EXPECT_EQ(Get("Office VPN"), VpnUser());
  EXPECT_FALSE(MarkerExists());
  auto state = proxy().GetSystemProxyState();
  ASSERT_TRUE(state.has_value());
  // After disable, the state read back reports the user's own server again.
  EXPECT_EQ(state->Server, "corp.example:8080");

  // A second full cycle restores the same, not an intermediate state.
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  // A second full cycle restores the same, not an intermediate state.
  ASSERT_TRUE(proxy().DisableSystemProxy().has_value());
  EXPECT_EQ(Get(""), CorporateUser());
  EXPECT_EQ(Get("Office VPN"), VpnUser());
}

// Enable leaves its marker with no disable after it; a new SystemProxy restores the snapshot only
// while the default connection's server is still exactly ours, and deletes the marker in either
// case.
TEST_F(SystemProxyTest, CrashRecoveryAtStartup) {
  struct Case {
    const char* name;
    const char* userServerAfterCrash;  // nullptr: the user changed nothing
    bool wantRestored;
  };
  const Case cases[] = {
      {"ours still in force", nullptr, true},
      {"user pointed it elsewhere", "other.example:3128", false},
      {"user's port only starts like ours", "127.0.0.1:789", false},
  };
  for (const auto& tc : cases) {
    StartCorporate();
    ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
    // The process dies here; a new one starts.
    if (tc.userServerAfterCrash) {
      ConnectionProxy mine{kOurs, tc.userServerAfterCrash, "", ""};
      ASSERT_TRUE(settings_->Apply("", mine, platform::kProxyFieldsAll).has_value());
    }
    // Taken after the user's change, so the unrestored cases can check that recovery left the
    // connection exactly as it found it.
    const ConnectionProxy before = Get("");
    // Built directly rather than through proxy(), so the same object runs recovery twice.
    SystemProxy restarted(platform::Default(), *settings_, dataDir_);
    auto changed = restarted.RecoverAfterUncleanExit();
    ASSERT_TRUE(changed.has_value()) << tc.name << ": " << changed.error().Text();
    EXPECT_EQ(*changed, tc.wantRestored) << tc.name;
    EXPECT_EQ(Get(""), tc.wantRestored ? CorporateUser() : before) << tc.name;
    EXPECT_FALSE(MarkerExists()) << tc.name << ": the marker is gone either way";
    // Nothing left to do at the next start.
    EXPECT_FALSE(restarted.RecoverAfterUncleanExit().value()) << tc.name;
  }
}

// A marker with no usable snapshot makes disable clear only the proxy bit of the default
// connection; the server text, PAC URL and auto-detect stay, and the marker is deleted.
TEST_F(SystemProxyTest, DisableWithoutSnapshotClearsOnlyTheProxyBit) {
  StartCorporate();
  // Our server on top of the user's auto-detect and PAC bits.
  ConnectionProxy ours{kOurs | kProxyTypeAutoDetect | kProxyTypeAutoProxyURL, "127.0.0.1:7890",
                       "<local>", "http://wpad.corp.example/proxy.pac"};
  ASSERT_TRUE(settings_->Apply("", ours, platform::kProxyFieldsAll).has_value());
  struct Case {
    const char* name;
    const char* marker;
  };
  const Case cases[] = {
      {"marker of an older version", R"({"host":"127.0.0.1","port":7890,"enabledAt":1})"},
      {"unreadable marker", "{not json"},
  };
  for (const auto& tc : cases) {
    // Only the flags are written again, because the previous iteration's disable cleared the proxy
    // bit; the other fields are still in place.
    ASSERT_TRUE(settings_->Apply("", ours, platform::kProxyFieldFlags).has_value());
    // The marker is written directly at its fixed path, bypassing Enable.
    sb_.WriteFile("data/system_proxy_state.json", tc.marker);
    ASSERT_TRUE(proxy().DisableSystemProxy().has_value()) << tc.name;
    const ConnectionProxy p = Get("");
    // The expected flags are ours with only kProxyTypeProxy removed.
    EXPECT_EQ(p.flags, kProxyTypeDirect | kProxyTypeAutoDetect | kProxyTypeAutoProxyURL) << tc.name;
    EXPECT_EQ(p.server, "127.0.0.1:7890") << tc.name << ": the server text stays";
    EXPECT_EQ(p.autoConfigURL, ours.autoConfigURL) << tc.name;
    EXPECT_FALSE(MarkerExists()) << tc.name;
  }
}

TEST_F(SystemProxyTest, DisableWithoutMarkerLeavesTheUsersProxyAlone) {
  // A complete shutdown disables unconditionally; a proxy this system did not
  // set (no marker) is the user's and survives it.
  StartCorporate();
  // Disable must report success even when there is nothing of ours to undo.
  ASSERT_TRUE(proxy().DisableSystemProxy().has_value());
  EXPECT_EQ(Get(""), CorporateUser());
  EXPECT_EQ(Get("Office VPN"), VpnUser());
  // Zero shows that no notification is sent when nothing changed.
  EXPECT_EQ(Notifications(), 0);
}

// After the user points the default connection elsewhere, disable leaves it as it is but still
// restores the entry that points at us.
TEST_F(SystemProxyTest, DisableLeavesAConnectionTheUserHasTakenBack) {
  StartCorporate();
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  // Our flags but a server that is not ours, so ServerIsOurs rejects it.
  const ConnectionProxy mine{kOurs, "home.example:8118", "<local>", ""};
  ASSERT_TRUE(settings_->Apply("", mine, platform::kProxyFieldsAll).has_value());
  ASSERT_TRUE(proxy().DisableSystemProxy().has_value());
  EXPECT_EQ(Get(""), mine);
  EXPECT_EQ(Get("Office VPN"), VpnUser()) << "the entry still pointed at us";
  EXPECT_FALSE(MarkerExists());
}

TEST_F(SystemProxyTest, EnableWhileOursWithoutMarkerNeverRestoresOurProxy) {
  StartCorporate();
  // A proxy of ours whose marker was lost: the copy taken now must not bring it back.
  ConnectionProxy stranded = CorporateUser();
  // Only the server text changes; the proxy, auto-detect and PAC bits of the corporate settings
  // stay on.
  stranded.server = "127.0.0.1:7890";
  ASSERT_TRUE(settings_->Apply("", stranded, platform::kProxyFieldsAll).has_value());
  // With no marker, this enable's snapshot records our own proxy as the user's.
  ASSERT_TRUE(proxy().EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  ASSERT_TRUE(proxy().DisableSystemProxy().has_value());
  const ConnectionProxy p = Get("");
  // Disable must clear the proxy bit instead of restoring the recorded copy, while keeping
  // auto-detect and the PAC URL.
  EXPECT_EQ(p.flags & kProxyTypeProxy, 0u);
  EXPECT_EQ(p.flags & kProxyTypeAutoDetect, kProxyTypeAutoDetect);
  EXPECT_EQ(p.autoConfigURL, stranded.autoConfigURL);
}

// Each failure is reported with its own error text and leaves the user's settings and the marker
// as they were.
TEST_F(SystemProxyTest, FailuresChangeNothing) {
  StartCorporate();
  // The wrapper forwards to settings_, so Get and the marker checks see the same data that sp
  // writes.
  FailingSettings failing(*settings_);
  SystemProxy sp(platform::Default(), failing, dataDir_);

  failing.failDefaultApply = true;
  auto st = sp.EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass);
  ASSERT_FALSE(st.has_value());
  // The text is a fixed prefix followed by the inner error's text.
  EXPECT_EQ(st.error().Text(),
            "не удалось задать прокси для подключения по умолчанию: Access is denied.");
  EXPECT_EQ(Get("Office VPN"), VpnUser()) << "entries are not touched when the default fails";
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(Notifications(), 0);

  failing.failDefaultApply = false;
  failing.failQuery = true;
  // Only the error text is checked for a refused read.
  st = sp.EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "не удалось прочитать текущие параметры прокси: query refused");
  // Cleared so that the later steps can read again.
  failing.failQuery = false;

  // No place for the marker (its directory is a file): the user's options
  // would have no copy.
  SystemProxy noDir(platform::Default(), *settings_, sb_.Path("data/.keep"));
  st = noDir.EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass);
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, since the rest is the file system's message.
  EXPECT_EQ(st.error().Text().rfind("не удалось сохранить параметры прокси пользователя: ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(Get(""), CorporateUser());

  // A failed disable keeps the marker, so a later one can still restore.
  ASSERT_TRUE(sp.EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  failing.failDefaultApply = true;
  st = sp.DisableSystemProxy();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "не удалось отключить параметры прокси: Access is denied.");
  // The marker survives the failed disable, so the retry below can still restore from its
  // snapshot.
  EXPECT_TRUE(MarkerExists());
  failing.failDefaultApply = false;
  ASSERT_TRUE(sp.DisableSystemProxy().has_value());
  EXPECT_EQ(Get(""), CorporateUser());
}

// The system's own settings (WinINet on Windows): on, read back, off. The
// user's settings are put back when the test ends.
TEST(SystemProxySystemTest, EnableReadDisableOnTheDefaultConnection) {
  // The data directory is created here, the same way as in the fixture constructor.
  testing::Sandbox sb;
  sb.WriteFile("data/.keep", "");
#ifdef _WIN32
  auto settings = platform::SystemInternetSettings();
#else
  auto settings = platform::NewFileInternetSettings(sb.Path("inet.json"));
#endif
  // Taken before anything changes, both to compare against after disable and to put back at the
  // end.
  auto saved = settings->Query("");
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  SystemProxy sp(platform::Default(), *settings, sb.Path("data"));

  ASSERT_TRUE(sp.EnableSystemProxy("127.0.0.1", 7890, kDefaultProxyBypass).has_value());
  auto on = sp.GetSystemProxyState();
  ASSERT_TRUE(on.has_value()) << on.error().Text();
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->Server, "127.0.0.1:7890");
  EXPECT_TRUE(platform::Default().Exists(sp.MarkerPath()));

  ASSERT_TRUE(sp.DisableSystemProxy().has_value());
  auto off = sp.GetSystemProxyState();
  ASSERT_TRUE(off.has_value()) << off.error().Text();
  // After disable, the reported state matches whether the user's saved settings had the proxy bit.
  EXPECT_EQ(off->Enabled, (saved->flags & kProxyTypeProxy) != 0);
  EXPECT_FALSE(platform::Default().Exists(sp.MarkerPath()));
  auto after = settings->Query("");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->server, saved->server);
  // Under Wine only the server is compared.
  if (platform::RunningUnderWine()) {
    std::cout << "bypass list and PAC not compared: Wine keeps neither\n";
  } else {
    EXPECT_EQ(*after, *saved);
  }
  (void)settings->Apply("", *saved, platform::kProxyFieldsAll);
  // Sent after putting the saved settings back, whatever that write returned.
  settings->NotifyChanged();
}

}  // namespace
}  // namespace ost::wininteg
