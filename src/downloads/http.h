// The HTTP layer of the downloader, over libcurl: client settings, one GET as a
// `Transfer`, and `MultiRunner`, which drives any number of transfers on the
// calling thread so that losers of a race can be dropped at once and a
// cancellation of the caller's context ends every transfer promptly.
//
// Every request verifies the server's certificate, follows at most 10
// redirects and only over http and https (never from https to http), and never
// reuses a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ost::downloads {

inline constexpr int kMaxRedirects = 10;

inline constexpr ErrorKind kErrTooLarge{"загруженный файл превышает лимит размера"};

// Header fields in the order they arrived (or are to be sent).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Settings of one way to reach servers. Each request gets a fresh connection.
struct HttpClient {
  std::string Name;  // "direct", "proxy": for logs and tests
  // Every request goes through this HTTP proxy. Empty, or an address that
  // does not parse: the proxy environment variables apply (never for loopback
  // targets).
  std::string ProxyURL;
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
  // From the start of the request until the response's header has arrived.
  std::chrono::milliseconds ResponseHeaderTimeout{std::chrono::seconds(30)};
  // The whole request including its body; zero: no limit.
  std::chrono::milliseconds Timeout{std::chrono::seconds(600)};
  // A PEM file of trust anchors that replaces the system's store (tests use it
  // for their own authority). Empty: the system's store.
  std::string CAFile;
};

// The header of a response (and, for simple requests, its body).
struct HttpResponse {
  int StatusCode = 0;
  HeaderList Header;
  std::string Body;

  // The first value of the field `name` (any letter case); empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of the field `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// Checks that `url` is an absolute http or https address with a host.
Status CheckDownloadURL(std::string_view url);

// The host of `url` (without port, lower-cased); empty when it does not parse.
std::string URLHost(std::string_view url);
// The host and port as written in `url` (lower-cased); empty when it does not parse.
std::string URLHostPort(std::string_view url);

// One GET request. Create it, choose where the body goes, hand it to a
// MultiRunner, and read Result() once the runner reported it finished.
class Transfer {
 public:
  // `headers` are sent in order; a later field replaces an earlier one of the
  // same name (any letter case).
  Transfer(const HttpClient& client, std::string url, const HeaderList& headers);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Keeps the body in memory; more than `maxBytes` bytes (when > 0) fails the
  // transfer with kErrTooLarge as soon as they arrive. Unless `anyStatus`, a
  // status outside 200..299 fails it with "HTTP %d" before the body is read.
  void BodyToMemory(int64_t maxBytes, bool anyStatus = false);
  // Writes the body to `path`. With `resumeFrom` > 0 asks for the rest of the
  // file and appends to it when the server answers 206 with that offset; a 200
  // answer rewrites the file from the start. `maxBytes` (> 0) bounds the whole
  // file, resumed part included, and is enforced while bytes arrive.
  void BodyToFile(std::string path, int64_t resumeFrom, int64_t maxBytes);

  const std::string& URL() const { return url_; }
  // OK, or why it failed: the context's error, the size limit, "HTTP %d",
  // or the transport error as `Get "<url>": <reason>`.
  const Status& Result() const { return result_; }
  bool Finished() const { return finished_; }
  // True iff the server refused the resume range (HTTP 416).
  bool RangeRefused() const { return rangeRefused_; }
  // True iff the failure was the size limit.
  bool TooLarge() const { return tooLarge_; }
  // The final response's status and header (body for memory transfers).
  HttpResponse& Response() { return response_; }

  int64_t BytesReceived() const { return received_; }
  int64_t BytesResumed() const { return resumed_; }
  // Resumed plus announced remaining size; 0 when unknown.
  int64_t TotalSize() const { return total_; }

  // Used by MultiRunner and the curl callbacks.
  void* Handle() const { return easy_; }
  void Complete(int curlCode);
  void Fail(Error err);
  // Records one header line (curl bounds each response's header). Returns
  // false to stop the transfer.
  bool HandleHeaderLine(std::string_view line);
  // Returns false to stop the transfer.
  bool HandleBody(std::string_view data);
  bool HandleProgress();

 private:
  void startBody();
  void abort(Error err);
  void closeFile();

  std::string url_;
  void* easy_ = nullptr;
  void* headerList_ = nullptr;
  char errBuf_[256] = {};
  HttpClient client_;
  std::chrono::steady_clock::time_point started_;
  bool headerDone_ = false;

  bool toFile_ = false;
  std::string path_;
  std::ofstream file_;
  int64_t resumeFrom_ = 0;
  std::string rangeSpec_;
  int64_t maxBytes_ = 0;
  bool bodyStarted_ = false;
  int64_t contentRangeStart_ = -1;
  bool anyStatus_ = false;

  HttpResponse response_;
  std::optional<Error> abortErr_;
  Status result_;
  bool finished_ = false;
  bool rangeRefused_ = false;
  bool tooLarge_ = false;
  int64_t received_ = 0;
  int64_t resumed_ = 0;
  int64_t total_ = 0;
};

// Drives transfers on the calling thread. Transfers added to a runner must
// outlive it or be removed first; the runner never owns them.
class MultiRunner {
 public:
  explicit MultiRunner(const Context& ctx);
  ~MultiRunner();
  MultiRunner(const MultiRunner&) = delete;
  MultiRunner& operator=(const MultiRunner&) = delete;

  // Starts `t`. A start failure finishes it at once (reported by the next Run).
  void Add(Transfer* t);
  // Stops `t` without waiting for it; it is not reported. No-op when not running.
  void Remove(Transfer* t);
  // Runs the transfers until at least one finishes, the context ends, or
  // `until` passes. Returns the transfers that finished during this call; when
  // the context has ended, every running transfer finishes with its error.
  std::vector<Transfer*> Run(std::chrono::steady_clock::time_point until);
  // Number of transfers still running.
  size_t Running() const { return running_.size(); }

 private:
  struct Waker;
  Context ctx_;
  void* multi_ = nullptr;
  std::shared_ptr<Waker> waker_;
  uint64_t cancelId_ = 0;
  std::vector<Transfer*> running_;
  std::vector<Transfer*> failedToStart_;
};

// A GET that keeps the body in memory (at most `maxBody` bytes when > 0), for
// small API answers. Fails only on transport errors, the context, or the size
// limit; any status is returned to the caller.
Result<HttpResponse> HttpGet(const Context& ctx, const HttpClient& client, std::string_view url,
                             const HeaderList& headers, int64_t maxBody = 0);

}  // namespace ost::downloads
