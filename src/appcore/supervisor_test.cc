/*
 * Checks the probe-error messages against a table of sample transport texts, the long-connection
 * summary over hand-built connection records, and the supervisor loop's queue limit, watchdog
 * gating, Stop and parent cancellation. The loop tests use Recorder, whose reconcile hook logs
 * each reason and can be held until released or until its context ends. Holding one reconcile pins
 * the loop inside it while a test fills the queue or calls Stop.
 */
#include "appcore/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "appcore/controller.h"
#include "net/http.h"

namespace ost::appcore {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyProbeError, NamesTheLikelyCause) {
  const Error refusedGo("Get \"http://127.0.0.1:9090/configs\": dial tcp: connection refused");
  const Error refusedCurl(
      "Get \"http://127.0.0.1:9090/configs\": Failed to connect to 127.0.0.1 port 9090 after 0 "
      "ms: Couldn't connect to server");
  // It carries net::kErrTimeout as well as a timeout phrase, so either branch of the timeout check
  // would catch it.
  const Error timeout("Get \"http://127.0.0.1:9090/configs\": Operation timed out",
                      net::kErrTimeout);
  // Lowercased, this contains "failed: http", which picks the unexpected-answer branch.
  const Error http("mihomo API failed: HTTP 404: not found");
  const Error garbage("invalid character '<' looking for beginning of value");
  const Error reset("Get \"http://x/configs\": Connection reset by peer");
  // No cause phrase matches, only the leading `get "` prefix, so it falls to the generic network
  // message.
  const Error network("Get \"http://x/configs\": Could not resolve host: x");
  const Error other("something else");
  struct Case {
    const char* name;
    const Error* err;
    std::string_view want;
  } cases[] = {
      {"none recorded", nullptr, "API не стал доступен за отведённое время"},
      {"refused (Go text)", &refusedGo, "Порт не прослушивается: ядро не привязало API-порт"},
      {"refused (curl text)", &refusedCurl, "Порт не прослушивается: ядро не привязало API-порт"},
      {"time-out", &timeout,
       "Таймаут ответа ядра: возможно, слишком большая конфигурация или нехватка ресурсов системы"},
      {"unexpected HTTP answer", &http, "Порт занят другой программой: получен неожиданный ответ"},
      {"not the core's JSON", &garbage, "Порт занят другой программой: ответ не в формате ядра"},
      {"reset", &reset, "Соединение сброшено: ядро, вероятно, аварийно завершилось"},
      {"other transport error", &network, "Ошибка сетевого соединения"},
      {"anything else", &other, "Сбой API-пробы, проверьте конфигурацию ядра"},
  };
  for (const auto& tc : cases) EXPECT_EQ(classifyProbeError(tc.err), tc.want) << tc.name;
}

TEST(LongConnections, CountsOnlyOldBusyProxiedTCP) {
  const auto now = std::chrono::system_clock::now();
  // Formats the moment `age` before now as a UTC timestamp in whole seconds, the form the Start
  // field is given here.
  auto at = [&](std::chrono::seconds age) {
    const auto t = std::chrono::system_clock::to_time_t(now - age);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(buf);
  };
  auto conn = [&](std::string host, std::string network, std::chrono::seconds age,
                  std::vector<std::string> chains, int64_t up, int64_t down) {
    monitor::ConnectionDTO c;
    c.Metadata.Host = std::move(host);
    c.Metadata.Network = std::move(network);
    c.Start = at(age);
    c.Chains = std::move(chains);
    c.Upload = up;
    c.Download = down;
    return c;
  };
  struct Case {
    const char* name;
    monitor::ConnectionDTO c;
    bool counts;
  } cases[] = {
      {"old busy TCP through a proxy", conn("a.example", "tcp", 90s, {"node-a", "PROXY"}, 5000, 0),
       true},
      {"DIRECT only", conn("a.example", "tcp", 90s, {"DIRECT"}, 5000, 5000), false},
      {"a group that chose DIRECT", conn("a.example", "tcp", 90s, {"DIRECT", "PROXY"}, 5000, 0),
       false},
      {"UDP", conn("a.example", "udp", 90s, {"node-a"}, 5000, 5000), false},
      {"younger than the threshold", conn("a.example", "tcp", 30s, {"node-a"}, 5000, 5000), false},
      {"quiet", conn("a.example", "TCP", 90s, {"node-a"}, 100, 100), false},
      {"quiet but a sensitive service", conn("www.Overleaf.com", "tcp", 90s, {"node-a"}, 100, 100),
       true},
      {"start that does not parse",
       [&] {
         auto c = conn("a.example", "tcp", 90s, {"node-a"}, 5000, 5000);
         c.Start = "yesterday";
         return c;
       }(),
       false},
  };
  for (const auto& tc : cases) {
    // Each case is summarised alone with 60 as the second argument. By the cases, 90 seconds old
    // counts and 30 does not, and a Start that fails to parse never counts.
    const auto snap = summarizeLongConnections({tc.c}, 60, now);
    EXPECT_EQ(snap.HasActiveLongConnection, tc.counts) << tc.name;
  }

  // Hosts are distinct and non-empty, in the order first seen; the oldest age.
  const auto snap = summarizeLongConnections(
      {conn("b", "tcp", 100s, {"n"}, 2000, 0), conn("", "tcp", 300s, {"n"}, 2000, 0),
       conn("a", "tcp", 70s, {"n"}, 2000, 0), conn("b", "tcp", 80s, {"n"}, 2000, 0)},
      0, now);
  // With 0 as the second argument all four count. The empty host and the second "b" are left out
  // of Hosts, and the oldest age, 300 seconds, sets MaxDurationSeconds within a one-second margin.
  EXPECT_EQ(snap.Count, 4);
  EXPECT_EQ(snap.Hosts, (std::vector<std::string>{"b", "a"}));
  EXPECT_GE(snap.MaxDurationSeconds, 299);
}

