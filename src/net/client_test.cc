// The HTTP client against real servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "net/http.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::net {
namespace {

using namespace std::chrono_literals;
using ost::testing::TestServer;
using Clock = std::chrono::steady_clock;

// Gives a printable text for either outcome, so assertion messages can always show it.
std::string ErrText(const Result<Response>& r) { return r ? "OK" : r.error().Text(); }

// A server that keeps connections open and records each request's client port,
// so a test can count the connections it was reached over.
class CountingServer {
 public:
  // A high keep-alive count stops the server from closing connections after a few requests, and
  // each distinct client port marks a distinct TCP connection.
  explicit CountingServer(bool tls = false) : srv_(tls) {
    srv_.Srv().set_keep_alive_max_count(1000);
    srv_.Srv().Get("/n", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ports_.insert(req.remote_port);
      res.set_content("n", "text/plain");
    });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL("/n"); }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

 private:
  TestServer srv_;
  std::mutex mu_;
  std::set<int> ports_;
};

TEST(ClientTest, MethodsSendTheirBodies) {
  TestServer srv;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // Echoes method, Content-Type, Content-Length ("-" when absent), "expect" when an Expect
    // header came, and the body, separated by "|".
    res.set_content(
        req.method + "|" + req.get_header_value("Content-Type") + "|" +
            (req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-") +
            "|" + (req.has_header("Expect") ? "expect" : "") + "|" + req.body,
        "text/plain");
  };
  srv.Srv().Get("/e", echo).Put("/e", echo).Patch("/e", echo).Delete("/e", echo).Post("/e", echo);
  srv.Start();

  struct Case {
    std::string name, method, body;
    HeaderList header;
    std::string want;
  };
  // A 100000-byte body, large enough that curl would add Expect: 100-continue if the client let
  // it.
  const std::string big(100000, 'b');
  // A bodyless PUT sends Content-Length 0, while a bodyless GET or DELETE sends none.
  const std::vector<Case> cases = {
      {"GET", "GET", "", {}, "GET||-||"},
      {"PUT with JSON",
       "PUT",
       R"({"name":"Auto"})",
       {{"Content-Type", "application/json"}},
       R"(PUT|application/json|15||{"name":"Auto"})"},
      {"PUT without body", "PUT", "", {}, "PUT||0||"},
      {"PATCH",
       "PATCH",
       R"({"mode":"rule"})",
       {{"Content-Type", "application/json"}},
       R"(PATCH|application/json|15||{"mode":"rule"})"},
      {"DELETE without body", "DELETE", "", {}, "DELETE||-||"},
      {"DELETE with body", "DELETE", "x", {}, "DELETE||1||x"},
      {"large POST, no 100-continue", "POST", big, {}, "POST||100000||" + big},
  };
  Client client;
  for (const Case& tc : cases) {
    Result<Response> r = client.Do(
        Context(),
        Request{.Method = tc.method, .URL = srv.URL("/e"), .Header = tc.header, .Body = tc.body});
    ASSERT_TRUE(r) << tc.name << ": " << ErrText(r);
    EXPECT_EQ(r->StatusCode, 200) << tc.name;
    EXPECT_EQ(r->Body, tc.want) << tc.name;
  }
}

// A 404 is still a successful result: the status, headers and body all come back.
TEST(ClientTest, AnyStatusIsAResponse) {
  TestServer srv;
  srv.Srv().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Reason", "gone");
    res.set_content(R"({"message":"Resource not found"})", "application/json");
  });
  srv.Start();
  Result<Response> r = Client().Do(Context(), Request{.URL = srv.URL("/missing")});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Status, "404 Not Found");
  EXPECT_EQ(r->Get("x-reason"), "gone");
  // The JSON body is 32 bytes long, matching the announced length.
  EXPECT_EQ(r->ContentLength, 32);
  EXPECT_EQ(r->Body, R"({"message":"Resource not found"})");
}

