// FetchSmallFileAtomic against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "downloads/downloader.h"
#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::downloads {
namespace {

using namespace std::chrono_literals;
using ost::testing::TestServer;

// Exercises FetchSmallFileAtomic end to end against local HTTP and HTTPS test servers: each test
// registers handlers, starts the server, calls the fetch and then checks the destination file,
// leftover ".tmp" and ".bak" files and the exact error text. A shared fixture gives each test a
// sandbox with "sub" and "case" directories, a native Env and a Downloader whose config trusts the
// test certificate and shrinks tick and retry waits to milliseconds, so failing cases end quickly.
// Stalling handlers loop on srv.Nap and stop once it returns false. The last test swaps in a
// FaultyEnv to inject a sync failure and to record the order of file operations.
DownloaderConfig FastConfig() {
  DownloaderConfig cfg;
  cfg.CAFile = ost::testing::GetTestCert().certFile;
  cfg.TickInterval = 20ms;
  cfg.RetryWaitUnit = 1ms;
  cfg.ReplaceRetryWait = 1ms;
  return cfg;
}

// Each test gets a fresh sandbox and downloader, so destination files and downloader state do not
// carry over between tests.
class FetchTest : public ::testing::Test {
 protected:
  ost::testing::Sandbox sb_;
  platform::NativeEnv env_;
  // Members are constructed in declaration order, so env_ already exists when dl_ is built from
  // it.
  Downloader dl_{env_, FastConfig()};

  // ASSERT stops the test at setup if either destination directory cannot be created.
  void SetUp() override {
    ASSERT_TRUE(env_.CreateDirs(sb_.Path("sub"), 0755));
    ASSERT_TRUE(env_.CreateDirs(sb_.Path("case"), 0755));
  }

  // Every fetch writes to sub/origin.yaml unless the caller overrides DestPath, as the
  // case-variant test does.
  Options Opts(std::vector<std::string> urls) {
    Options o;
    o.URLs = std::move(urls);
    o.DestPath = sb_.Path("sub/origin.yaml");
    return o;
  }
  std::string Dest() { return sb_.ReadFile("sub/origin.yaml"); }
};

// Turns a Status into a plain string, "OK" on success, so expected messages can be compared with
// EXPECT_EQ and a mismatch prints the actual text.
std::string ErrText(const Status& st) { return st ? std::string("OK") : st.error().Text(); }

// Three candidates race. /stall sends headers and then a space every 10ms forever, /html answers
// at once but is rejected by the validator, and /good answers after 30ms. The good body must win
// and be transformed, and the stalled connection must be closed.
TEST_F(FetchTest, FirstPassingBodyWinsAndStalledLoserIsAbandoned) {
  TestServer srv;
  std::atomic<bool> loserClosed{false};
  srv.Srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // Headers are out; the body trickles until the client goes away.
      while (srv.Nap(10ms)) {
        // sink.write fails once the client has dropped the connection, which is how the test
        // learns the loser was abandoned.
        if (!sink.write(" ", 1)) {
          loserClosed = true;
          return false;
        }
      }
      return false;
    });
  });
  srv.Srv().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>login</html>", "text/html");
  });
  srv.Srv().Get("/good", [&](const httplib::Request&, httplib::Response& res) {
    // The delay lets the HTML page arrive and be judged first, so checked holds exactly two bodies
    // in that order.
    srv.Nap(30ms);  // after the HTML page
    res.set_header("Subscription-Userinfo", "upload=1; download=2");
    res.set_content("proxies: []\n", "text/yaml");
  });
  srv.Start();

  Options o = Opts({srv.URL("/stall"), srv.URL("/html"), srv.URL("/good")});
  std::vector<std::string> checked;
  // Records every body it judges. Rejecting one containing "<html>" makes the downloader go on to
  // the next candidate instead of installing it.
  o.Validator = [&](const std::string& tmp) -> Status {
    auto body = env_.ReadFile(tmp);
    checked.push_back(*body);
    if (body->find("<html>") != std::string::npos) return Error("looks like a web page");
    return OkStatus();
  };
  // Replaces the candidate file with a prefixed copy. The prefix in the final destination proves
  // the transform ran on the body that was installed.
  o.Transform = [&](const std::string& tmp) -> Status {
    auto body = env_.ReadFile(tmp);
    (void)env_.RemoveFile(tmp);
    return env_.WriteNewFileSynced(tmp, "# converted\n" + *body, 0644);
  };
  net::Response seen;
  o.OnResponse = [&](const net::Response& r) { seen = r; };

  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), o)) << "the stalled URL must not hold the race";
  EXPECT_EQ(Dest(), "# converted\nproxies: []\n");
  EXPECT_EQ(checked.size(), 2u) << "HTML rejected first, then the good body";
  EXPECT_EQ(seen.Get("subscription-userinfo"), "upload=1; download=2");
  EXPECT_TRUE(seen.Body.empty()) << "OnResponse gets the header only";
  // A successful swap must leave neither the temporary file nor a backup beside the destination.
  EXPECT_FALSE(env_.Exists(o.DestPath + ".tmp"));
  EXPECT_FALSE(env_.Exists(o.DestPath + ".bak"));
  // Abandonment can finish after the fetch returns, so this polls for up to 200 × 10ms = 2s before
  // checking.
  for (int i = 0; i < 200 && !loserClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(loserClosed) << "the stalled request was not dropped";
}

