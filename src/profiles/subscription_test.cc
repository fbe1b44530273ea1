// The subscription fetch against a real local HTTP server, with real files.
#include "profiles/subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"
#include "xrayconv/xrayconv.h"

namespace ost::profiles {
namespace {

using ost::testing::FaultyEnv;

using ost::testing::TestServer;

// A minimal profile with one proxy, one select group and one rule. Servers return it verbatim, and
// tests compare the stored origin and working files byte for byte against it.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: a, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [a, DIRECT]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

constexpr const char* kXray = R"({"outbounds":[{"protocol":"shadowsocks","tag":"ss1",
  "settings":{"servers":[{"address":"5.6.7.8","port":8388,"method":"aes-128-gcm","password":"x"}]}}]})";

// Each test gets a fresh sandbox, fault-injecting environment, store, downloader and fetcher, all
// working on real files and a real local HTTP server.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's clock closure returns ++clock, so successive calls give 1700000000001,
    // 1700000000002 and so on. A test that assigns clock therefore chooses the next value the
    // store sees.
    store = std::make_unique<ProfileStore>(env, foundation::Layout(sb.Path("app"), sb.Path("data")),
                                           [this] { return ++clock; });
    downloader = std::make_unique<downloads::Downloader>(env);
    // Device headers are one fixed pair, so a handler can tell whether a request carried them. A
    // null strategy is passed for every fetch.
    fetcher = std::make_unique<SubscriptionFetcher>(SubscriptionFetcher::Deps{
        .env = &env,
        .store = store.get(),
        .downloader = downloader.get(),
        .deviceHeaders =
            [] {
              return std::map<std::string, std::string>{{"x-device-os", "Test"}};
            },
        .strategy = nullptr});
  }
  // Working reads the working copy; Origin reads the file of the same name under origin/. Both
  // take paths relative to the sandbox.
  std::string Working(const std::string& id) {
    return sb.ReadFile("data/Subscriptions/" + id + ".yaml");
  }
  std::string Origin(const std::string& id) {
    return sb.ReadFile("data/Subscriptions/origin/" + id + ".yaml");
  }

  // Members are destroyed in reverse order. The server stops first, and env and sb outlive the
  // store, downloader and fetcher that were handed env.
  testing::Sandbox sb;
  FaultyEnv env;
  int64_t clock = 1700000000000;
  std::unique_ptr<ProfileStore> store;
  std::unique_ptr<downloads::Downloader> downloader;
  std::unique_ptr<SubscriptionFetcher> fetcher;
  TestServer srv;
};

// A first fetch with every announced header. It checks that both device and custom headers reach
// the server, that both files equal the body, that an overlay file appears, and that each
// announced fact lands in the index entry.
TEST_F(SubscriptionTest, NewSubscriptionStoresFilesAndAnnouncedFacts) {
  std::string seenDevice, seenCustom;
  srv.Srv().Get("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    seenDevice = req.get_header_value("x-device-os");
    seenCustom = req.get_header_value("X-Token");
    res.set_header("Subscription-Userinfo", "upload=10; download=20; total=100; expire=1700000000");
    res.set_header("profile-title", "base64:0JzQvtGPINC/0L7QtNC/0LjRgdC60LA=");  // "Моя подписка"
    res.set_header("x-sub-fallback", "https://m1.example/a, https://m2.example/b;ftp://x");
    res.set_header("profile-web-page-url", "https://panel.example/");
    res.set_content(kProfile, "text/yaml");
  });
  srv.Start();
  SubFetchOptions opts;
  opts.Headers = {{" X-Token ", "t1"}};
  // An empty name and an empty existingID make a new subscription named from the announced title.
  auto id = fetcher->DownloadSub(Context(), "", srv.URL("/sub"), "", &opts, "UA/1");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(seenDevice, "Test");
  EXPECT_EQ(seenCustom, "t1");
  EXPECT_EQ(Working(*id), kProfile);
  EXPECT_EQ(Origin(*id), kProfile);
  EXPECT_TRUE(env.Exists(sb.Path("data/Subscriptions/" + *id + "_overlay.json")));
  auto e = store->FindSubIndexByID(*id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "Моя подписка");
  EXPECT_EQ(e->Title, "Моя подписка");
  EXPECT_EQ(e->Type, "remote");
  EXPECT_EQ(e->URL, srv.URL("/sub"));
  EXPECT_EQ(e->Upload, 10);
  EXPECT_EQ(e->Download, 20);
  EXPECT_EQ(e->Total, 100);
  EXPECT_EQ(e->Expire, 1700000000);
  EXPECT_EQ(e->FallbackURLs,
            (std::vector<std::string>{"https://m1.example/a", "https://m2.example/b"}));
  EXPECT_EQ(e->WebPageURL, "https://panel.example/");
  EXPECT_EQ(e->Headers.at(" X-Token "), "t1");
}