TEST(ClientTest, RequestsThatCannotBeSent) {
  struct Case {
    std::string name;
    Request req;
    std::string want;
  };
  // Each request fails before an answer; "not a URL" and "no host" only need to fail, their texts
  // are not checked.
  const std::vector<Case> cases = {
      {"other scheme",
       {.URL = "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"not a URL", {.URL = "::"}, ""},
      {"no host", {.Method = "PUT", .URL = "http:///x"}, ""},
      {"bad method",
       {.Method = "GE T", .URL = "http://127.0.0.1:1/"},
       "net/http: invalid method \"GE T\""},
      {"header injection",
       {.URL = "http://127.0.0.1:1/", .Header = {{"X-A", "1\r\nInjected: 1"}}},
       "недопустимый заголовок запроса \"X-A\""},
  };
  for (const Case& tc : cases) {
    Result<Response> r = Client().Do(Context(), tc.req);
    ASSERT_FALSE(r) << tc.name;
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(ClientTest, TimeLimits) {
  TestServer srv;
  srv.Srv().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(30s);  // accepts the request, never answers
    res.set_content("late", "text/plain");
  });
  srv.Start();

  // A listener whose backlog is full: further connection attempts hang.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  // Three non-blocking connects fill the zero backlog; their results are ignored because they may
  // stay in progress.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(fd);
  }
  // Gives the kernel time to queue the filler connections before the cases connect.
  std::this_thread::sleep_for(50ms);
  const std::string blackhole = Sprintf("http://127.0.0.1:%d/", ntohs(addr.sin_port));

  struct Case {
    std::string name;
    ClientOptions opts;
    Request req;
    std::string want;  // part of the error text
  };
  // Each case sets a single limit of 200 ms that fires long before the server's 30 s nap or the
  // other limits; a request's own Timeout wins over the client's 10 s.
  const std::vector<Case> cases = {
      {"request limit",
       {.Timeout = 10s},
       {.URL = srv.URL("/silent"), .Timeout = 200ms},
       "timed out"},
      {"client limit", {.Timeout = 200ms}, {.URL = srv.URL("/silent")}, "timed out"},
      {"response header limit",
       {.ResponseHeaderTimeout = 200ms},
       {.URL = srv.URL("/silent")},
       "timeout awaiting response headers"},
      {"connect limit of the request",
       {},
       {.URL = blackhole, .ConnectTimeout = 200ms},
       "after 2"},  // curl words it two ways, both with the time spent
  };
  for (const Case& tc : cases) {
    Request req = tc.req;
    // Every case carries a bearer token so the check below can show that header values never reach
    // error texts.
    req.Header = {{"Authorization", "Bearer s3cret"}};
    const auto start = Clock::now();
    Result<Response> r = Client(tc.opts).Do(Context(), req);
    ASSERT_FALSE(r) << tc.name;
    // All four limits share the kErrTimeout kind, and each text starts with the method and quoted
    // URL.
    EXPECT_TRUE(r.error().Is(kErrTimeout)) << tc.name << ": " << ErrText(r);
    EXPECT_NE(ErrText(r).find(tc.want), std::string::npos) << tc.name << ": " << ErrText(r);
    EXPECT_TRUE(ErrText(r).starts_with("Get \"" + req.URL + "\": ")) << ErrText(r);
    EXPECT_EQ(ErrText(r).find("s3cret"), std::string::npos) << "no header in error texts";
    // Five seconds is far above the 200 ms limits and far below the 30 s nap, so a limit that did
    // not fire is caught.
    EXPECT_LT(Clock::now() - start, 5s) << tc.name;
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// A server that sends a JSON object every 20 ms until the client goes away.
class StreamServer {
 public:
  StreamServer() {
    srv_.Srv().Get("/traffic", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        // The i-th object carries up i and down 2i; Nap ends the loop when the server shuts down.
        for (int i = 0; srv_.Nap(20ms); ++i) {
          const std::string obj = Sprintf("{\"up\":%d,\"down\":%d}\n", i, 2 * i);
          // A failed write means the client closed the connection, which ClientWentAway waits for.
          if (!sink.write(obj.data(), obj.size())) {
            closed_ = true;
            return false;
          }
        }
        return false;
      });
    });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL("/traffic"); }
  // Waits up to 2 s for the server to notice that the client went away.
  bool ClientWentAway() {
    for (int i = 0; i < 200 && !closed_; ++i) std::this_thread::sleep_for(10ms);
    return closed_;
  }

 private:
  TestServer srv_;
  std::atomic<bool> closed_{false};
};