// Each case must fail with its exact message, keep the preloaded "old" destination and leave no
// ".tmp" file.
TEST_F(FetchTest, FailuresKeepTheDestinationAndReportTheLastError) {
  TestServer srv;
  srv.Srv().Get("/500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  srv.Srv().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  srv.Srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  srv.Srv().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      const std::string chunk(1024, 'y');
      while (srv.Nap(1ms)) {
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      return false;
    });
  });
  srv.Start();

  // maxBytes goes into Options::MaxBytes. Cases that do not test the size limit pass 0.
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    int64_t maxBytes;
    std::string want;
  };
  // The 5000-byte body exceeds the 4096 limit. /endless sends 1 KiB every millisecond with no end,
  // so it must be cut off once it passes 64 << 10 = 65536 bytes. Non-HTTP schemes are refused with
  // the URL quoted in the message.
  const std::vector<Case> cases = {
      {"status", {srv.URL("/500")}, 0, "HTTP 500"},
      {"only empty bodies", {srv.URL("/empty")}, 0, "загрузка не удалась"},
      {"no URLs", {}, 0, "загрузка не удалась"},
      {"over the limit", {srv.URL("/big")}, 4096, "загруженный файл превышает лимит размера"},
      {"body that never ends",
       {srv.URL("/endless")},
       64 << 10,
       "загруженный файл превышает лимит размера"},
      {"file scheme",
       {"file:///etc/hostname"},
       0,
       "адрес загрузки должен начинаться с http:// или https://: \"file:///etc/hostname\""},
      {"ftp scheme",
       {"ftp://127.0.0.1/x"},
       0,
       "адрес загрузки должен начинаться с http:// или https://: \"ftp://127.0.0.1/x\""},
  };
  // Written once before the loop: no case may change it, so the same "old" content serves every
  // check.
  sb_.WriteFile("sub/origin.yaml", "old");
  for (const Case& tc : cases) {
    Options o = Opts(tc.urls);
    o.MaxBytes = tc.maxBytes;
    EXPECT_EQ(ErrText(dl_.FetchSmallFileAtomic(Context(), o)), tc.want) << tc.name;
    EXPECT_EQ(Dest(), "old") << tc.name;
    EXPECT_FALSE(env_.Exists(o.DestPath + ".tmp")) << tc.name;
  }
}

