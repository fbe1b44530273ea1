// DownloadLargeAssetAtomic against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "downloads/downloader.h"
#include "platform/crypto.h"
#include "platform/native_env.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::downloads {
namespace {

using namespace std::chrono_literals;
using ost::testing::TestServer;

// Success reads as "OK" and failure as the error's text, so each expectation compares a single
// string.
std::string ErrText(const Status& st) { return st ? std::string("OK") : st.error().Text(); }

// The byte at each position depends on its index, so a piece written at the wrong offset breaks
// the equality with the expected data. For example, index 0 gives 'a', index 1 gives 'h', and
// index 13 gives (91 + 1) % 26 = 14, which is 'o'.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Records the Range header of every request, per path.
class RequestLog {
 public:
  // The server's handlers run on their own threads, so every access goes through the mutex.
  void Add(const std::string& entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
  }
  // Returns a copy taken under the lock, so the test can compare it while requests are still
  // arriving.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class LargeTest : public ::testing::Test {
 protected:
  // The test authority's CA file lets the clients verify the local TLS servers. The 20 ms tick
  // makes progress and strategy checks frequent, and the 1 ms waits keep retry cycles from slowing
  // the tests.
  LargeTest() {
    cfg_.CAFile = ost::testing::GetTestCert().certFile;
    cfg_.TickInterval = 20ms;
    cfg_.RetryWaitUnit = 1ms;
    cfg_.ReplaceRetryWait = 1ms;
  }

  // One attempt per endpoint means two cycles, because the downloader runs 2 × attempts cycles.
  // The destination sits in a "geo" subdirectory so the parent-directory step has work to do.
  Options Opts(std::vector<std::string> urls) {
    Options o;
    o.URLs = std::move(urls);
    o.DestPath = sb_.Path("geo/geoip.dat");
    o.AttemptsPerEndpoint = 1;
    return o;
  }
  std::string Dest() { return sb_.ReadFile("geo/geoip.dat"); }
  // The partial file lives beside the destination, named after it with ".tmp".
  std::string TmpPath() { return sb_.Path("geo/geoip.dat.tmp"); }