// OnResponse sees the status with an empty body, and OnBody gets the pieces; an error from OnBody
// ends the transfer and becomes Do's result.
TEST(ClientTest, StreamedBodyUntilTheCallbackStops) {
  StreamServer srv;
  static constexpr ErrorKind kEnough{"enough"};
  std::string got;
  int heads = 0;
  Request req{.URL = srv.URL()};
  req.OnResponse = [&](const Response& head) -> Status {
    ++heads;
    EXPECT_EQ(head.StatusCode, 200);
    EXPECT_TRUE(head.Body.empty());
    return OkStatus();
  };
  req.OnBody = [&](std::string_view piece) -> Status {
    got.append(piece);
    // Stops once the fourth object (up 3) has arrived.
    if (got.find("\"up\":3,") != std::string::npos) return Error(kEnough);
    return OkStatus();
  };
  Result<Response> r = Client().Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kEnough)) << ErrText(r);
  EXPECT_EQ(heads, 1);
  // The pieces arrive in order, starting from the first object.
  EXPECT_TRUE(got.starts_with("{\"up\":0,\"down\":0}\n{\"up\":1,\"down\":2}\n")) << got;
  EXPECT_TRUE(srv.ClientWentAway());
}

TEST(ClientTest, ProgressCallbackRunsWhileTheStreamStallsAndCanEndIt) {
  // One piece, then nothing: the progress callback still runs on the
  // transfer's thread and its error ends the transfer.
  TestServer srv;
  srv.Srv().Get("/stall", [&srv](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&srv](size_t, httplib::DataSink& sink) {
      const std::string piece = "{\"up\":1,\"down\":2}\n";
      sink.write(piece.data(), piece.size());
      (void)srv.Nap(30s);
      return false;
    });
  });
  srv.Start();
  static constexpr ErrorKind kIdle{"idle"};
  const auto caller = std::this_thread::get_id();
  Clock::time_point lastPiece = Clock::now();
  int pieces = 0;
  Request req{.URL = srv.URL("/stall")};
  req.OnBody = [&](std::string_view) -> Status {
    ++pieces;
    lastPiece = Clock::now();
    return OkStatus();
  };
  // The progress callback runs even while no bytes come, so it can act as an idle watchdog; it is
  // checked to run on the calling thread.
  req.OnProgress = [&]() -> Status {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Only measures silence after the first piece, so a slow start is not taken for a stall.
    if (pieces > 0 && Clock::now() - lastPiece > 300ms) return Error(kIdle);
    return OkStatus();
  };
  const auto start = Clock::now();
  Result<Response> r = Client().Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kIdle)) << ErrText(r);
  // The one piece arrived and nothing after it, so the idle error ended the transfer.
  EXPECT_EQ(pieces, 1);
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(ClientTest, CancellationAndDeadlineEndATransfer) {
  StreamServer srv;
  {
    const Context ctx = Context::WithCancel(Context());
    std::promise<void> firstPiece;
    bool signalled = false;
    Request req{.URL = srv.URL()};
    req.OnBody = [&](std::string_view) -> Status {
      if (!signalled) firstPiece.set_value();
      signalled = true;
      return OkStatus();
    };
    // Do runs on another thread so this thread can cancel the context while the stream is still
    // open.
    auto result = std::async(std::launch::async, [&] { return Client().Do(ctx, req); });
    firstPiece.get_future().wait();
    const auto start = Clock::now();
    ctx.Cancel();
    Result<Response> r = result.get();
    // The cancel must wake the transfer promptly, not wait for the next piece or a timeout.
    EXPECT_LT(Clock::now() - start, 1s) << "the cancel wakes the transfer";
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCanceled)) << ErrText(r);
    EXPECT_TRUE(srv.ClientWentAway());
  }
  // An endless stream under a 150 ms deadline ends with the deadline error, not a cancel.
  Result<Response> r = Client().Do(Context::WithTimeout(Context(), 150ms), {.URL = srv.URL()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << ErrText(r);
}

TEST(ClientTest, ResponseSizeCap) {
  TestServer srv;
  srv.Srv().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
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
  struct Case {
    std::string name, path;
    int64_t cap;
    bool streamed;
    bool ok;
  };
  // 5000 announced bytes fail a cap of 4999 at once and pass a cap of 5000; 0 means no cap; an
  // endless body is cut off at 64 KiB whether it is buffered or handed to OnBody.
  const std::vector<Case> cases = {
      {"announced size over the cap", "/sized", 4999, false, false},
      {"exactly the cap", "/sized", 5000, false, true},
      {"no cap", "/sized", 0, false, true},
      {"endless body", "/endless", 64 << 10, false, false},
      {"endless streamed body", "/endless", 64 << 10, true, false},
  };
  for (const Case& tc : cases) {
    int64_t streamed = 0;
    Request req{.URL = srv.URL(tc.path), .MaxBodyBytes = tc.cap};
    if (tc.streamed) {
      req.OnBody = [&](std::string_view piece) -> Status {
        streamed += static_cast<int64_t>(piece.size());
        return OkStatus();
      };
    }
    Result<Response> r = Client().Do(Context(), req);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name << ": " << ErrText(r);
    if (!tc.ok) {
      EXPECT_TRUE(r.error().Is(kErrBodyTooLarge)) << tc.name << ": " << ErrText(r);
    }
    // A streamed body never hands OnBody more bytes than the cap.
    if (tc.cap > 0) {
      EXPECT_LE(streamed, tc.cap) << tc.name;
    }
  }
}

TEST(ClientTest, NoProxyClientIgnoresTheEnvironment) {
  TestServer target;
  target.Srv().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.Start();
  // A proxy that answers everything itself, so a request that went through it
  // is recognised by its body.
  TestServer proxy;
  // Counts every request the proxy answered, to show which clients went through it.
  std::atomic<int> proxied{0};
  proxy.Srv().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();

  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  std::vector<std::pair<const char*, std::string>> saved;
  // All proxy variables, including the no_proxy lists, are saved and blanked first so no exclusion
  // list can hide the proxy.
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                        "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(v);
    saved.emplace_back(v, old ? old : "");
    ost::testing::SetEnvVar(v, "");
  }
  for (const char* v : vars) ost::testing::SetEnvVar(v, proxy.URL(""));

  // A host name that never resolves: only a proxy can answer for it.
  const std::string remote = "http://ost-test.invalid/x";
  // The .invalid top-level domain never resolves, so the host can only be reached through a proxy.
  const Client env({.Name = "environment"});
  const Client none({.Name = "core-api", .NoProxy = true});
  // NoProxy is set together with an explicit ProxyURL to show that NoProxy takes precedence.
  const Client noneEvenExplicit({.ProxyURL = proxy.URL(""), .NoProxy = true});
  Result<Response> viaEnv = env.Do(Context(), {.URL = remote});
  Result<Response> remoteNone = none.Do(Context(), {.URL = remote});
  Result<Response> remoteExplicit = noneEvenExplicit.Do(Context(), {.URL = remote});
  Result<Response> local = none.Do(Context(), {.URL = target.URL("/x")});
  // Exactly one request, the default client's, reached the proxy.
  const int proxiedBefore = proxied.load();
  // The dead proxy: nothing listens there.
  for (const char* v : vars) ost::testing::SetEnvVar(v, "http://127.0.0.1:1");
  // With the environment pointing at a dead proxy, the no-proxy client still reaches the target
  // directly.
  Result<Response> deadProxy = none.Do(Context(), {.URL = target.URL("/x")});
  // Restores the saved values so later tests see the environment unchanged.
  for (const auto& [v, old] : saved) ost::testing::SetEnvVar(v, old);

  ASSERT_TRUE(viaEnv) << ErrText(viaEnv);
  EXPECT_EQ(viaEnv->Body, "via proxy") << "the environment's proxy is read by default";
  EXPECT_FALSE(remoteNone) << "a no-proxy client must not reach the proxy";
  EXPECT_FALSE(remoteExplicit) << "NoProxy wins over ProxyURL";
  ASSERT_TRUE(local) << ErrText(local);
  EXPECT_EQ(local->Body, "direct");
  EXPECT_EQ(proxiedBefore, 1);
  ASSERT_TRUE(deadProxy) << ErrText(deadProxy);
  EXPECT_EQ(deadProxy->Body, "direct");
}

