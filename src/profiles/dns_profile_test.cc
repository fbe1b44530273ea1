/*
 * Tests the DNS TXT profile lookup: how cleanTXTData unquotes and decodes, how ResolveConfigViaDNS
 * orders resolvers, picks among several TXT answers and reports failures, and how LoadDoHResolvers
 * falls back to the defaults. The network tests run against a local TestServer whose handlers
 * reply with JSON built by Answer and record what the client sent. Handlers must be registered
 * before Start, and the tests then point DoHOptions.resolvers at the server's paths.
 */
#include "profiles/dns_profile.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/encoding.h"
#include "base/json/json.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::profiles {
namespace {

using ost::testing::TestServer;

TEST(DnsProfileTest, CleanTXTData) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Text outside quotes is dropped, and a backslash keeps the next character. Each \DDD is one
  // decimal byte, so "\0651" gives 65 = 'A' followed by a literal '1'. The three escape pairs are
  // the UTF-8 bytes of the three Cyrillic letters.
  const Case cases[] = {
      {R"("abc" "def")", "abcdef"},
      {"  plain text  ", "plain text"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"("a\\b")", R"(a\b)"},
      {R"(outside "in" outside)", "in"},
      {R"("")", ""},
      {R"("name: \208\148\208\190\208\188")", "name: Дом"},
      {R"("\0651")", "A1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(cleanTXTData(tc.raw), tc.want) << tc.raw;
}

// A type-5 record always comes first, and QueryResolver must skip it because only type 16 counts.
// A non-zero status makes the resolver fail with "DoH статус".
std::string Answer(const std::vector<std::string>& datas, int status = 0) {
  json::Json j;
  j["Status"] = status;
  j["Answer"] = json::Json::array();
  j["Answer"].push_back({{"type", 5}, {"data", "\"cname.example.\""}});
  for (const auto& d : datas) j["Answer"].push_back({{"type", 16}, {"data", d}});
  return json::Dump(j);
}

// The slow handler sleeps 5 s against a 300 ms limit, so the first resolver times out and the
// second one answers. The second record's two quoted strings join into 20+10 = 30 'b', which beats
// the 10 'a'. The padded URL is trimmed and reduced to its host.
TEST(DnsProfileTest, FirstGoodResolverWinsWithTheLongestText) {
  TestServer srv;
  std::atomic<int> slowCalls{0};
  std::string seenName, seenAccept;
  srv.Srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++slowCalls;
    srv.Nap(std::chrono::seconds(5));
    res.set_content(Answer({"\"late\""}), "application/dns-json");
  });
  srv.Srv().Get("/good", [&](const httplib::Request& req, httplib::Response& res) {
    seenName = req.get_param_value("name");
    seenAccept = req.get_header_value("Accept");
    res.set_content(Answer({"\"" + std::string(10, 'a') + "\"",
                            "\"" + std::string(20, 'b') + "\" \"" + std::string(10, 'b') + "\""}),
                    "application/dns-json");
  });
  srv.Start();
  DoHOptions opts;
  opts.resolvers = {srv.URL("/slow"), srv.URL("/good")};
  opts.timeout = std::chrono::milliseconds(300);
  auto r = ResolveConfigViaDNS(Context(), " https://sub.example.com/path?x=1 ", opts);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, std::string(30, 'b'));
  EXPECT_EQ(slowCalls, 1) << "the timed-out resolver was tried first";
  EXPECT_EQ(seenName, "sub.example.com") << "a URL is reduced to its host";
  EXPECT_EQ(seenAccept, "application/dns-json");
}