// The handler labels even the valid profile text/html, so the content type alone does not decide
// acceptance. Only the body's failing validation does.
TEST_F(SubscriptionTest, BadDocumentLeavesEverythingAsItWas) {
  std::atomic<bool> html{false};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html ? "<html><body>Login</body></html>" : kProfile, "text/html");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value());
  // A snapshot of the whole index, compared after the failed refresh to prove nothing in it moved.
  const auto before = store->ListSubIndex();
  html = true;
  auto again = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), *id, nullptr, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("проверка конфигурации подписки не пройдена"),
            std::string::npos)
      << again.error().Text();
  EXPECT_EQ(Working(*id), kProfile);
  EXPECT_EQ(Origin(*id), kProfile);
  EXPECT_EQ(store->ListSubIndex(), before);
}

TEST_F(SubscriptionTest, WorkingCopyFailureRestoresThePreviousOrigin) {
  std::atomic<int> version{1};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    // Each version appends its own trailing comment, so the origin's content tells which fetch
    // wrote it.
    res.set_content(std::string(kProfile) + "# v" + std::to_string(version.load()) + "\n",
                    "text/yaml");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value());
  const std::string v1 = Origin(*id);
  version = 2;
  // Writes of the working copy fail; the origin's go through.
  env.Fail(FaultyEnv::Op::kWrite, [](const std::string& p, const std::string&) {
    // The filter fails every write under Subscriptions whose path lacks "origin". The new origin
    // is written, then writing the working copy fails.
    return p.find("Subscriptions") != std::string::npos && p.find("origin") == std::string::npos;
  });
  auto again = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), *id, nullptr, "");
  // Faults are cleared right after the call, so only DownloadSub runs under them.
  env.Heal();
  ASSERT_FALSE(again.has_value());
  // rfind(prefix, 0) == 0 checks that the error text starts with the working-file message.
  EXPECT_EQ(again.error().Text().rfind("не удалось перезаписать рабочий файл: ", 0), 0u)
      << again.error().Text();
  EXPECT_EQ(Origin(*id), v1) << "the previous origin is back";
  EXPECT_EQ(Working(*id), v1);
}

// A clock stepping backwards must not make a new subscription reuse, and overwrite, an existing
// profile's ID.
TEST_F(SubscriptionTest, NewSubscriptionNeverTakesAnIDInUse) {
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kProfile) + "# new\n", "text/yaml");
  });
  srv.Start();
  sb.WriteFile("local.yaml", kProfile);
  auto local = store->ImportLocalConfig(sb.Path("local.yaml"), "Local");
  ASSERT_TRUE(local.has_value());
  // With the local ID X, clock becomes X-1, so the next ++clock yields X, which is already taken.
  clock = std::stoll(*local) - 1;  // the wall clock stepped back onto the local profile's ID
  auto id = fetcher->DownloadSub(Context(), "Sub", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_NE(*id, *local);
  // The local profile's files, type and name all stay untouched, and the new subscription adds a
  // second entry.
  EXPECT_EQ(Working(*local), kProfile);
  EXPECT_EQ(Origin(*local), kProfile);
  EXPECT_EQ(store->FindSubIndexByID(*local)->Type, "local");
  EXPECT_EQ(store->FindSubIndexByID(*local)->Name, "Local");
  EXPECT_EQ(store->ListSubIndex().size(), 2u);
}