// A supervisor whose reconcile records its reasons and can be held.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  bool hold = false;
  bool wanted = false;
  std::atomic<int> running{0};

  Supervisor::Hooks Hooks() {
    return Supervisor::Hooks{
        .reconcile = [this](const Context& ctx, std::string_view reason) -> Status {
          // running counts calls inside the hook, so the Stop test can tell the thread was joined.
          // The hold loop polls every 5 ms because cancelling the context does not notify this cv.
          ++running;
          std::unique_lock lock(mu);
          reasons.emplace_back(reason);
          cv.notify_all();
          while (hold && !ctx.Done()) cv.wait_for(lock, 5ms);
          --running;
          // A held reconcile that ended by cancellation returns the context's error instead of
          // success.
          if (auto st = ctx.Err(); !st) return st;
          return {};
        },
        .disableAll = [] { return Status(); },
        .coreWanted =
            [this] {
              std::lock_guard lock(mu);
              return wanted;
            },
        .logWarn = [](const std::string&) {}};
  }
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return reasons.size() >= n; });
  }
};

TEST(SupervisorLoop, QueueOfTenDropsTheEleventh) {
  Recorder r;
  // Holding the first reconcile keeps the loop busy, so the eleven requests below pile up in the
  // queue.
  r.hold = true;
  SupervisorTimings t;
  t.watchdog = 1h;
  Supervisor s(r.Hooks(), t);
  s.Start(Context());
  s.RequestReconcile("first");
  ASSERT_TRUE(r.WaitFor(1));  // taken from the queue and held
  // r0 to r9 fill the ten slots and r10 is dropped.
  for (int i = 0; i < 11; ++i) s.RequestReconcile("r" + std::to_string(i));
  EXPECT_EQ(s.Queued(), kReconcileQueueCapacity);
  {
    std::lock_guard lock(r.mu);
    r.hold = false;
  }
  // One held reconcile plus ten queued gives eleven in all, ending with r9; the 50 ms pause shows
  // that no twelfth arrives.
  ASSERT_TRUE(r.WaitFor(11));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.reasons.size(), 11u);
  EXPECT_EQ(r.reasons.back(), "r9") << "the eleventh waiting request was dropped";
}

TEST(SupervisorLoop, WatchdogActsOnlyWhileTheCoreIsWanted) {
  Recorder r;
  SupervisorTimings t;
  // At 20 ms, the 150 ms sleep spans several ticks, each skipped because wanted is false.
  t.watchdog = 20ms;
  Supervisor s(r.Hooks(), t);
  s.Start(Context());
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lock(r.mu);
    EXPECT_TRUE(r.reasons.empty());
    r.wanted = true;
  }
  // Two watchdog reconciles show that the ticks keep coming once the core is wanted.
  ASSERT_TRUE(r.WaitFor(2));
  s.Stop();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.reasons[0], "watchdog");
}

TEST(SupervisorLoop, StopCancelsARunningReconcileAndJoins) {
  Recorder r;
  r.hold = true;
  SupervisorTimings t;
  t.watchdog = 1h;
  // With an hour-long limit, only Stop's cancel can free the held reconcile, so returning within
  // two seconds shows the cancel reaches it at once.
  t.reconcileTimeout = 1h;
  Supervisor s(r.Hooks(), t);
  s.Start(Context());
  s.RequestReconcile("held");
  ASSERT_TRUE(r.WaitFor(1));
  const auto start = std::chrono::steady_clock::now();
  s.Stop();
  EXPECT_EQ(r.running.load(), 0) << "the loop's thread was joined";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // No loop runs now: requests are dropped, direct reconciles still work.
  s.RequestReconcile("late");
  // Stop emptied ctx_, so the request just made was dropped rather than queued.
  EXPECT_EQ(s.Queued(), 0u);
  {
    std::lock_guard lock(r.mu);
    // Released first, because the hook waits while hold is set and its context is not done, and a
    // direct reconcile here runs under Context().
    r.hold = false;
  }
  EXPECT_TRUE(s.Reconcile(Context(), "direct"));
}

TEST(SupervisorLoop, EndsWithItsParentContext) {
  Recorder r;
  SupervisorTimings t;
  t.watchdog = 1h;
  Supervisor s(r.Hooks(), t);
  Context parent = Context::WithCancel(Context());
  s.Start(parent);
  // The loop sees ctx.Done() and ends, but ctx_ stays set since no Stop ran, so the request below
  // is queued yet never served.
  parent.Cancel();
  std::this_thread::sleep_for(50ms);
  s.RequestReconcile("after");
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(r.mu);
  EXPECT_TRUE(r.reasons.empty());
}

}  // namespace
}  // namespace ost::appcore
