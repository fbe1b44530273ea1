/*
 * Tests the port helpers and `RuntimePorts`: how controller addresses are normalised, how
 * `pickFreePort` and `portFree` behave around ports held open by the test, how
 * `resolveRuntimePorts` moves taken ports up and logs it, how it keeps a choice once made, and how
 * the API secret is made. `HoldRun` occupies real loopback ports so that they are taken. The
 * injected `randomBytes` and `sleep` make the secret fixed and the waits instant and countable.
 */
#include "runtime/ports.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/applog.h"
#include "platform/tcp.h"

namespace ost::runtime {
namespace {

// Holds `n` consecutive free ports on 127.0.0.1 and answers the first.
int HoldRun(int n, std::vector<std::unique_ptr<platform::TcpListener>>& held) {
  // Each attempt starts by clearing `held`, so listeners from a failed run are closed before the
  // next try; after 50 failed attempts the helper gives up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    held.clear();
    // Port 0 lets the system pick a free port, which becomes the first port of the run; the probe
    // is reset at once so that `base` itself can be bound again below.
    auto probe = platform::ListenTCP("127.0.0.1", 0);
    if (!probe) continue;
    const int base = (*probe)->Port();
    probe->reset();
    // Keeps the whole run below 65000; for example, base 64990 with n = 30 would reach 65020, so
    // it is skipped.
    if (base + n > 65000) continue;
    bool all = true;
    // The loop stops at the first port that will not bind; `all` is then false and the next
    // attempt starts over.
    for (int p = base; p < base + n && all; ++p) {
      auto l = platform::ListenTCP("127.0.0.1", p);
      if (l) {
        held.push_back(std::move(*l));
      } else {
        all = false;
      }
    }
    if (all) return base;
  }
  // Records a non-fatal failure and returns 0, so the calling test goes on with a meaningless
  // base.
  ADD_FAILURE() << "no run of " << n << " free ports";
  return 0;
}

// Exact match against each payload in the application log; a message with any other wording or
// number does not count.
bool LogHas(const std::string& text) {
  for (const auto& e : logger::AppLogs().Entries()) {
    if (e.Payload == text) return true;
  }
  return false;
}

TEST(NormalizeControllerHostPortTest, Forms) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"blank", "  ", "127.0.0.1:9090"},
      {"port only", "9091", "127.0.0.1:9091"},
      {"host and port", " 0.0.0.0:9090 ", "0.0.0.0:9090"},
      {"name", "localhost:1234", "localhost:1234"},
      {"ipv6 URL", "http://[::1]:9090/ui", "[::1]:9090"},
      {"ipv6 bracketed", "[::1]:9092", "[::1]:9092"},
      {"URL without port", "http://example.com/ui", "127.0.0.1:9090"},
      {"no port", "1.2.3.4", "127.0.0.1:9090"},
      {"empty host", ":9090", "127.0.0.1:9090"},
      {"garbage", "garbage", "127.0.0.1:9090"},
      {"bare ipv6", "::1", "127.0.0.1:9090"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(NormalizeControllerHostPort(tc.in), tc.want) << tc.name;
  }
}

TEST(PortsTest, PickFreePortSkipsTakenPorts) {
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  // Ports base, base+1 and base+2 are held, so the first free port upward is expected to be
  // base+3.
  const int base = HoldRun(3, held);
  EXPECT_FALSE(portFree("127.0.0.1", base));
  EXPECT_EQ(pickFreePort("127.0.0.1", base), base + 3);
  // Closing the listeners must make `base` report as free again.
  held.clear();
  EXPECT_TRUE(portFree("127.0.0.1", base));
}

TEST(PortsTest, PickFreePortFallsBackToSystemPortWhenRangeIsTaken) {
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  // With 30 consecutive ports held, the result is only required to be positive and outside the
  // held run.
  const int base = HoldRun(30, held);
  const int got = pickFreePort("127.0.0.1", base);
  EXPECT_TRUE(got < base || got >= base + 30) << got;
  EXPECT_GT(got, 0);
}

// `randomBytes` returns n bytes of 0xab, so the secret is fixed, and `sleep` returns at once.
RuntimePorts::Options FixedSecretOptions() {
  RuntimePorts::Options o;
  o.randomBytes = [](size_t n) -> Result<std::string> { return std::string(n, '\xab'); };
  o.sleep = [](std::chrono::milliseconds) {};
  return o;
}

TEST(PortsTest, TakenMixedPortMovesUpAndIsLogged) {
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  const int base = HoldRun(1, held);
  RuntimePorts ports(FixedSecretOptions());
  // Before any resolve call, the effective proxy port reads as 0.
  EXPECT_EQ(ports.EffectiveProxyPort(), 0);
  const ResolvedPorts got = ports.resolveRuntimePorts(base, "127.0.0.1:0");
  EXPECT_GT(got.mixedPort, base);
  EXPECT_EQ(got.controller, "127.0.0.1:0");
  EXPECT_EQ(ports.EffectiveProxyPort(), got.mixedPort);
  EXPECT_TRUE(LogHas("порт прокси " + std::to_string(base) +
                     " занят другим процессом, используем " + std::to_string(got.mixedPort)));
}