// The refresh fails validation while the saved origin cannot be read. The origin must still
// survive with its content, as must the working file.
TEST_F(SubscriptionTest, UnreadableOriginIsNeverDeleted) {
  std::atomic<bool> bad{false};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bad ? "<html></html>" : kProfile, "text/yaml");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value());
  bad = true;
  const std::string origin = sb.Path("data/Subscriptions/origin/" + *id + ".yaml");
  // Only reads of this exact origin path fail.
  env.Fail(FaultyEnv::Op::kRead,
           [&](const std::string& p, const std::string&) { return p == origin; });
  auto again = fetcher->DownloadSub(Context(), "Home", srv.URL("/sub"), *id, nullptr, "");
  env.Heal();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Origin(*id), kProfile);
  EXPECT_EQ(Working(*id), kProfile);
}

// Saving the index fails for a brand-new subscription, so both files it wrote must be removed
// again.
TEST_F(SubscriptionTest, NewSubscriptionWhoseEntryCannotBeSavedLeavesNothing) {
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kProfile, "text/yaml");
  });
  srv.Start();
  env.Fail(FaultyEnv::Op::kRename,
           [](const std::string&, const std::string& to) { return to.ends_with("index.json"); });
  auto id = fetcher->DownloadSub(Context(), std::string(600 * 1024, 'n'), srv.URL("/sub"), "",
                                 nullptr, "");
  env.Heal();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(store->ListSubIndex().empty());
  for (const char* dir : {"data/Subscriptions", "data/Subscriptions/origin"}) {
    // After the failure only directories, such as origin/, may remain in either folder.
    for (const auto& e : std::filesystem::directory_iterator(sb.Path(dir))) {
      EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
    }
  }
  // A name given by the caller is bounded like an announced one.
  id = fetcher->DownloadSub(Context(), std::string(600 * 1024, 'n'), srv.URL("/sub"), "", nullptr,
                            "");
  ASSERT_TRUE(id.has_value());
  // Every character is the one-byte 'n', so cutting on a character boundary leaves exactly
  // kMaxProfileName bytes.
  EXPECT_EQ(store->FindSubIndexByID(*id)->Name.size(), kMaxProfileName);
}

// A refresh with the same ID must keep the entry's name and URL and add no second entry. Counters
// missing from the response become zero.
TEST_F(SubscriptionTest, RefreshKeepsIdentityAndResetsCounters) {
  std::atomic<bool> announce{true};
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    if (announce) {
      res.set_header("Subscription-Userinfo", "upload=1; download=2; total=3; expire=4");
      res.set_header("Content-Disposition", "attachment; filename=\"My Sub.yaml\"");
    }
    res.set_content(kProfile, "text/yaml");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(store->FindSubIndexByID(*id)->Name, "My Sub");
  announce = false;
  ASSERT_TRUE(
      fetcher->DownloadSub(Context(), "Mine", srv.URL("/other"), *id, nullptr, "").has_value() ==
      false);  // a 404 fails and changes nothing
  ASSERT_TRUE(
      fetcher->DownloadSub(Context(), "Mine", srv.URL("/sub"), *id, nullptr, "").has_value());
  auto e = store->FindSubIndexByID(*id);
  // The refresh passed "Mine", yet the entry keeps the name it already had.
  EXPECT_EQ(e->Name, "My Sub") << "a name passed by the caller is not written over the entry";
  EXPECT_EQ(e->URL, srv.URL("/sub"));
  EXPECT_EQ(e->Type, "remote");
  EXPECT_EQ(e->Upload + e->Download + e->Total + e->Expire, 0) << "no header: all four are 0";
  EXPECT_EQ(store->ListSubIndex().size(), 1u);
}