  ost::testing::Sandbox sb_;
  platform::NativeEnv env_;
  DownloaderConfig cfg_;
};

// A file server that honours Range, logging "<path> <range>".
void ServeFile(TestServer& srv, const std::string& path, const std::string& data, RequestLog& log) {
  // The path is captured by value because the handler outlives this call. A request without Range
  // logs "<path> " with a trailing space, which is what the expected logs spell out.
  srv.Srv().Get(path, [&log, path, data](const httplib::Request& req, httplib::Response& res) {
    log.Add(path + " " + req.get_header_value("Range"));
    res.set_content(data, "application/octet-stream");
  });
}

TEST_F(LargeTest, ResumesThePartialFile) {
  const std::string data = Payload(300000);
  const size_t cut = 120000;
  TestServer srv;
  RequestLog log;
  ServeFile(srv, "/full", data, log);
  // Announces the whole file, sends part of it and drops the connection.
  srv.Srv().Get("/drop", [&](const httplib::Request& req, httplib::Response& res) {
    log.Add("/drop " + req.get_header_value("Range"));
    res.set_content_provider(data.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Only offset 0 is written before the provider returns false, so
                               // the connection ends after `cut` bytes although the whole length
                               // was announced.
                               if (offset < cut) sink.write(data.data() + offset, cut - offset);
                               return false;
                             });
  });
  // A chunked 200 that ignores Range. PartialFile::Start sees no Content-Range, so it truncates
  // and rewrites the file. The partial "garbage" is 7 bytes, hence "bytes=7-" in the expected log.
  srv.Srv().Get("/norange", [&](const httplib::Request& req, httplib::Response& res) {
    log.Add("/norange " + req.get_header_value("Range"));
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       sink.write(data.data(), data.size());
                                       sink.done();
                                       return true;
                                     });
  });
  // Answers 200 but sends only the asked-for piece.
  srv.Srv().Get("/broken", [&](const httplib::Request& req, httplib::Response& res) {
    log.Add("/broken " + req.get_header_value("Range"));
    res.status = 200;
    res.set_content(data, "application/octet-stream");
  });
  srv.Srv().Get("/416", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    log.Add("/416 " + range);
    // Only a ranged request is refused. Start marks the range refused, and the retry without Range
    // gets the whole file.
    if (!range.empty()) {
      res.status = 416;
      return;
    }
    res.set_content(data, "application/octet-stream");
  });
  srv.Start();

  // `wantLog` lists every request in order, as "<path> <Range>".
  struct Case {
    std::string name;
    std::string partial;  // content of the .tmp before the call; "-" for none
    std::string sidecarURL;
    std::vector<std::string> paths;
    std::vector<std::string> wantLog;
  };
  // With cut = 120000 this is "bytes=120000-", the resume offset of a 120000-byte partial file.
  const std::string r = "bytes=" + std::to_string(cut) + "-";
  const std::vector<Case> cases = {
      {"partial from an earlier call", data.substr(0, cut), "", {"/full"}, {"/full " + r}},
      {"second URL resumes what the first dropped",
       "-",
       "",
       {"/drop", "/full"},
       {"/drop ", "/full " + r}},
      {"server without ranges rewrites the file",
       "garbage",
       "",
       {"/norange"},
       {"/norange bytes=7-"}},
      {"piece sent as a whole file starts over",
       "garbage",
       "",
       {"/broken"},
       {"/broken bytes=7-", "/broken "}},
      {"refused range starts over", data.substr(0, cut), "", {"/416"}, {"/416 " + r, "/416 "}},
      {"partial of another address is dropped",
       data.substr(0, cut),
       "http://127.0.0.1:1/old",
       {"/full"},
       {"/full "}},
  };
  // Each case starts with an empty log and no destination, so leftovers of one case cannot satisfy
  // the next.
  for (const Case& tc : cases) {
    log.Clear();
    (void)env_.RemoveFile(sb_.Path("geo/geoip.dat"));
    if (tc.partial != "-") sb_.WriteFile("geo/geoip.dat.tmp", tc.partial);
    if (!tc.sidecarURL.empty()) {
      // A sidecar naming another address makes dropStalePartial delete both the partial file and
      // the sidecar. The request therefore goes out without Range.
      sb_.WriteFile("geo/geoip.dat.tmp.meta.json", "{\"URL\":\"" + tc.sidecarURL + "\"}");
    }
    std::vector<std::string> urls;
    for (const std::string& p : tc.paths) urls.push_back(srv.URL(p));
    Downloader dl(env_, cfg_);
    const Status st = dl.DownloadLargeAssetAtomic(Context(), Opts(urls));
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
    EXPECT_TRUE(Dest() == data) << tc.name;
    EXPECT_EQ(log.Entries(), tc.wantLog) << tc.name;
    // After a successful swap neither the partial file nor the sidecar may remain.
    EXPECT_FALSE(env_.Exists(TmpPath())) << tc.name;
    EXPECT_FALSE(env_.Exists(TmpPath() + ".meta.json")) << tc.name;
  }
}