TEST(PortsTest, TakenControllerPortMovesUpOnItsHost) {
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  const int base = HoldRun(1, held);
  RuntimePorts ports(FixedSecretOptions());
  const ResolvedPorts got = ports.resolveRuntimePorts(0, std::to_string(base));
  EXPECT_EQ(got.mixedPort, 0);
  EXPECT_NE(got.controller, "127.0.0.1:" + std::to_string(base));
  EXPECT_TRUE(got.controller.starts_with("127.0.0.1:")) << got.controller;
  EXPECT_TRUE(LogHas("порт API " + std::to_string(base) + " занят другим процессом, используем " +
                     got.controller.substr(10)));
}

TEST(PortsTest, ChosenPortsStayAndWaitForRelease) {
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  const int base = HoldRun(2, held);
  // Closing the listeners leaves two ports that are known to be free for the first resolve.
  held.clear();  // two free ports, known

  int sleeps = 0;
  bool running = false;
  RuntimePorts::Options o = FixedSecretOptions();
  o.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  o.coreRunning = [&] { return running; };
  RuntimePorts ports(o);
  const std::string controller = "127.0.0.1:" + std::to_string(base + 1);
  const ResolvedPorts first = ports.resolveRuntimePorts(base, controller);
  EXPECT_EQ(first.mixedPort, base);
  EXPECT_EQ(first.controller, controller);

  // The core (here: this test) still holds both ports: the next build waits
  // for them, then keeps them anyway, whatever it wants now.
  auto a = platform::ListenTCP("127.0.0.1", base);
  auto b = platform::ListenTCP("127.0.0.1", base + 1);
  ASSERT_TRUE(a && b);
  // The requested 7890 and 9090 are ignored: the ports chosen earlier are returned after the
  // injected sleep has been called 59 times.
  const ResolvedPorts again = ports.resolveRuntimePorts(7890, "127.0.0.1:9090");
  EXPECT_EQ(again.mixedPort, base);
  EXPECT_EQ(again.controller, controller);
  EXPECT_EQ(sleeps, 59);

  // While the core runs, the ports are answered at once.
  running = true;
  sleeps = 0;
  // With `coreRunning` true, even requests such as 1 and "2" return the chosen ports without a
  // single sleep.
  EXPECT_EQ(ports.resolveRuntimePorts(1, "2").mixedPort, base);
  EXPECT_EQ(sleeps, 0);
}

// Asking for mixed port 0 still counts as a choice, and `Chosen()` reports it.
TEST(PortsTest, MixedPortZeroIsAChoiceThatSticks) {
  RuntimePorts ports(FixedSecretOptions());
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  const int base = HoldRun(1, held);
  held.clear();
  const std::string controller = "127.0.0.1:" + std::to_string(base);
  EXPECT_EQ(ports.resolveRuntimePorts(0, controller).mixedPort, 0);
  EXPECT_TRUE(ports.Chosen());
  // A later build must not choose again: the running core holds the
  // controller port, which a new choice would move one up.
  auto hold = platform::ListenTCP("127.0.0.1", base);
  ASSERT_TRUE(hold);
  const ResolvedPorts again = ports.resolveRuntimePorts(7890, controller);
  EXPECT_EQ(again.mixedPort, 0);
  EXPECT_EQ(again.controller, controller);
}

TEST(PortsTest, SecretIsRandomHex) {
  // Default options use the real random source: 32 lowercase hex characters, and two instances get
  // different secrets.
  RuntimePorts a({}), b({});
  ASSERT_TRUE(a.APISecretStatus());
  EXPECT_EQ(a.APISecret().size(), 32u);
  EXPECT_EQ(a.APISecret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.APISecret(), b.APISecret());
}

// When the random source fails, `fallbackSecret` is used: a 19-character value is kept as is,
// while a 15-character or empty one gives no secret and `kErrAPISecretUnavailable`.
TEST(PortsTest, SecretFallbackWhenRandomSourceFails) {
  struct Case {
    const char* name;
    std::string fallback;
    std::string want;  // empty: no secret
  };
  const Case cases[] = {
      {"long enough", "0123456789abcdefXYZ", "0123456789abcdefXYZ"},
      {"too short", "0123456789abcde", ""},
      {"empty", "", ""},
  };
  for (const Case& tc : cases) {
    RuntimePorts::Options o;
    o.randomBytes = [](size_t) -> Result<std::string> { return Error("no entropy"); };
    o.fallbackSecret = [&] { return tc.fallback; };
    RuntimePorts ports(o);
    EXPECT_EQ(ports.APISecret(), tc.want) << tc.name;
    if (tc.want.empty()) {
      EXPECT_TRUE(ports.APISecretStatus().error().Is(kErrAPISecretUnavailable)) << tc.name;
    }
  }
}

}  // namespace
}  // namespace ost::runtime