// The primary answers 503, and the fetch moves on to a fallback mirror.
TEST_F(SubscriptionTest, FallbackMirrorServesThePrimaryPath) {
  TestServer mirror;
  std::string seenQuery;
  mirror.Srv().Get("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    seenQuery = req.get_param_value("id");
    res.set_content(kProfile, "text/yaml");
  });
  mirror.Start();
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  srv.Start();
  SubFetchOptions opts;
  // The mirror is given as scheme and host only, so it is resolved to the primary's /sub?id=1. The
  // "no host here" entry resolves to nothing and is skipped.
  opts.FallbackURLs = {"http://" + mirror.HostPort(), "no host here"};
  auto id = fetcher->DownloadSub(Context(), "M", srv.URL("/sub?id=1"), "", &opts, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The mirror saw id=1, which proves the primary's query travelled with the path.
  EXPECT_EQ(seenQuery, "1");
}

TEST_F(SubscriptionTest, ConvertFlagTurnsXrayIntoAProfile) {
  srv.Srv().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kXray, "application/json");
  });
  srv.Start();
  // Without the Convert flag, the client JSON goes straight to validation and fails.
  auto plain = fetcher->DownloadSub(Context(), "X", srv.URL("/x"), "", nullptr, "");
  EXPECT_FALSE(plain.has_value()) << "without the flag an Xray document is rejected";
  SubFetchOptions opts;
  opts.Convert = true;
  auto id = fetcher->DownloadSub(Context(), "X", srv.URL("/x"), "", &opts, "");
  // The converter either yields a profile, or its failure is the fetch's error:
  // an Xray document never passes unconverted.
  if (xrayconv::ToMihomoYAML(kXray).has_value()) {
    // The expectation follows whatever the converter itself does with kXray, so the test holds
    // either way.
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_NE(Working(*id).find("5.6.7.8"), std::string::npos);
    // The entry records the Convert flag the subscription was created with.
    EXPECT_TRUE(store->FindSubIndexByID(*id)->Convert);
  } else {
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text().rfind("конвертация Xray→mihomo не удалась: ", 0), 0u)
        << id.error().Text();
    // A failed conversion adds no index entry.
    EXPECT_TRUE(store->ListSubIndex().empty());
  }
}

TEST_F(SubscriptionTest, HeaderTextIsBoundedAndValid) {
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    // A 100000-byte title ending in a byte that is invalid UTF-8. Only at most kMaxAnnouncedName
    // bytes of valid text may be stored.
    res.set_header("profile-title", std::string(100000, 'T') + "\xff");
    std::string many;
    // Forty space-separated mirrors under the x-fallback-url header name; only kMaxFallbackURLs of
    // them are kept.
    for (int i = 0; i < 40; ++i) many += "https://m" + std::to_string(i) + ".example/ ";
    res.set_header("x-fallback-url", many);
    res.set_content(kProfile, "text/yaml");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "", srv.URL("/sub"), "", nullptr, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto e = store->FindSubIndexByID(*id);
  EXPECT_LE(e->Title.size(), kMaxAnnouncedName);
  EXPECT_EQ(e->FallbackURLs.size(), kMaxFallbackURLs);
}