// /down answers 404, so the fetch must fall back to /sub. The strategy names a proxy that answers
// 502, so /sub must still be reached by a direct attempt.
TEST_F(FetchTest, FallbackAfterFailingURLAndDirectAfterFailingProxy) {
  TestServer srv;
  std::atomic<int> proxied{0};
  // Every client and address race at once: the direct answer waits (boundedly)
  // for the proxy to have been asked, so the check below does not depend on
  // which request the scheduler runs first.
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 500 × 10ms = 5s, so the test still ends if the proxy is never asked.
    for (int i = 0; i < 500 && proxied.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.set_content("direct body", "text/plain");
  });
  srv.Srv().Get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  srv.Start();
  TestServer proxy;  // a local proxy that answers 502 to everything
  // The pre-routing handler answers every request, whatever its path, with 502 and counts it.
  proxy.Srv().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();

  Options o = Opts({srv.URL("/down"), srv.URL("/sub")});
  // The strategy returns the counting proxy's URL. The test expects the proxy to be asked and then
  // a direct attempt to succeed.
  o.Strategy = [&] { return DownloadStrategy{proxy.URL(""), true}; };
  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), o));
  EXPECT_EQ(Dest(), "direct body");
  EXPECT_GE(proxied.load(), 1) << "the preferred proxy was tried";
}

// A loopback target must not go through the proxy named in http_proxy, even though that proxy is
// reachable.
TEST_F(FetchTest, EnvironmentProxyIsNotUsedForLoopback) {
  TestServer srv;
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct body", "text/plain");
  });
  srv.Start();
  TestServer proxy;
  std::atomic<int> proxied{0};
  proxy.Srv().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();

  // The variable is cleared right after the call, before any ASSERT can return early, so later
  // tests never see it set.
  ost::testing::SetEnvVar("http_proxy", proxy.URL(""));
  const Status st = dl_.FetchSmallFileAtomic(Context(), Opts({srv.URL("/sub")}));
  ost::testing::SetEnvVar("http_proxy", "");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Dest(), "direct body");
  EXPECT_EQ(proxied.load(), 0);
}

// Four fetches, but the last must be refused before any request is sent, so the server records
// exactly three.
TEST_F(FetchTest, SendsUserAgentAndHeadersThatMayReplaceIt) {
  TestServer srv;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  // The mutex guards got because handlers run on server threads while the test thread reads it at
  // the end.
  srv.Srv().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got.emplace_back(req.get_header_value("User-Agent"), req.get_header_value("x-hwid"));
    res.set_content("ok", "text/plain");
  });
  srv.Start();

  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), Opts({srv.URL("/h")})));
  Options o = Opts({srv.URL("/h")});
  o.UserAgent = "clash-verge";
  o.Headers = {{"x-hwid", "abc"}};
  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), o));
  // A lower-case "user-agent" entry in Headers replaces the UserAgent option, so header names are
  // matched without regard to case.
  o.Headers = {{"user-agent", "override"}};
  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), o));
  // A CR LF in a header value is refused with the header's name in the message. The count of three
  // proves nothing was sent.
  o.Headers = {{"x-bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(ErrText(dl_.FetchSmallFileAtomic(Context(), o)),
            "недопустимый заголовок запроса \"x-bad\"");

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, std::string(kDefaultUserAgent));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"clash-verge", "abc"}));
  EXPECT_EQ(got[2].first, "override");
}

// /r/N redirects to /r/N-1. /r/10 needs exactly ten redirects and succeeds, while /r/11 needs
// eleven and is refused.
TEST_F(FetchTest, RedirectsAreFollowedUpToTenOverHttpOnly) {
  TestServer srv;
  srv.Srv().Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect(srv.URL("/r/" + std::to_string(n - 1)));
    }
  });
  srv.Srv().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  srv.Srv().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:1/x");
  });
  srv.Start();

  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), Opts({srv.URL("/r/10")})));
  EXPECT_EQ(Dest(), "arrived");
  const std::pair<std::string, std::string> refused[] = {
      {"/r/11", "Maximum (10) redirects followed"},
      {"/to-file", "Protocol \"file\" not supported"},
      {"/to-ftp", "Protocol \"ftp\" not supported"},
  };
  for (const auto& [path, why] : refused) {
    sb_.WriteFile("sub/origin.yaml", "old");
    const std::string err = ErrText(dl_.FetchSmallFileAtomic(Context(), Opts({srv.URL(path)})));
    // The reason is searched for rather than compared, because the error text wraps it in more
    // context.
    EXPECT_NE(err.find(why), std::string::npos) << path << ": " << err;
    EXPECT_EQ(Dest(), "old") << path;
  }
}

