// The two local ports the core listens on (the mixed proxy port and the REST
// API controller) and the secret that protects the API.
//
// The ports are chosen by the first configuration build of the process, moving
// up to a free port when the wanted one is taken, and then stay in force for
// the life of the process, so that a reload never moves the core. The secret
// is drawn once, when the record is created, and never changes.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::runtime {

// The random source failed and no usable fallback secret is configured.
inline constexpr ErrorKind kErrAPISecretUnavailable{"API secret unavailable"};

// A fallback secret shorter than this is refused: it would be guessable.
inline constexpr size_t kMinFallbackSecret = 16;

// Whether a TCP listener can be opened on `host:port` now (the host may be an
// IPv6 address, with or without brackets).
bool portFree(std::string_view host, int port);

// The first free port of `want`, `want`+1, … below `want`+30 and below 65535;
// when none is, a port the system assigns on `host`; when even that fails, `want`.
int pickFreePort(std::string_view host, int want);
// The same over another probe of `host:port`.
int pickFreePort(std::string_view host, int want,
                 const std::function<bool(std::string_view, int)>& isFree);

// A user-entered controller address as `host:port` ("[host]:port" for IPv6):
// blank gives 127.0.0.1:9090, a bare number N gives 127.0.0.1:N, a URL gives
// its host and port; anything that does not split into a host and a port gives
// 127.0.0.1:9090.
std::string NormalizeControllerHostPort(std::string_view text);

// Go's net.SplitHostPort: "host:port" or "[host]:port". False when the text
// has no port, unbalanced brackets or a bare IPv6 address.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

struct ResolvedPorts {
  int mixedPort = 0;       // 0: no mixed port (the plain `port` setting is used)
  std::string controller;  // host:port
};

class RuntimePorts {
 public:
  struct Options {
    // Whether the core process runs now; read without the record's lock.
    std::function<bool()> coreRunning;
    // The system's random source (platform::RandomBytes when empty).
    std::function<Result<std::string>(size_t)> randomBytes;
    // The fallback secret (the `api_secret` setting), asked only when the
    // random source fails.
    std::function<std::string()> fallbackSecret;
    // Whether a port is free (portFree when empty).
    std::function<bool(std::string_view host, int port)> portFree;
    // Pause between two checks while chosen ports are still held.
    std::function<void(std::chrono::milliseconds)> sleep;
    int waitChecks = 60;
    std::chrono::milliseconds waitStep{100};
  };

  // Draws the secret: 16 random bytes as 32 lower-case hexadecimal characters;
  // when the source fails, the fallback when it has at least 16 characters,
  // else none (APISecretStatus fails).
  explicit RuntimePorts(Options opts);

  // The secret; empty when none is available. Never waits for the port lock.
  const std::string& APISecret() const { return secret_; }
  // OK iff a secret is available; else kErrAPISecretUnavailable.
  Status APISecretStatus() const;
  // The chosen mixed port; 0 while none was chosen (or the choice was 0).
  int EffectiveProxyPort() const;
  // Whether ports have been chosen.
  bool Chosen() const;

  // The ports to use for a build, recorded for later builds. Once chosen they
  // are returned unchanged: at once while the core runs, else after waiting
  // (up to waitChecks × waitStep) for them to be released. Holds the record's
  // lock throughout, so EffectiveProxyPort waits meanwhile; APISecret does not.
  ResolvedPorts resolveRuntimePorts(int wantMixed, std::string_view wantController);

 private:
  Options opts_;
  std::string secret_;  // fixed in the constructor
  mutable std::shared_mutex mu_;
  bool chosen_ = false;  // a 0 mixed port is a choice too
  int mixedPort_ = 0;
  std::string controller_;
};

}  // namespace ost::runtime