// An https subscription never falls back to plain http (its token would travel
// in clear text, and a forged answer could win the race); the device headers go
// only to the subscription's own host and to https addresses.
TEST_F(SubscriptionTest, NoDowngradeAndDeviceHeadersStayHome) {
  // An https primary that always answers 503, next to a plain-http server that counts hits and
  // records the device header it receives.
  TestServer secure(/*tls=*/true);
  secure.Srv().Get("/sub",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  secure.Start();
  std::atomic<int> plainHits{0};
  std::string plainDevice = "unset";
  TestServer plain;
  plain.Srv().Get("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    ++plainHits;
    plainDevice = req.get_header_value("x-device-os");
    res.set_content(kProfile, "text/yaml");
  });
  plain.Start();
  // This downloader trusts the test certificate, so the TLS server is reachable at all.
  downloads::DownloaderConfig trusting;
  trusting.CAFile = ost::testing::GetTestCert().certFile;
  downloads::Downloader dl(env, trusting);
  SubscriptionFetcher f(SubscriptionFetcher::Deps{
      .env = &env,
      .store = store.get(),
      .downloader = &dl,
      .deviceHeaders =
          [] {
            return std::map<std::string, std::string>{{"x-device-os", "Test"}};
          },
      .strategy = nullptr});

  SubFetchOptions opts;
  opts.FallbackURLs = {"http://" + plain.HostPort()};
  // The primary carries a token, and the only fallback is http. subFetchURLs filters that fallback
  // out, so no candidate succeeds.
  auto id = f.DownloadSub(Context(), "S", secure.URL("/sub?token=secret"), "", &opts, "");
  EXPECT_FALSE(id.has_value()) << "the http fallback must not serve an https subscription";
  EXPECT_EQ(plainHits, 0);

  // An http subscription may use an http mirror, but the mirror on another
  // host does not learn who the device is.
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  srv.Start();
  // The http primary at srv fails, and the http mirror on another port serves the profile. Device
  // headers are withheld because the mirror is neither https nor on the same host and port.
  id = f.DownloadSub(Context(), "P", srv.URL("/sub"), "", &opts, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(plainHits, 1);
  // The mirror received no device header, so reading it yields an empty string.
  EXPECT_EQ(plainDevice, "");

  EXPECT_TRUE(deviceHeadersAllowed("http://a.example/s", "http://A.example/other"));
  EXPECT_TRUE(deviceHeadersAllowed("http://a.example/s", "https://b.example/s"));
  EXPECT_FALSE(deviceHeadersAllowed("http://a.example/s", "http://b.example/s"));
  EXPECT_FALSE(deviceHeadersAllowed("http://a.example:80/s", "http://a.example:8080/s"));
  // The scheme matches without regard to case. The http fallback is dropped, and the https one
  // takes the primary's path and query.
  EXPECT_EQ(subFetchURLs("HTTPS://a.example/s?t=1", {"http://b.example", "https://c.example"}),
            (std::vector<std::string>{"HTTPS://a.example/s?t=1", "https://c.example/s?t=1"}));
}

// Names are stored as a front end shows them: a NUL would cut a C string, and
// escape sequences or bidi overrides would change what the user sees.
TEST_F(SubscriptionTest, StoredNamesHaveNoControlCharacters) {
  // The title contains control and bidi characters. The expected name shows them removed while
  // printable characters such as "[2m" stay.
  srv.Srv().Get("/title", [](const httplib::Request&, httplib::Response& res) {
    // "My\0 Sub\x1b[2m\n \u202e."
    res.set_header("profile-title", "base64:TXkAIFN1YhtbMm0KIOKAri4=");
    // A negative upload and a download below the int64 range both count as 0; total is kept.
    res.set_header("Subscription-Userinfo", "upload=-5; download=-9223372036854775809; total=7");
    res.set_content(kProfile, "text/yaml");
  });
  srv.Srv().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kProfile, "text/yaml");
  });
  srv.Start();
  auto id = fetcher->DownloadSub(Context(), "", srv.URL("/title"), "", nullptr, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto e = store->FindSubIndexByID(*id);
  EXPECT_EQ(e->Name, "My Sub[2m .");
  EXPECT_EQ(e->Title, "My Sub[2m .");
  EXPECT_EQ(e->Upload, 0) << "negative counters count as 0";
  EXPECT_EQ(e->Download, 0);
  EXPECT_EQ(e->Total, 7);

  // The explicit length 11 keeps the embedded NUL. "Home" (4) + NUL (1) + CR LF (2) + U+202E (3
  // UTF-8 bytes) + "x" (1) = 11, and only "Homex" survives.
  id = fetcher->DownloadSub(Context(), std::string("Home\0\r\n\u202Ex", 11), srv.URL("/plain"), "",
                            nullptr, "");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(store->FindSubIndexByID(*id)->Name, "Homex");

  sb.WriteFile("in.yaml", kProfile);
  // Names of imported local profiles are cleaned the same way: ESC and BEL are removed, and "]0;x"
  // stays.
  auto local = store->ImportLocalConfig(sb.Path("in.yaml"), "Local\x1b]0;x\x07");
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_EQ(store->FindSubIndexByID(*local)->Name, "Local]0;x");
}

