/*
 * Chooses and remembers the local ports the core listens on, and draws the API secret.
 * pickFreePort scans upward from a wanted port through a probe callback, and SplitHostPort and
 * NormalizeControllerHostPort turn user text into host:port. RuntimePorts ties these together: its
 * constructor fixes the secret, and resolveRuntimePorts picks both ports on its first call under
 * the write lock. Later calls return the same pair, first waiting for a stopped core's listeners
 * to close.
 */
#include "runtime/ports.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/applog.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "net/url.h"
#include "platform/crypto.h"
#include "platform/tcp.h"

namespace ost::runtime {
namespace {

constexpr int kPickRange = 30;
// The scan stops here, so 65535 is never probed.
constexpr int kHighestTried = 65534;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 literal, which needs brackets before the port: "::1" and "80" give
  // "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// The host a controller port is probed on: a wildcard or empty host listens
// on every address, of which the loopback one is what the engine talks to.
std::string ProbeHost(std::string_view host) {
  // Only the three forms listed are mapped; any other host is probed as given.
  if (host.empty() || host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
}

// A port number of 1..65535 from its text; 0 for anything else.
int PortNumber(std::string_view text) {
  // The five-digit cap keeps stoi from overflowing on long digit strings; "65536" passes the cap
  // and is then rejected, giving 0.
  if (!AllDigits(text) || text.size() > 5) return 0;
  const int n = std::stoi(std::string(text));
  return n <= 65535 ? n : 0;
}

}  // namespace

bool portFree(std::string_view host, int port) {
  return platform::ListenTCP(host, port).has_value();
}

int pickFreePort(std::string_view host, int want) {
  return pickFreePort(host, want, [](std::string_view h, int p) { return portFree(h, p); });
}

int pickFreePort(std::string_view host, int want,
                 const std::function<bool(std::string_view, int)>& isFree) {
  // max with 1 skips port 0. A want of 8000 tries 8000 through 8029, and a want of 65530 stops at
  // 65534.
  for (int p = std::max(want, 1); p < want + kPickRange && p <= kHighestTried; ++p) {
    if (isFree(host, p)) return p;
  }
  // Port 0 asks the system for any port, and the port it assigned is returned.
  if (auto l = platform::ListenTCP(host, 0); l && (*l)->Port() > 0) return (*l)->Port();
  return want;
}

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  // The last colon separates the port, so "[::1]:80" splits at the colon after the bracket.
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    // The closing bracket must come right before that colon, so "[::1]x:80" fails.
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hp.substr(1, end - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    h = hp.substr(0, colon);
    // Without brackets the host may hold no colon, so a bare "::1" is refused.
    if (h.find_first_of(":[]") != std::string_view::npos) return false;  // too many colons
  }
  const std::string_view p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

std::string NormalizeControllerHostPort(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.empty()) return std::string("127.0.0.1:9090");
  if (AllDigits(s)) return "127.0.0.1:" + s;
  if (s.find("://") != std::string::npos) {
    // A URL with a host is reduced to its host and port; a failed parse leaves the text to the
    // split below.
    if (auto u = net::ParseURL(s); u && !u->Host.empty()) s = u->HostPort();
  }
  std::string host, port;
  if (SplitHostPort(s, &host, &port) && !host.empty() && !port.empty()) {
    // Brackets are put back by JoinHostPort only when the host contains a colon.
    host = std::string(Trim(host, "[]"));
    return JoinHostPort(host, port);
  }
  // An empty host or port, such as ":9090", also falls back to the default.
  return std::string("127.0.0.1:9090");
}

RuntimePorts::RuntimePorts(Options opts) : opts_(std::move(opts)) {
  // Empty hooks get the real system versions, so a caller can replace only the hooks it needs.
  if (!opts_.randomBytes) opts_.randomBytes = platform::RandomBytes;
  if (!opts_.portFree) opts_.portFree = [](std::string_view h, int p) { return portFree(h, p); };
  if (!opts_.sleep)
    opts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // 16 bytes encode to 32 hexadecimal characters; a short read counts as a failure.
  if (auto bytes = opts_.randomBytes(16); bytes && bytes->size() == 16) {
    secret_ = EncodeHex(*bytes);
    return;
  }
  // No weak secret is ever made up here: a secret the user configured, long
  // enough not to be guessed, or none at all (and no API).
  std::string fallback = opts_.fallbackSecret ? opts_.fallbackSecret() : std::string();
  // A fallback shorter than kMinFallbackSecret leaves the secret empty, so APISecretStatus then
  // reports kErrAPISecretUnavailable.
  if (fallback.size() >= kMinFallbackSecret) {
    secret_ = std::move(fallback);
  } else {
    logger::Errorf(
        "системный генератор случайных чисел недоступен, а запасной секрет API не задан "
        "или короче %d символов",
        kMinFallbackSecret);
  }
}

Status RuntimePorts::APISecretStatus() const {
  if (secret_.empty()) return kErrAPISecretUnavailable;
  return {};
}

int RuntimePorts::EffectiveProxyPort() const {
  std::shared_lock lock(mu_);
  return mixedPort_;
}

bool RuntimePorts::Chosen() const {
  std::shared_lock lock(mu_);
  return chosen_;
}

ResolvedPorts RuntimePorts::resolveRuntimePorts(int wantMixed, std::string_view wantController) {
  std::unique_lock lock(mu_);
  if (chosen_) {
    // An unset coreRunning counts as not running, so the wait below happens.
    const bool running = opts_.coreRunning && opts_.coreRunning();
    if (!running) {
      // The core of the previous run may still be closing its listeners.
      std::string host, port;
      if (SplitHostPort(controller_, &host, &port)) {
        const std::string probe = ProbeHost(host);
        const int ctrlPort = PortNumber(port);
        // Probes run at most waitChecks times, with a waitStep pause between them and none after
        // the last; the recorded ports are then returned whether they are free or not.
        for (int i = 0; i < opts_.waitChecks; ++i) {
          // A mixed port of 0 was never opened and is not waited for; neither is a controller port
          // that fails to parse.
          const bool mixedFree = mixedPort_ == 0 || opts_.portFree("127.0.0.1", mixedPort_);
          const bool ctrlFree = ctrlPort == 0 || opts_.portFree(probe, ctrlPort);
          if (mixedFree && ctrlFree) break;
          if (i + 1 < opts_.waitChecks) opts_.sleep(opts_.waitStep);
        }
      }
    }
    return {mixedPort_, controller_};
  }

  int mixed = wantMixed;
  // The wanted mixed port must be free on both loopback and all addresses. If it is not, the
  // search starts one above it: with 7890 taken, the scan begins at 7891.
  if (wantMixed != 0 &&
      (!opts_.portFree("127.0.0.1", wantMixed) || !opts_.portFree("0.0.0.0", wantMixed))) {
    mixed = pickFreePort("127.0.0.1", wantMixed + 1, opts_.portFree);
    logger::Warnf("порт прокси %d занят другим процессом, используем %d", wantMixed, mixed);
  }

  std::string controller = NormalizeControllerHostPort(wantController);
  std::string host, port;
  if (SplitHostPort(controller, &host, &port)) {
    // A controller port that parses to 0 is kept as written and is not probed.
    if (const int want = PortNumber(port); want != 0) {
      const std::string probe = ProbeHost(host);
      if (!opts_.portFree(probe, want)) {
        const int chosen = pickFreePort(probe, want + 1, opts_.portFree);
        logger::Warnf("порт API %d занят другим процессом, используем %d", want, chosen);
        // The normalized host is kept and only the port changes.
        controller = JoinHostPort(host, std::to_string(chosen));
      }
    }
  }
  // Set even when a search fell back to a taken port, so later calls never search again.
  chosen_ = true;
  mixedPort_ = mixed;
  controller_ = controller;
  return {mixedPort_, controller_};
}

}  // namespace ost::runtime