// "/endless" sends chunks with no length, so only the per-write check in PartialFile::Write can
// stop it. "/announced" declares 200000 bytes, above the 100000 limit, so Start fails before any
// body is written. In both cases the partial file is removed.
TEST_F(LargeTest, SizeLimitIsEnforcedWhileBytesArrive) {
  TestServer srv;
  RequestLog log;
  srv.Srv().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       const std::string chunk(16384, 'z');
                                       while (srv.Nap(1ms)) {
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                       }
                                       return false;
                                     });
  });
  srv.Srv().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200000, 'q'), "application/octet-stream");
  });
  ServeFile(srv, "/small", "tiny", log);
  srv.Start();

  Downloader dl(env_, cfg_);
  for (const std::string path : {"/endless", "/announced"}) {
    Options o = Opts({srv.URL(path)});
    o.MaxBytes = 100000;
    EXPECT_EQ(ErrText(dl.DownloadLargeAssetAtomic(Context(), o)),
              "загруженный файл превышает лимит размера")
        << path;
    EXPECT_FALSE(env_.Exists(TmpPath())) << path;
    EXPECT_FALSE(env_.Exists(o.DestPath)) << path;
  }

  // A partial file already over the limit is not resumed.
  sb_.WriteFile("geo/geoip.dat.tmp", std::string(200, 'p'));
  Options o = Opts({srv.URL("/small")});
  o.MaxBytes = 100;
  ASSERT_TRUE(dl.DownloadLargeAssetAtomic(Context(), o));
  EXPECT_EQ(Dest(), "tiny");
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"/small "});
}

TEST_F(LargeTest, RetryCyclesThenTheLastError) {
  TestServer srv;
  std::atomic<int> hits{0};
  srv.Srv().Get("/fail", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  srv.Start();

  struct Case {
    int attempts, wantHits;
  };
  // The expected hits equal the number of cycles, 2 × attempts. An attempts value below 1 falls
  // back to 3, so 0 gives 6 hits. Each 503 fails in Start with "HTTP 503", which becomes the last
  // error.
  for (const Case& tc : {Case{0, 6}, Case{1, 2}, Case{2, 4}}) {
    hits = 0;
    sb_.WriteFile("geo/geoip.dat", "old");
    Options o = Opts({srv.URL("/fail")});
    o.AttemptsPerEndpoint = tc.attempts;
    Downloader dl(env_, cfg_);
    EXPECT_EQ(ErrText(dl.DownloadLargeAssetAtomic(Context(), o)), "HTTP 503") << tc.attempts;
    EXPECT_EQ(hits.load(), tc.wantHits) << tc.attempts;
    // A failed download never touches the existing destination.
    EXPECT_EQ(Dest(), "old") << tc.attempts;
  }
}

// At the fifth progress tick the strategy function starts reporting a different proxy preference.
// The transfer loop then cancels the direct transfer, and the next cycle uses the proxy, resuming
// the partial file.
TEST_F(LargeTest, ProgressAndStrategyChangeAbortsTheTransfer) {
  const std::string data = Payload(400000);
  TestServer srv;
  std::atomic<bool> directClosed{false};
  srv.Srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(data.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 8192 bytes per call, with a 5 ms nap before each, so the
                               // body spans many 20 ms ticks.
                               const size_t n = std::min<size_t>(length, 8192);
                               if (!srv.Nap(5ms)) return false;
                               // A failed write means the client closed the connection; this is
                               // how the test sees the direct transfer aborted.
                               if (!sink.write(data.data() + offset, n)) {
                                 directClosed = true;
                                 return false;
                               }
                               return true;
                             });
  });
  srv.Start();
  TestServer proxy;  // serves the whole file to anything it is asked for
  RequestLog proxied;
  proxy.Srv().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    proxied.Add(req.get_header_value("Range"));
    // The header comes a few ticks late: progress must not drop meanwhile.
    std::this_thread::sleep_for(100ms);
    res.set_content(data, "application/octet-stream");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();

  std::atomic<bool> systemProxyOn{false};
  Options o = Opts({srv.URL("/slow")});
  o.Strategy = [&] { return DownloadStrategy{proxy.URL(""), systemProxyOn.load()}; };
  std::vector<std::array<int64_t, 4>> ticks;
  o.OnProgress = [&](int64_t done, int64_t total, int64_t speed, int64_t eta) {
    ticks.push_back({done, total, speed, eta});
    // Flipping the flag here makes the next tick's strategy comparison differ from the strategy
    // the transfer was built with.
    if (ticks.size() == 5) systemProxyOn = true;  // the user turns the system proxy on
  };
  Downloader dl(env_, cfg_);
  ASSERT_TRUE(dl.DownloadLargeAssetAtomic(Context(), o));
  EXPECT_TRUE(Dest() == data);

  ASSERT_GE(ticks.size(), 5u);
  const int64_t size = static_cast<int64_t>(data.size());
  bool sawTotal = false;
  for (size_t i = 0; i < ticks.size(); ++i) {
    // The total is unknown (0) until the response's header has arrived.
    EXPECT_TRUE(ticks[i][1] == 0 || ticks[i][1] == size) << i << ": " << ticks[i][1];
    sawTotal = sawTotal || ticks[i][1] == size;
    EXPECT_LE(ticks[i][0], size) << i;
    if (i > 0) {
      // Done must never decrease, including across the switch to the proxy.
      EXPECT_GE(ticks[i][0], ticks[i - 1][0]) << i;
    }
    EXPECT_GE(ticks[i][3], -1) << i;
  }
  EXPECT_TRUE(sawTotal);
  const auto entries = proxied.Entries();
  // Exactly one proxy request shows the new cycle began with the proxy and did not fall back
  // first.
  ASSERT_EQ(entries.size(), 1u) << "the new cycle starts with the proxy";
  EXPECT_TRUE(entries[0].starts_with("bytes=")) << "and resumes what the direct transfer got";
  // The server notices the closed connection only on its next write, so the test waits up to 2 s
  // (200 × 10 ms).
  for (int i = 0; i < 200 && !directClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(directClosed) << "the direct transfer was aborted";
}