// HTTPS succeeds with the CAFile from FastConfig. A second downloader with CAFile cleared must
// fail verification and keep "old".
TEST_F(FetchTest, HttpsNeedsATrustedCertificate) {
  TestServer srv(/*tls=*/true);
  srv.Srv().Get("/s", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  srv.Start();

  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), Opts({srv.URL("/s")})));
  EXPECT_EQ(Dest(), "secret");

  DownloaderConfig untrusting = FastConfig();
  untrusting.CAFile.clear();  // the system's store does not know the test certificate
  Downloader strict(env_, untrusting);
  sb_.WriteFile("sub/origin.yaml", "old");
  EXPECT_FALSE(strict.FetchSmallFileAtomic(Context(), Opts({srv.URL("/s")})));
  EXPECT_EQ(Dest(), "old");
}

// A redirect from HTTPS down to HTTP must be refused before the plain server is contacted
// (plainHits stays 0). A redirect from HTTP up to HTTPS is followed.
TEST_F(FetchTest, HttpsIsNeverRedirectedToHttp) {
  TestServer plain;
  std::atomic<int> plainHits{0};
  plain.Srv().Get("/s", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_content("forged", "text/plain");
  });
  plain.Start();
  TestServer secure(/*tls=*/true);
  secure.Srv().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.URL("/s"));
  });
  secure.Srv().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  secure.Start();
  // Registered only after secure has started, because the redirect target needs secure's URL.
  plain.Srv().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.URL("/up"));
  });

  sb_.WriteFile("sub/origin.yaml", "old");
  const std::string err = ErrText(dl_.FetchSmallFileAtomic(Context(), Opts({secure.URL("/down")})));
  EXPECT_NE(err.find("Protocol \"http\""), std::string::npos) << err;
  EXPECT_EQ(Dest(), "old");
  EXPECT_EQ(plainHits, 0);
  ASSERT_TRUE(dl_.FetchSmallFileAtomic(Context(), Opts({plain.URL("/up")})))
      << "http to https is fine";
  EXPECT_EQ(Dest(), "secure");
}