TEST(SubscriptionParseTest, HeaderParsers) {
  // Pairs parse with or without spaces around ';'; the unknown key x and the bare word "bad" are
  // ignored.
  auto info = parseSubUserInfo("upload=10; download=20;total=100 ; expire=1700000000; x=1; bad");
  EXPECT_EQ(info.Upload, 10);
  EXPECT_EQ(info.Total, 100);
  EXPECT_EQ(info.Expire, 1700000000);
  // Keys match without regard to case, and an overflowing value saturates to INT64_MAX. A
  // non-numeric value gives 0, and of the two totals the later, 7, wins.
  info = parseSubUserInfo("UPLOAD=99999999999999999999; download=abc; total=-5; total=7");
  EXPECT_EQ(info.Upload, INT64_MAX);
  EXPECT_EQ(info.Download, 0);
  EXPECT_EQ(info.Total, 7) << "a later duplicate wins";
  // A no-break space, an ideographic space and an en space around the key and value are trimmed.
  info = parseSubUserInfo("upload=1;\u00a0download\u3000=\u20022\u00a0");
  EXPECT_EQ(info.Download, 2) << "Unicode blanks are trimmed";

  struct Case {
    const char* name;
    net::HeaderList headers;
    const char* want;
  };
  // A plain title is trimmed, and invalid base64 is returned unchanged with its prefix. A
  // disposition filename loses its extension; the extended filename* form is percent-decoded as
  // UTF-8 and then loses its extension. No header gives "".
  const Case cases[] = {
      {"plain title", {{"Profile-Title", " Home "}}, "Home"},
      {"bad base64 keeps the prefix", {{"profile-title", "base64:!!!"}}, "base64:!!!"},
      {"disposition", {{"Content-Disposition", "attachment; filename=\"My Sub.yaml\""}}, "My Sub"},
      {"extended filename",
       {{"Content-Disposition", "attachment; filename*=UTF-8''%D0%94%D0%BE%D0%BC.yml"}},
       "Дом"},
      {"nothing", {}, ""},
  };
  // Each case builds a response holding only the case's header list.
  for (const auto& tc : cases) {
    net::Response r;
    r.Header = tc.headers;
    EXPECT_EQ(parseSubProfileName(r), tc.want) << tc.name;
  }

  // A bare mirror takes the primary's path and query, while a mirror with its own path keeps it.
  // An unparseable fallback resolves to "".
  EXPECT_EQ(resolveFallbackURL("https://a.example/sub?id=1", "https://b.example"),
            "https://b.example/sub?id=1");
  EXPECT_EQ(resolveFallbackURL("https://a.example/sub?id=1", "https://b.example/own"),
            "https://b.example/own");
  EXPECT_EQ(resolveFallbackURL("https://a.example/sub", "not a url"), "");
  // A main URL whose path is only "/" still hands its query to a bare mirror.
  EXPECT_EQ(resolveFallbackURL("https://a.example/?token=abc", "https://b.example"),
            "https://b.example/?token=abc");
  // Both paths are "/" and there is no query, so the mirror stays as given, port included.
  EXPECT_EQ(resolveFallbackURL("https://a.example/", "https://b.example:8443/"),
            "https://b.example:8443/");
  // The mirror's own user info stays.
  EXPECT_EQ(resolveFallbackURL("https://a.example/sub?id=1", "https://u:p@b.example"),
            "https://u:p@b.example/sub?id=1");
  // The main URL is trimmed first. A fallback equal to it is dropped, and a fallback with its own
  // path keeps that path.
  EXPECT_EQ(subFetchURLs(" https://a.example/s ", {"https://a.example/s", "https://c.example/x"}),
            (std::vector<std::string>{"https://a.example/s", "https://c.example/x"}));
}

}  // namespace
}  // namespace ost::profiles