TEST_F(LargeTest, CancellationReturnsPromptlyAndKeepsThePartialFile) {
  TestServer srv;
  srv.Srv().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // The announced gigabyte arrives 10 bytes every 5 ms, so the download cannot finish before the
    // cancel.
    res.set_content_provider(1 << 30, "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               if (!srv.Nap(5ms)) return false;
                               return sink.write("0123456789", 10);
                             });
  });
  srv.Start();

  const Context ctx = Context::WithCancel(Context());
  Downloader dl(env_, cfg_);
  auto result = std::async(std::launch::async, [&] {
    return dl.DownloadLargeAssetAtomic(ctx, Opts({srv.URL("/trickle")}));
  });
  // Cancels once the partial file exists, so there is something to keep; it gives up waiting after
  // about 2.5 s.
  for (int i = 0; i < 500 && !env_.Exists(TmpPath()); ++i) std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Text();
  // Cancellation returns as soon as the context reports its error, before any step that removes
  // the partial file.
  EXPECT_TRUE(env_.Exists(TmpPath())) << "kept for the next try";
}

TEST_F(LargeTest, ValidatorFailureDiscardsTheFile) {
  TestServer srv;
  RequestLog log;
  ServeFile(srv, "/f", "not a database", log);
  srv.Start();
  Options o = Opts({srv.URL("/f")});
  // A validator failure removes the partial file and stops trying this client. The error text is
  // wrapped with the safety-check prefix.
  o.Validator = [](const std::string&) -> Status { return Error("bad magic"); };
  Downloader dl(env_, cfg_);
  EXPECT_EQ(ErrText(dl.DownloadLargeAssetAtomic(Context(), o)),
            "проверка безопасности не пройдена: bad magic");
  EXPECT_FALSE(env_.Exists(TmpPath()));
  EXPECT_FALSE(env_.Exists(o.DestPath));
}