TEST(ClientTest, RedirectPolicies) {
  TestServer srv;
  srv.Srv().Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect(srv.URL("/r/" + std::to_string(n - 1)));
    }
  });
  srv.Srv().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:1/x");
  });
  srv.Srv().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  srv.Start();

  // With redirects off the 302 itself is the result, and its Location header is readable.
  const Client none({.Redirects = RedirectPolicy::kNone});
  Result<Response> r = none.Do(Context(), {.URL = srv.URL("/r/1")});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Get("Location"), srv.URL("/r/0"));

  // /r/10 needs ten hops, the most that is followed; /r/11 needs eleven and fails.
  const Client follow({.Redirects = RedirectPolicy::kFollowHTTP});
  r = follow.Do(Context(), {.URL = srv.URL("/r/10")});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->Body, "arrived");
  EXPECT_EQ(r->StatusCode, 200);
  // Redirects to non-HTTP schemes are refused even while hops remain.
  const std::pair<std::string, std::string> refused[] = {
      {"/r/11", "Maximum (10) redirects followed"},
      {"/to-ftp", "Protocol \"ftp\" not supported"},
      {"/to-file", "Protocol \"file\" not supported"},
  };
  for (const auto& [path, why] : refused) {
    r = follow.Do(Context(), {.URL = srv.URL(path)});
    ASSERT_FALSE(r) << path;
    EXPECT_NE(ErrText(r).find(why), std::string::npos) << path << ": " << ErrText(r);
  }
}

