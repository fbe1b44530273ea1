/*
 * Turns a Request into a configured curl easy handle, gathers the response through curl's header,
 * write and progress callbacks, and records one final result per transfer; MultiRunner drives many
 * such transfers on one curl multi handle from the calling thread. A Transfer that fails
 * validation is finished at construction, and Add hands it back from the next Run without ever
 * reaching curl. Callbacks store only the first error in abortErr_, and Complete prefers it over
 * curl's own code. A runner built from a Client borrows a connection cache from its pool and
 * returns it on destruction, while a Waker shared with the context's cancel callback interrupts
 * curl_multi_poll.
 */
#include "net/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "net/curl_global.h"
#include "net/pool.h"
#include "net/url.h"

namespace ost::net {
namespace {

using Clock = std::chrono::steady_clock;

// Header lines are trimmed of ASCII blanks only, as HTTP defines them.
std::string_view trimHeader(std::string_view s) { return Trim(s, " \t\r\n"); }

// Matches literal names only: any "127." address, plus "localhost" and ::1 with or without
// brackets. The caller lower-cases the host first.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// The explicit length 3 puts NUL in the searched set; a plain literal would end at the NUL.
bool headerTextOK(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A method is an HTTP token (Go's validMethod).
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (const char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Only these three send a body even when it is empty; any other method sends one only when Body is
// not empty.
bool methodSendsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// "Get", "Put": the method as Go's url.Error names the operation.
std::string methodOp(std::string_view m) {
  // "PUT" gives "Put" and "DELETE" gives "Delete"; an empty method falls back to "Get".
  if (m.empty()) return "Get";
  return std::string(1, m.front()) + ToLowerASCII(std::string(m.substr(1)));
}

// Returning anything other than size*n makes curl stop the transfer with a write error; the error
// stored in abortErr_ later replaces it in Complete.
size_t onHeader(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->HandleHeaderLine(std::string_view(data, size * n)) ? size * n
                                                                                          : 0;
}

size_t onWrite(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->HandleBody(std::string_view(data, size * n)) ? size * n : 0;
}

// A nonzero return aborts the transfer inside curl.
int onXfer(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->HandleProgress() ? 0 : 1;
}

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

}  // namespace

// ---- Transfer ----

Transfer::Transfer(const Client& client, Request req)
    : req_(std::move(req)), opts_(client.Options()), started_(Clock::now()) {
  internal::GlobalInit();
  // Every early Fail returns before easy_ is set, so the transfer has no handle and Add routes it
  // to failedToStart_.
  if (!validMethod(req_.Method)) {
    Fail(Errorf("net/http: invalid method %q", req_.Method));
    return;
  }
  ost::Result<net::URL> u = ParseURL(req_.URL);
  if (!u) {
    Fail(u.error());
    return;
  }
  const std::string scheme = ToLowerASCII(u->Scheme);
  if (scheme != "http" && scheme != "https") {
    Fail(Errorf("%s %q: unsupported protocol scheme %q", methodOp(req_.Method), req_.URL,
                u->Scheme));
    return;
  }
  if (u->Host.empty()) {
    Fail(Errorf("%s %q: no Host in request URL", methodOp(req_.Method), req_.URL));
    return;
  }

  // Headers: a later field replaces an earlier one of the same name.
  HeaderList merged;
  for (const auto& [k, v] : req_.Header) {
    // A ':' or space in a name would change how the line curl sends is split into name and value.
    if (k.empty() || !headerTextOK(k) || !headerTextOK(v) ||
        k.find_first_of(": ") != std::string::npos) {
      Fail(Errorf("недопустимый заголовок запроса %q", k));
      return;
    }
    // The first spelling and position are kept with the last value: {"X-A","1"},{"x-a","2"} merge
    // to {"X-A","2"}.
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& e) { return EqualFoldASCII(e.first, k); });
    if (it != merged.end()) {
      it->second = v;
    } else {
      merged.emplace_back(k, v);
    }
  }
  // DELETE with a body gives true, DELETE without one gives false, and POST with an empty body
  // gives true, so it is sent with "Content-Length: 0".
  const bool sendBody = methodSendsBody(req_.Method) || !req_.Body.empty();
  auto has = [&](std::string_view name) {
    return std::any_of(merged.begin(), merged.end(),
                       [&](const auto& e) { return EqualFoldASCII(e.first, name); });
  };

  CURL* h = curl_easy_init();
  if (h == nullptr) {
    Fail(Error("curl_easy_init failed"));
    return;
  }
  easy_ = h;
  curl_easy_setopt(h, CURLOPT_URL, req_.URL.c_str());
  // Stores this Transfer in the handle so curl can return it with the handle.
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  // Keeps curl from using signals, which threads that share a process cannot rely on.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Header lines may carry secrets: curl never prints a transfer.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);

  if (req_.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req_.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // With no body, HTTPGET keeps curl from treating a custom method as an upload; CUSTOMREQUEST
    // then replaces only the method word.
    if (!sendBody) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.Method.c_str());
  }
  if (sendBody && req_.Method != "GET" && req_.Method != "HEAD") {
    // The size is given explicitly so bodies holding NUL bytes go out whole. curl reads req_.Body
    // in place, which the Transfer keeps alive as long as the handle.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.Body.data());
    // curl would add a form Content-Type and wait for "100 Continue" on large
    // bodies; the request carries only what the caller set.
    if (!has("Content-Type")) merged.emplace_back("Content-Type", "\x01remove");
    if (!has("Expect")) merged.emplace_back("Expect", "\x01remove");
  }