// Position of the first logged call equal to `entry`; -1 when there is none.
int CallIndex(const std::vector<std::string>& calls, const std::string& entry) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == entry) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(LargeTest, FileIsFlushedBeforeTheSwapAndAFailedFlushKeepsTheOldFile) {
  TestServer srv;
  RequestLog log;
  ServeFile(srv, "/a", "new database", log);
  ServeFile(srv, "/b", "new database", log);
  srv.Start();
  sb_.WriteFile("geo/geoip.dat", "old database");
  ost::testing::FaultyEnv env;
  Downloader dl(env, cfg_);
  const Options o = Opts({srv.URL("/a"), srv.URL("/b")});
  const std::string dest = o.DestPath;

  // With sync failing, DownloadLargeAssetAtomic deletes the partial file and returns at once, so
  // "/b" is never asked.
  env.Fail(ost::testing::FaultyEnv::Op::kSync);
  EXPECT_EQ(ErrText(dl.DownloadLargeAssetAtomic(Context(), o)),
            "не удалось записать загруженный файл на диск: injected sync failure");
  EXPECT_EQ(Dest(), "old database");
  EXPECT_FALSE(env.Exists(TmpPath())) << "an unflushed body is not kept for a resume";
  EXPECT_FALSE(env.Exists(dest + ".bak"));
  for (const std::string& call : env.Calls()) {
    EXPECT_FALSE(call.starts_with("rename")) << "no swap after a failed flush: " << call;
  }
  EXPECT_EQ(log.Entries().size(), 1u) << "a disk that cannot flush is not retried elsewhere";

  env.Heal();
  env.ClearCalls();
  ASSERT_TRUE(dl.DownloadLargeAssetAtomic(Context(), o));
  EXPECT_EQ(Dest(), "new database");
  const std::vector<std::string> calls = env.Calls();
  // The expected order is: flush the temporary file, move the old destination to ".bak", then
  // rename the temporary file into place.
  const int sync = CallIndex(calls, "sync " + TmpPath());
  const int backup = CallIndex(calls, "rename " + dest + " " + dest + ".bak");
  const int swap = CallIndex(calls, "rename " + TmpPath() + " " + dest);
  ASSERT_GE(sync, 0);
  ASSERT_GE(backup, 0);
  ASSERT_GE(swap, 0);
  EXPECT_LT(sync, backup) << "flushed before the old file is moved aside";
  EXPECT_LT(backup, swap);
}

