// Requests driven on the calling thread: a Transfer is one request, a
// MultiRunner runs any number of them at once, so that the losers of a race
// can be dropped at once and a cancellation of the caller's context ends every
// transfer promptly. Client::Do is one Transfer on one MultiRunner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace ost::net {

// One request. Create it, hand it to a MultiRunner, and read Result() once the
// runner reported it finished.
class Transfer {
 public:
  // A request that cannot be sent (bad URL, scheme other than http or https,
  // bad method or header) finishes at once with its error.
  Transfer(const Client& client, Request req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const std::string& URL() const { return req_.URL; }
  // OK, or why it failed: the context's error, kErrBodyTooLarge, a callback's
  // error, or the transport error as `<Method> "<url>": <reason>`.
  const Status& Result() const { return result_; }
  bool Finished() const { return finished_; }
  // The final response's status and header, and the body unless streamed.
  Response& Resp() { return response_; }
  // Body bytes received so far (of the final response).
  int64_t BytesReceived() const { return received_; }

  // Used by MultiRunner and the curl callbacks.
  void* Handle() const { return easy_; }
  void Complete(int curlCode);
  void Fail(Error err);
  // Each returns false to stop the transfer.
  bool HandleHeaderLine(std::string_view line);
  bool HandleBody(std::string_view data);
  bool HandleProgress();

 private:
  bool startBody();
  void abort(Error err);
  Error transportError(std::string_view why, bool timeout) const;

  Request req_;
  ClientOptions opts_;
  void* easy_ = nullptr;
  void* headerList_ = nullptr;
  char errBuf_[256] = {};
  std::chrono::steady_clock::time_point started_;
  bool headerDone_ = false;
  bool bodyStarted_ = false;

  Response response_;
  std::optional<Error> abortErr_;
  Status result_;
  bool finished_ = false;
  int64_t received_ = 0;
};

// Drives transfers on the calling thread. Transfers added to a runner must
// outlive it or be removed first; the runner never owns them. Connections opened
// by its transfers close with the runner (Client::Do keeps them per client).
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
  friend class Client;
  // Runs on a connection cache borrowed from `client`, given back (with the
  // connections its transfers left open) when the runner ends.
  MultiRunner(const Context& ctx, const Client& client);
  void init();

  struct Waker;
  struct Lease;
  Context ctx_;
  std::unique_ptr<Lease> lease_;
  void* multi_ = nullptr;
  std::shared_ptr<Waker> waker_;
  uint64_t cancelId_ = 0;
  std::vector<Transfer*> running_;
  std::vector<Transfer*> failedToStart_;
};

}  // namespace ost::net