// Bodies of the race go to files beside the destination while they arrive
// (memory stays flat however many large answers race), and none is left.
TEST_F(FetchTest, CandidateBodiesGoToFilesThatAreRemoved) {
  // /big sends one 64 KiB chunk, holds until release and then ends incomplete, so that candidate
  // fails. /good also waits for release, so both requests are still in flight while the test
  // inspects the disk.
  TestServer srv;
  std::atomic<bool> release{false};
  srv.Srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      const std::string chunk(64 << 10, 'b');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      while (!release && srv.Nap(10ms)) {
      }
      return false;  // ends without completing: this candidate fails
    });
  });
  srv.Srv().Get("/good", [&](const httplib::Request&, httplib::Response& res) {
    while (!release && srv.Nap(10ms)) {
    }
    res.set_content("proxies: []\n", "text/yaml");
  });
  srv.Start();

  Options o = Opts({srv.URL("/big"), srv.URL("/good")});
  o.URLHeaders[srv.URL("/good")] = {{"X-Only-Good", "1"}};
  auto fetch =
      std::async(std::launch::async, [&] { return dl_.FetchSmallFileAtomic(Context(), o); });
  // Looks for an "origin.yaml.*.tmp" file of at least 32 << 10 = 32768 bytes, half of the chunk
  // sent, allowing for whatever the stream still buffers.
  auto partOnDisk = [&] {
    for (const auto& e : std::filesystem::directory_iterator(sb_.Path("sub"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("origin.yaml.") && name.ends_with(".tmp") &&
          e.file_size() >= (32u << 10)) {  // what the stream has not buffered
        return true;
      }
    }
    return false;
  };
  bool seen = false;
  // Polls for up to 500 × 10ms = 5s.
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = partOnDisk();
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  // The listing is taken before release, so a failure message shows the directory as it was during
  // the race.
  std::string listing;
  for (const auto& e : std::filesystem::directory_iterator(sb_.Path("sub"))) {
    listing += e.path().filename().string() + ":" + std::to_string(e.file_size()) + " ";
  }
  // Without release both handlers would keep stalling and fetch.get() would wait for them. It is
  // set before the first check so a failure cannot leave them stalled.
  release = true;
  EXPECT_TRUE(seen) << "the arriving body was not written to a file: " << listing;
  ASSERT_TRUE(fetch.get());
  EXPECT_EQ(Dest(), "proxies: []\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(sb_.Path("sub"))) {
    left.push_back(e.path().filename().string());
  }
  // Only the destination may remain: every candidate file must have been removed.
  EXPECT_EQ(left, std::vector<std::string>{"origin.yaml"});
}

// Both URLs answer 500, so the fetch fails, but each URL is requested once and records the headers
// it received.
TEST_F(FetchTest, URLHeadersGoOnlyToTheirURL) {
  TestServer srv;
  std::mutex mu;
  std::map<std::string, std::string> seen;
  srv.Srv().Get(R"(/(a|b))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen[req.path] = req.get_header_value("X-Device") + "|" + req.get_header_value("X-All");
    res.status = 500;
  });
  srv.Start();
  Options o = Opts({srv.URL("/a"), srv.URL("/b")});
  o.Headers = {{"X-All", "all"}, {"X-Device", "general"}};
  o.URLHeaders[srv.URL("/a")] = {{"X-Device", "dev"}};
  EXPECT_FALSE(dl_.FetchSmallFileAtomic(Context(), o));
  EXPECT_EQ(seen["/a"], "dev|all") << "a URL's own header replaces the general one";
  EXPECT_EQ(seen["/b"], "general|all");
}

// /hang sends no header for 60s. Cancelling after 50ms must end the fetch well within 10s with an
// error that is kErrCanceled.
TEST_F(FetchTest, CancellationEndsAStalledFetch) {
  TestServer srv;
  srv.Srv().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(60s);  // no header at all
    res.set_content("late", "text/plain");
  });
  srv.Start();

  const Context ctx = Context::WithCancel(Context());
  auto result = std::async(std::launch::async,
                           [&] { return dl_.FetchSmallFileAtomic(ctx, Opts({srv.URL("/hang")})); });
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Text();
}

// A fixed client with a 100ms header timeout replaces the strategy. The proxy must never be asked,
// and the timeout error names the URL in quoted form.
TEST_F(FetchTest, FixedClientReplacesTheStrategyAndTimesOutWithoutHeader) {
  TestServer srv;
  srv.Srv().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(30s);  // accepts the request, never answers
    res.set_content("late", "text/plain");
  });
  srv.Start();

  TestServer proxy;
  std::atomic<int> proxied{0};
  proxy.Srv().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();

  Options o = Opts({srv.URL("/silent")});
  o.Client = net::Client({.Name = "fixed", .ResponseHeaderTimeout = 100ms});
  o.Strategy = [&] { return DownloadStrategy{proxy.URL(""), true}; };
  EXPECT_EQ(ErrText(dl_.FetchSmallFileAtomic(Context(), o)),
            Sprintf("Get %q: timeout awaiting response headers", srv.URL("/silent")));
  // The destination did not exist before this fetch and must still not exist after it fails.
  EXPECT_FALSE(env_.Exists(o.DestPath));
  EXPECT_EQ(proxied.load(), 0) << "the strategy's proxy is not used with a fixed client";
}