TEST_F(LargeTest, GitHubDigestIsLookedUpAndChecked) {
  const std::string data = "geo database bytes";
  // The expected digest is computed locally. The API answers below send it upper-cased with an
  // upper-case "SHA256:" prefix, which must still match.
  const std::string digest = *platform::Sha256Hex(data);
  const std::string upper = ost::ToUpperASCII(digest);

  TestServer gh(/*tls=*/true);
  RequestLog log;
  gh.Srv().Get(R"(/o/r/releases/download/([^/]+)/(.+))",
               [&](const httplib::Request&, httplib::Response& res) {
                 res.set_content(data, "application/octet-stream");
               });
  gh.Srv().Get(
      R"(/repos/o/r/releases/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        log.Add(req.path + " " + req.get_header_value("Accept"));
        const std::string which = req.matches[1];
        std::string assets;
        if (which == "tags/good" || which == "latest") {
          assets = R"([{"name":"geo db.dat","digest":"SHA256:)" + upper + R"("}])";
        } else if (which == "tags/wrong") {
          assets = R"([{"name":"geo db.dat","digest":"sha256:)" + std::string(64, 'f') + R"("}])";
        } else if (which == "tags/garbage") {
          res.set_content("<html>rate limited</html>", "text/html");
          return;
        } else if (which == "tags/notarray") {
          res.set_content(R"({"assets":{"name":"geo db.dat"}})", "application/json");
          return;
        } else if (which == "tags/none") {
          assets = R"([{"name":"other.dat","digest":"sha256:)" + digest + R"("}])";
        } else {
          res.status = 404;
          return;
        }
        res.set_content(R"({"tag_name":"x","assets":)" + assets + "}", "application/json");
      });
  gh.Start();
  // Pointing both GitHub hosts at this server makes the downloader treat its URLs as GitHub
  // assets: it takes a host slot and looks up the digest through the API path.
  cfg_.GitHub.Web = gh.HostPort();
  cfg_.GitHub.API = gh.HostPort();

  struct Case {
    std::string tag;
    bool require;
    std::string want;
  };
  // Case rules: "wrong" fails even when not required, because a digest that is present is always
  // checked. "none" and "garbage" succeed when not required, because the file is then taken
  // unchecked.
  const std::string noDigest =
      "для ассета GitHub release geo db.dat не предоставлен digest, проверка SHA256 невозможна";
  const std::vector<Case> cases = {
      {"good", true, "OK"},
      {"latest", true, "OK"},
      {"wrong", false, "SHA256 не совпадает"},
      {"none", true, "не удалось получить SHA256: " + noDigest},
      {"none", false, "OK"},
      {"missing", true, "не удалось получить SHA256: GitHub API вернул HTTP 404"},
      {"garbage", true, "не удалось получить SHA256: *"},
      {"garbage", false, "OK"},
      {"notarray", true,
       "не удалось получить SHA256: GitHub API: поле \"assets\" не является массивом"},
  };
  for (const Case& tc : cases) {
    sb_.WriteFile("geo/geoip.dat", "old");
    Options o = Opts({gh.URL("/o/r/releases/download/" + tc.tag + "/geo%20db.dat")});
    o.VerifyGitHubSHA = true;
    o.RequireGitHubSHA = tc.require;
    Downloader dl(env_, cfg_);
    const std::string got = ErrText(dl.DownloadLargeAssetAtomic(Context(), o));
    // A trailing "*" matches only the prefix, since the parse error's text after it is not fixed.
    if (tc.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(tc.want.substr(0, tc.want.size() - 1))) << tc.tag << ": " << got;
    } else {
      EXPECT_EQ(got, tc.want) << tc.tag;
    }
    // On every failure the temporary file is removed and the old destination is left as it was.
    EXPECT_EQ(Dest(), tc.want == "OK" ? data : "old") << tc.tag;
    EXPECT_FALSE(env_.Exists(TmpPath())) << tc.tag;
  }
  // The good release was asked once: its digest is cached.
  size_t goodLookups = 0;
  for (const std::string& e : log.Entries()) {
    if (e == "/repos/o/r/releases/tags/good application/vnd.github+json") ++goodLookups;
  }
  EXPECT_EQ(goodLookups, 1u);
  Downloader dl(env_, cfg_);
  const net::Client client({.CAFile = cfg_.CAFile});
  // Leading spaces and a query string in the asset URL must not change the lookup. The answer is
  // the locally computed digest, not the upper-case form the API sent.
  auto again = dl.ResolveGitHubAssetSHA256(
      Context(), client, "  " + gh.URL("/o/r/releases/download/good/geo%20db.dat?x=1"), "ua");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, digest);
}

// Six downloads, each held 100 ms on the server, compete for four GitHub host slots. The peak must
// stay at or below 4, and reaching 2 shows they really overlap.
TEST_F(LargeTest, AtMostFourTransfersFromGitHubHostsAtOnce) {
  TestServer gh;
  std::atomic<int> active{0}, peak{0};
  gh.Srv().Get(R"(/f/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++active;
    int prev = peak.load();
    // Raises peak to `now` unless another thread already stored a larger value; a failed exchange
    // reloads `prev` and tries again.
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
    gh.Nap(100ms);
    --active;
    res.set_content("x", "application/octet-stream");
  });
  gh.Start();
  cfg_.GitHub.Web = gh.HostPort();
  Downloader dl(env_, cfg_);
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      Options o = Opts({gh.URL("/f/" + std::to_string(i))});
      o.DestPath = sb_.Path("geo/f" + std::to_string(i));
      return dl.DownloadLargeAssetAtomic(Context(), o);
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace ost::downloads