  if (opts_.Redirects == RedirectPolicy::kFollowHTTP) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A request made over https is never redirected to plain http, where its
  // headers and answer would travel in clear text.
  const bool secure = HasPrefixFoldASCII(req_.URL, "https://");
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Both options are needed: FRESH_CONNECT skips cached connections and FORBID_REUSE closes this
  // one afterwards.
  if (!opts_.ReuseConnections) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.CAFile.c_str());
#if defined(_WIN32) && LIBCURL_VERSION_NUM >= 0x074600
  // Schannel: the chain is verified as always; an unreachable revocation
  // server does not fail the request (Go's verifier does not check revocation).
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // A request's value replaces the client's even when it is zero. With the client at 30 s and
  // Request::Timeout at 0 ms, no option is set and the request has no time limit.
  const std::chrono::milliseconds connectTimeout =
      req_.ConnectTimeout.value_or(opts_.ConnectTimeout);
  const std::chrono::milliseconds timeout = req_.Timeout.value_or(opts_.Timeout);
  if (connectTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(connectTimeout));
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(timeout));
  // The probe interval doubles as the idle time before the first probe.
  if (opts_.TCPKeepAlive.count() > 0) {
    const auto secs = static_cast<long>(opts_.TCPKeepAlive.count());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }

  // Proxy: none at all; else the client's own; else the environment's, never
  // the environment's for a loopback target (as Go's ProxyFromEnvironment).
  if (opts_.NoProxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else if (ost::Result<net::URL> proxy = ParseURL(opts_.ProxyURL);
             !opts_.ProxyURL.empty() && proxy && !proxy->Host.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, opts_.ProxyURL.c_str());
  } else if (isLoopbackHost(ToLowerASCII(u->Host))) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  // Each field becomes one line: "Name: value"; "Name;" for an empty value; "Name:" for a removal
  // marker.
  curl_slist* list = nullptr;
  for (const auto& [k, v] : merged) {
    // "Name;" sends a field with an empty value; "Name:" removes curl's own.
    const std::string line = v == "\x01remove" ? k + ":" : v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Kept until the destructor because curl reads the list while the transfer runs.
  headerList_ = list;
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errBuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // The transfer-info callback is called only while progress reporting is switched on.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onXfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

// The handle must already be out of any multi handle; the runner removes it in Run, Remove and its
// destructor.
Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headerList_));
}

// curl passes every header line of every response, including interim answers and redirects, so
// each status line clears what came before. "HTTP/1.1 404 Not Found" gives Status "404 Not Found"
// and code 404.
bool Transfer::HandleHeaderLine(std::string_view line) {
  if (abortErr_) return false;
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts over.
    response_.Header.clear();
    headerDone_ = false;
    const size_t sp = line.find(' ');
    response_.Status =
        sp == std::string_view::npos ? "" : std::string(trimHeader(line.substr(sp + 1)));
    int code = 0;
    // Reads at most three leading digits and stops at the first non-digit.
    for (size_t i = 0; i < response_.Status.size() && i < 3; ++i) {
      const char c = response_.Status[i];
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    response_.StatusCode = code;
    return true;
  }
  const std::string_view t = trimHeader(line);
  // The blank line ends a header block; the next status line after a redirect clears headerDone_
  // again.
  if (t.empty()) {
    headerDone_ = true;
    return true;
  }
  const size_t colon = t.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return true;
  response_.Header.emplace_back(std::string(trimHeader(t.substr(0, colon))),
                                std::string(trimHeader(t.substr(colon + 1))));
  return true;
}