// The SPF text is longer than both candidates but is neither a URL nor a profile. The resolver URL
// already carries "?key=k1", so the name is appended after '&'.
TEST(DnsProfileTest, TheRecordThatIsAProfileOrURLWins) {
  TestServer srv;
  const std::string spf =
      "v=spf1 include:_spf.mail.example ip4:192.0.2.0/24 ~all " + std::string(80, 'x');
  const std::string url = "https://sub.example/s";
  const std::string profile = "proxies:\n  - {name: a, type: ss, server: h, port: 1}\n";
  std::string texts = "url";
  std::string seenQuery;
  srv.Srv().Get("/q", [&](const httplib::Request& req, httplib::Response& res) {
    seenQuery = req.get_param_value("key") + "|" + req.get_param_value("name");
    const std::string body = texts == "url" ? url : "base64:" + EncodeBase64(profile);
    res.set_content(
        Answer({"\"" + spf + "\"", "\"" + body + "\"", "\"google-site-verification=abc\""}),
        "application/dns-json");
  });
  srv.Start();
  DoHOptions opts;
  opts.resolvers = {srv.URL("/q?key=k1")};
  auto r = ResolveConfigViaDNS(Context(), "example.com", opts);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, url) << "a URL beats a longer SPF record";
  EXPECT_EQ(seenQuery, "k1|example.com") << "the resolver's own query is kept";
  // The Base64 profile counts as usable only after it is decoded, yet the text is returned as
  // published, with its "base64:" prefix.
  texts = "profile";
  r = ResolveConfigViaDNS(Context(), "example.com", opts);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->rfind("base64:", 0), 0u) << *r;

  // In a URL, HostPort keeps the port, so both forms reach the port check and fail with the same
  // message.
  for (const char* withPort : {"example.com:8443", "https://example.com:8443/x"}) {
    auto bad = ResolveConfigViaDNS(Context(), withPort, opts);
    ASSERT_FALSE(bad.has_value()) << withPort;
    EXPECT_EQ(bad.error().Text(), "домен не может содержать порт: example.com:8443") << withPort;
  }
}

TEST(DnsProfileTest, FailuresReportTheLastResolver) {
  TestServer srv;
  srv.Srv().Get("/http500",
                [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  srv.Srv().Get("/nxdomain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Answer({}, 3), "application/dns-json");
  });
  srv.Srv().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Answer({}), "application/dns-json");
  });
  srv.Srv().Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, '['), "application/dns-json");
  });
  srv.Start();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;  // empty: any error
  };
  // Only the last resolver's failure is reported. In "no txt", the NXDOMAIN status error is
  // replaced by "not found" from the empty answer. The unparseable body's message is not fixed, so
  // any error passes.
  const Case cases[] = {
      {"http status", {"/http500"}, "DoH " + srv.URL("/http500") + ": HTTP 500"},
      {"dns status", {"/http500", "/nxdomain"}, "DoH статус 3"},
      {"no txt", {"/nxdomain", "/empty"}, "TXT-записи не найдены для example.com"},
      {"bad json", {"/garbage"}, ""},
  };
  for (const auto& tc : cases) {
    DoHOptions opts;
    opts.resolvers.clear();
    for (const auto& p : tc.paths) opts.resolvers.push_back(srv.URL(p));
    auto r = ResolveConfigViaDNS(Context(), "example.com", opts);
    ASSERT_FALSE(r.has_value()) << tc.name;
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().Text(), tc.want) << tc.name;
    }
  }
  // With no resolvers the loop never runs and no failure is recorded, which gives the generic
  // message. A blank domain fails before any query.
  DoHOptions none;
  none.resolvers.clear();
  EXPECT_EQ(ResolveConfigViaDNS(Context(), "example.com", none).error().Text(),
            "не удалось получить TXT-запись");
  EXPECT_EQ(ResolveConfigViaDNS(Context(), "   ").error().Text(), "пустой домен");
}

// LoadDoHResolvers reads the setting "doh_resolvers" from this file. An empty array is treated
// like a missing setting and gives the defaults.
TEST(DnsProfileTest, ResolverListComesFromTheSetting) {
  testing::Sandbox sb;
  platform::Env& env = platform::Default();
  foundation::Layout layout(sb.Path("app"), sb.Path("data"));
  EXPECT_EQ(LoadDoHResolvers(env, layout), DefaultDoHResolvers());
  sb.WriteFile("data/Settings/user_doh_resolvers.json", R"(["https://doh.example/q"])");
  EXPECT_EQ(LoadDoHResolvers(env, layout), std::vector<std::string>{"https://doh.example/q"});
  sb.WriteFile("data/Settings/user_doh_resolvers.json", "[]");
  EXPECT_EQ(LoadDoHResolvers(env, layout), DefaultDoHResolvers()) << "an empty list is no list";
}

}  // namespace
}  // namespace ost::profiles