// The handler counts concurrent requests and keeps the highest count in peak.
TEST_F(FetchTest, CaseVariantsOfOneDestinationRunOneAfterTheOther) {
  TestServer srv;
  std::atomic<int> active{0}, peak{0};
  srv.Srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++active;
    int prev = peak.load();
    // compare_exchange_weak reloads prev when it fails, so the loop ends once peak is at least
    // now.
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
    srv.Nap(150ms);
    --active;
    res.set_content("body", "text/plain");
  });
  srv.Start();

  // Resets peak, fetches the same slow URL to two destinations at once and returns the highest
  // concurrency the server saw.
  auto runPair = [&](const std::string& a, const std::string& b) {
    peak = 0;
    auto fetch = [&](const std::string& dest) {
      Options o = Opts({srv.URL("/slow")});
      o.DestPath = dest;
      return dl_.FetchSmallFileAtomic(Context(), o);
    };
    auto fa = std::async(std::launch::async, fetch, a);
    auto fb = std::async(std::launch::async, fetch, b);
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    return peak.load();
  };
  // Paths differing only in case must be serialised (peak 1), whatever the file system's case
  // rules.
  EXPECT_EQ(runPair(sb_.Path("case/Profile.yaml"), sb_.Path("case/PROFILE.yaml")), 1);
  EXPECT_EQ(runPair(sb_.Path("case/one.yaml"), sb_.Path("case/two.yaml")), 2)
      << "different destinations proceed in parallel";
}

// Uses a FaultyEnv to prove the transformed file is synced through the Env before the rename that
// swaps it in.
TEST(FetchFlushTest, TransformedFileIsFlushedBeforeTheSwap) {
  TestServer srv;
  srv.Srv().Get("/sub", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("proxies: []\n", "text/yaml");
  });
  srv.Start();
  ost::testing::Sandbox sb;
  sb.WriteFile("sub/origin.yaml", "old");
  ost::testing::FaultyEnv env;
  Downloader dl(env, FastConfig());
  Options o;
  o.URLs = {srv.URL("/sub")};
  o.DestPath = sb.Path("sub/origin.yaml");
  const std::string tmp = o.DestPath + ".tmp";
  // Rewrites the file in place, as a converter may, without flushing it.
  o.Transform = [&](const std::string& path) -> Status {
    // Appends through std::ofstream, outside the Env, so only the downloader's own sync of the
    // file would flush this write.
    std::ofstream(path, std::ios::app) << "# converted\n";
    return OkStatus();
  };

  // With sync failing, the fetch must report the injected error, keep "old" and remove the
  // temporary file.
  env.Fail(ost::testing::FaultyEnv::Op::kSync);
  EXPECT_EQ(ErrText(dl.FetchSmallFileAtomic(Context(), o)), "injected sync failure");
  EXPECT_EQ(sb.ReadFile("sub/origin.yaml"), "old");
  EXPECT_FALSE(env.Exists(tmp));

  // Heal and ClearCalls make the recorded calls cover only the second fetch.
  env.Heal();
  env.ClearCalls();
  ASSERT_TRUE(dl.FetchSmallFileAtomic(Context(), o));
  EXPECT_EQ(sb.ReadFile("sub/origin.yaml"), "proxies: []\n# converted\n");
  const std::vector<std::string> calls = env.Calls();
  // The log must contain "sync <tmp>" before "rename <tmp> <dest>"; the iterator comparison checks
  // that order.
  const auto sync = std::find(calls.begin(), calls.end(), "sync " + tmp);
  const auto swap = std::find(calls.begin(), calls.end(), "rename " + tmp + " " + o.DestPath);
  ASSERT_NE(sync, calls.end());
  ASSERT_NE(swap, calls.end());
  EXPECT_LT(sync, swap);
}

}  // namespace
}  // namespace ost::downloads