// Only the first error is kept, so later callback refusals do not replace the cause.
void Transfer::abort(Error err) {
  if (!abortErr_) abortErr_ = std::move(err);
}

// Runs once, on the first body bytes or at completion for a response with no body. The status code
// is read back from curl. With MaxBodyBytes 1000 and 5000 bytes announced, it fails before any
// byte is passed on.
bool Transfer::startBody() {
  bodyStarted_ = true;
  auto* h = static_cast<CURL*>(easy_);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response_.StatusCode = static_cast<int>(code);
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response_.ContentLength = length < 0 ? -1 : static_cast<int64_t>(length);
  if (req_.MaxBodyBytes > 0 && response_.ContentLength > req_.MaxBodyBytes) {
    abort(Error(kErrBodyTooLarge));
    return false;
  }
  if (req_.OnResponse) {
    // The copy handed to OnResponse carries no body.
    Response head;
    head.StatusCode = response_.StatusCode;
    head.Status = response_.Status;
    head.Header = response_.Header;
    head.ContentLength = response_.ContentLength;
    if (Status st = req_.OnResponse(head); !st) {
      abort(st.error());
      return false;
    }
  }
  return true;
}

bool Transfer::HandleBody(std::string_view data) {
  if (abortErr_) return false;
  if (!bodyStarted_ && !startBody()) return false;
  // Checked before counting: with a limit of 10, 8 bytes received and a 3-byte piece, 11 > 10
  // fails, and the piece is never delivered.
  if (req_.MaxBodyBytes > 0 && received_ + static_cast<int64_t>(data.size()) > req_.MaxBodyBytes) {
    abort(Error(kErrBodyTooLarge));
    return false;
  }
  received_ += static_cast<int64_t>(data.size());
  if (req_.OnBody) {
    if (Status st = req_.OnBody(data); !st) {
      abort(st.error());
      return false;
    }
  } else {
    response_.Body.append(data);
  }
  return true;
}

// Runs only when curl reports progress. The header limit counts from construction, so time spent
// waiting before Add counts toward it.
bool Transfer::HandleProgress() {
  if (abortErr_) return false;
  if (!headerDone_ && opts_.ResponseHeaderTimeout.count() > 0 &&
      Clock::now() - started_ > opts_.ResponseHeaderTimeout) {
    abort(transportError("timeout awaiting response headers", /*timeout=*/true));
    return false;
  }
  if (req_.OnProgress) {
    if (Status st = req_.OnProgress(); !st) {
      abort(st.error());
      return false;
    }
  }
  return true;
}

Error Transfer::transportError(std::string_view why, bool timeout) const {
  // Gives text such as Put "<url>": <reason>, which names no header.
  std::string text = Sprintf("%s %q: %s", methodOp(req_.Method), req_.URL, why);
  if (timeout) return Error(std::move(text), kErrTimeout);
  return Error(std::move(text));
}

void Transfer::Complete(int curlCode) {
  finished_ = true;
  // Calls startBody for responses that had no body (HEAD, 204) so that OnResponse runs and the
  // status and length are filled in. Its failure becomes the result through abortErr_.
  if (curlCode == CURLE_OK && !bodyStarted_ && !abortErr_) startBody();
  if (abortErr_) {
    result_ = *abortErr_;
  } else if (curlCode != CURLE_OK) {
    // curl's error buffer is usually more specific than the generic text for the code.
    const char* why =
        errBuf_[0] != '\0' ? errBuf_ : curl_easy_strerror(static_cast<CURLcode>(curlCode));
    // Connect limits and whole-request limits both end with CURLE_OPERATION_TIMEDOUT, so both are
    // marked with kErrTimeout.
    result_ = transportError(why, curlCode == CURLE_OPERATION_TIMEDOUT);
  } else {
    result_ = OkStatus();
  }
}

void Transfer::Fail(Error err) {
  finished_ = true;
  result_ = std::move(err);
}

// ---- MultiRunner ----

struct MultiRunner::Lease {
  // The pool to return the multi handle to, and the generation it was taken in.
  std::shared_ptr<Client::Pool> pool;
  uint64_t generation = 0;
};

// Shared with the context's cancel callback, which may run on another thread; multi is set to null
// under mu before the handle goes away, and the callback then does nothing.
struct MultiRunner::Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// A private multi handle that is cleaned up at destruction and never pooled.
MultiRunner::MultiRunner(const Context& ctx) : ctx_(ctx) {
  internal::GlobalInit();
  multi_ = curl_multi_init();
  init();
}

