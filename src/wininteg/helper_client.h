// The client of the privileged helper service: one newline-terminated JSON
// request per connection over the helper's pipe, one JSON answer back. The
// helper runs with system rights and starts and stops the core for TUN mode.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "platform/env.h"

namespace ost::wininteg {

// The helper's pipe on Windows.
inline constexpr std::string_view kHelperPipeName = R"(\\.\pipe\Ostrelune.Helper)";

// The longest answer read from the helper; a longer one is refused.
inline constexpr size_t kMaxHelperResponseBytes = 64 * 1024;
// The longest error text of the helper passed on in a message.
inline constexpr size_t kMaxHelperErrorBytes = 1024;

struct HelperRequest {
  std::string Method;                       // "method"
  std::optional<json::OrderedJson> Params;  // "params", omitted when empty
};

struct HelperResponse {
  bool OK = false;                 // "ok"
  std::optional<json::Json> Data;  // "data", omitted when empty
  std::string Error;               // "error": valid UTF-8, at most kMaxHelperErrorBytes
};

struct StartCoreParams {
  std::string CorePath;           // "corePath"
  std::string BinDir;             // "binDir"
  std::string RuntimeConfig;      // "runtimeConfig"
  std::vector<std::string> Args;  // "args"
};

struct CoreStatusData {
  bool running = false;  // "running"
  int64_t pid = 0;       // "pid", omitted when 0
  std::string error;     // "error", omitted when empty
};

// The request as sent: one JSON object with the keys in table order, no
// blanks, <, > and & escaped as \u003c, \u003e, \u0026, and a line feed.
std::string EncodeHelperRequest(const HelperRequest& req);

// Reading and decoding the helper's answer (the client uses them; public for
// the tests and the fuzz target). ReadOneValue reads one JSON value from `in`
// (a container or string up to its end, a number or literal up to a blank or
// the end of the stream), at most kMaxHelperResponseBytes.
Result<std::string> ReadOneValue(io::Reader& in);
// Go's decoding into HelperResponse: "ok" a bool, "error" a string (made
// valid UTF-8 without control characters, at most kMaxHelperErrorBytes).
Result<HelperResponse> DecodeResponse(std::string_view text);
// The "data" of a core-status answer; null reads as a stopped core.
Result<CoreStatusData> DecodeCoreStatus(const std::optional<json::Json>& data);

// The whole exchange's deadline: "ping" 200 ms, "start-core" and "stop-core"
// 3 s, "core-status" 500 ms, anything else 10 s.
std::chrono::milliseconds getMethodTimeout(std::string_view method);

// The connect time-out of every request.
inline constexpr std::chrono::milliseconds kHelperConnectTimeout{150};

class HelperClient {
 public:
  // `pipeName` is what Env::Dial connects to (a Unix socket path on POSIX).
  HelperClient(platform::Env& env, std::string pipeName)
      : env_(env), pipeName_(std::move(pipeName)) {}

  const std::string& PipeName() const { return pipeName_; }

  // Each opens, uses and closes its own connection. Transport failures read
  // "helper <method> failed: %w", answers with "ok" false "helper <method>
  // error: %s".
  Status Ping();
  Status StartCore(const StartCoreParams& params);
  Status StopCore();
  // An empty status with any error; a "data" that does not decode is "helper
  // core-status decode failed: %w".
  Result<CoreStatusData> CoreStatus();

  // One request: connect (150 ms), one deadline for the rest, write, read one
  // JSON value of at most 64 KiB (data after it is ignored), close. Errors:
  // "connect to helper pipe failed: %w", "encode request failed: %w",
  // "decode response failed: %w".
  Result<HelperResponse> sendRequest(const std::string& method,
                                     const std::optional<json::OrderedJson>& params);

 private:
  platform::Env& env_;
  std::string pipeName_;
};

// The helper's pipe on Windows; on POSIX a socket in the temporary directory.
HelperClient NewHelperClient(platform::Env& env);

}  // namespace ost::wininteg