TEST(ClientTest, ConnectionsAreReusedPerClientUntilDropped) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    CountingServer srv(tls);
    // The test certificate's CA file lets the TLS round trust the test server.
    const std::string ca = ost::testing::GetTestCert().certFile;
    const Client reusing({.CAFile = ca});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reusing.Do(Context(), {.URL = srv.URL()}));
    EXPECT_EQ(srv.Connections(), 1u);

    // A copy shares the original's pool, so it uses the same connection.
    const Client copy = reusing;  // shares the connections
    ASSERT_TRUE(copy.Do(Context(), {.URL = srv.URL()}));
    EXPECT_EQ(srv.Connections(), 1u);

    // Dropping idle connections forces the next request onto a new one, which is then reused.
    reusing.CloseIdleConnections();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reusing.Do(Context(), {.URL = srv.URL()}));
    EXPECT_EQ(srv.Connections(), 2u) << "one new connection after the drop";

    // A separately built client has its own pool, so it opens its own connection.
    const Client other({.CAFile = ca});
    ASSERT_TRUE(other.Do(Context(), {.URL = srv.URL()}));
    EXPECT_EQ(srv.Connections(), 3u) << "clients do not share connections";

    // With reuse off every request opens a connection of its own: three more, six in all.
    const Client fresh({.ReuseConnections = false, .CAFile = ca});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.Do(Context(), {.URL = srv.URL()}));
    EXPECT_EQ(srv.Connections(), 6u);
  }
}

// Four threads making 20 requests each on one client must all succeed.
TEST(ClientTest, ConcurrentCallersShareOneClient) {
  CountingServer srv;
  const Client client;
  std::vector<std::future<int>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < 20; ++i) ok += client.Do(Context(), {.URL = srv.URL()}) ? 1 : 0;
      return ok;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 20);
  // Eight connections or fewer for 80 requests shows that connections go back to the pool and are
  // taken again by other callers.
  EXPECT_LE(srv.Connections(), 8u) << "connections are kept for the next caller";
}

}  // namespace
}  // namespace ost::net