MultiRunner::MultiRunner(const Context& ctx, const Client& client) : ctx_(ctx) {
  if (client.Options().ReuseConnections) {
    // Take may return null; Add then sends every transfer to failedToStart_.
    auto [m, gen] = client.pool_->Take();
    multi_ = m;
    lease_ = std::make_unique<Lease>(Lease{client.pool_, gen});
  } else {
    internal::GlobalInit();
    multi_ = curl_multi_init();
  }
  init();
}

void MultiRunner::init() {
  waker_ = std::make_shared<Waker>();
  waker_->multi = static_cast<CURLM*>(multi_);
  cancelId_ = ctx_.OnCancel([w = waker_] {
    std::lock_guard lock(w->mu);
    if (w->multi != nullptr) curl_multi_wakeup(w->multi);
  });
}

// The cancel callback is removed and the waker cleared before the handle is touched, so a late
// cancel cannot wake a freed handle. Running easy handles leave the multi handle before it is
// pooled or cleaned up, because their Transfers own them.
MultiRunner::~MultiRunner() {
  ctx_.RemoveOnCancel(cancelId_);
  {
    std::lock_guard lock(waker_->mu);
    waker_->multi = nullptr;
  }
  auto* m = static_cast<CURLM*>(multi_);
  for (Transfer* t : running_) curl_multi_remove_handle(m, static_cast<CURL*>(t->Handle()));
  if (lease_) {
    lease_->pool->Give(m, lease_->generation);
  } else if (m != nullptr) {
    curl_multi_cleanup(m);
  }
}

void MultiRunner::Add(Transfer* t) {
  // A failure is held back for Run, so callers receive every transfer through the same done list.
  if (t->Finished() || multi_ == nullptr ||
      curl_multi_add_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(t->Handle())) !=
          CURLM_OK) {
    failedToStart_.push_back(t);
    return;
  }
  running_.push_back(t);
}

// The transfer is taken out of the runner without a result; Finished stays false.
void MultiRunner::Remove(Transfer* t) {
  auto it = std::find(running_.begin(), running_.end(), t);
  if (it == running_.end()) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(t->Handle()));
  running_.erase(it);
}

// Returns failed-to-start transfers first, alone. Otherwise it returns as soon as at least one
// transfer ends, when `until` passes, or when nothing is left running.
std::vector<Transfer*> MultiRunner::Run(Clock::time_point until) {
  std::vector<Transfer*> done;
  for (Transfer* t : failedToStart_) {
    if (!t->Finished()) t->Fail(Error("curl_multi_add_handle failed"));
    done.push_back(t);
  }
  failedToStart_.clear();
  if (!done.empty()) return done;
  auto* m = static_cast<CURLM*>(multi_);
  while (!running_.empty()) {
    // Checked on every loop, so cancelling fails all running transfers with the context's own
    // error and drops their handles mid-transfer.
    if (Status st = ctx_.Err(); !st) {
      for (Transfer* t : running_) {
        curl_multi_remove_handle(m, static_cast<CURL*>(t->Handle()));
        t->Fail(st.error());
        done.push_back(t);
      }
      running_.clear();
      return done;
    }
    int still = 0;
    curl_multi_perform(m, &still);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](Transfer* t) { return t->Handle() == h; });
      curl_multi_remove_handle(m, h);
      // A handle this runner does not track is still removed, so curl stops reporting it.
      if (it == running_.end()) continue;
      Transfer* t = *it;
      running_.erase(it);
      t->Complete(code);
      done.push_back(t);
    }
    if (!done.empty()) return done;
    const auto now = Clock::now();
    if (now >= until) return done;
    // The 100 ms cap rechecks the context regularly, and a nearer deadline shortens the wait:
    // `until` 2 s away with the deadline 30 ms away gives a 30 ms wait. The floor of 1 ms keeps a
    // sub-millisecond remainder from turning into a zero-timeout spin.
    auto wait = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
    if (auto dl = ctx_.Deadline(); dl && *dl > now) {
      wait = std::min<Clock::duration>(wait, *dl - now);
    }
    const int ms = std::max(
        1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    // Returns early on socket activity or when the cancel callback calls curl_multi_wakeup.
    curl_multi_poll(m, nullptr, 0, ms, nullptr);
  }
  return done;
}

}  // namespace ost::net
