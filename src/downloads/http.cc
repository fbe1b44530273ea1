/*
 * Wraps libcurl for the downloader. A Transfer owns one easy handle configured in its constructor.
 * Through three C callbacks it collects headers, checks the status, and writes the body either
 * into a memory response or into a file, which can be resumed with a Range request. A MultiRunner
 * drives Transfers on one multi handle, returns those that finish on each Run, and is woken by
 * cancellation of its context. Callers construct a Transfer, pick its body target, add it to a
 * runner and call Run until it is finished before reading its result; HttpGet follows that order.
 */
#include "downloads/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "downloads/fs_util.h"

namespace ost::downloads {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  // call_once makes the global init thread-safe and run once per process. Every entry point calls
  // it, so no separate setup call is needed.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines are trimmed of ASCII blanks only, as HTTP defines them.
std::string_view trimHeader(std::string_view s) { return Trim(s, " \t\r\n"); }

// The parts of a URL that curl's parser sees; empty strings when absent.
struct UrlParts {
  // Stays false when the URL handle cannot be created or curl rejects the URL.
  bool ok = false;
  std::string scheme, host, port;
};

// CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so CheckDownloadURL can tell a wrong scheme
// apart from a malformed address. Scheme and host are lower-cased.
UrlParts parseURL(std::string_view url) {
  globalInit();
  UrlParts out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  const std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    out.ok = true;
    auto get = [&](CURLUPart part, std::string& dst) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) dst = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, out.scheme);
    get(CURLUPART_HOST, out.host);
    get(CURLUPART_PORT, out.port);
    out.scheme = ToLowerASCII(out.scheme);
    out.host = ToLowerASCII(out.host);
  }
  curl_url_cleanup(u);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  // A textual test: the "127." prefix covers the whole 127/8 range, and IPv6 loopback is accepted
  // with or without brackets.
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

bool headerValueOK(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set. CR, LF or NUL would split or cut off a
  // header line.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

size_t onHeader(char* data, size_t size, size_t n, void* self) {
  // Returning fewer bytes than were offered makes curl abort the transfer, so a false handler
  // result stops it.
  return static_cast<Transfer*>(self)->HandleHeaderLine(std::string_view(data, size * n)) ? size * n
                                                                                          : 0;
}

size_t onWrite(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->HandleBody(std::string_view(data, size * n)) ? size * n : 0;
}

int onXfer(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer in curl.
  return static_cast<Transfer*>(self)->HandleProgress() ? 0 : 1;
}

}  // namespace

std::string HttpResponse::Get(std::string_view name) const {
  // The first case-insensitive match wins. An absent field looks the same as an empty value.
  for (const auto& [k, v] : Header) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  // All matching values, in the order received.
  std::vector<std::string> out;
  for (const auto& [k, v] : Header) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

Status CheckDownloadURL(std::string_view url) {
  const UrlParts p = parseURL(url);
  if (p.ok && p.scheme != "http" && p.scheme != "https") {
    return Errorf("адрес загрузки должен начинаться с http:// или https://: %q", url);
  }
  if (!p.ok || p.host.empty()) return Errorf("некорректный адрес загрузки: %q", url);
  return OkStatus();
}

std::string URLHost(std::string_view url) { return parseURL(url).host; }

std::string URLHostPort(std::string_view url) {
  const UrlParts p = parseURL(url);
  if (!p.ok || p.port.empty()) return p.host;
  return p.host + ":" + p.port;
}

// ---- Transfer ----

Transfer::Transfer(const HttpClient& client, std::string url, const HeaderList& headers)
    : url_(std::move(url)), client_(client) {
  globalInit();
  // A bad URL or a failed handle init finishes the Transfer at once with easy_ left null. A runner
  // then reports it on its next Run.
  if (Status st = CheckDownloadURL(url_); !st) {
    Fail(st.error());
    return;
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    Fail(Error("curl_easy_init failed"));
    return;
  }
  easy_ = h;
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // Stores this on the handle so a finished handle can be mapped back to its Transfer.
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  // Keeps curl from using signals for timeouts, which matters when handles run outside the main
  // thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Redirects are followed up to kMaxRedirects, and both the first request and every redirect are
  // limited to http and https. The string options are used where the curl headers have them, the
  // bit masks otherwise.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // Each transfer opens its own connection and never reuses one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Peer and host verification stay on. A configured CA file replaces curl's default trust store.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client_.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client_.CAFile.c_str());
#if defined(_WIN32) && LIBCURL_VERSION_NUM >= 0x074600
  // Schannel: the chain is verified as always; an unreachable revocation
  // server does not fail the request (Go's verifier does not check revocation).
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // A zero or negative timeout leaves curl's default in place.
  if (client_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(client_.ConnectTimeout.count()));
  }
  if (client_.Timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client_.Timeout.count()));
  }

  // Proxy: the client's own, else the environment's, never the environment's
  // for a loopback target (as Go's ProxyFromEnvironment).
  const UrlParts proxy = parseURL(client_.ProxyURL);
  // The client's proxy is used only when it parses with a host. Otherwise curl applies its
  // environment proxy, except for loopback targets, where the empty string turns proxying off.
  if (!client_.ProxyURL.empty() && proxy.ok && !proxy.host.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, client_.ProxyURL.c_str());
  } else if (isLoopbackHost(parseURL(url_).host)) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  // Headers: a later field replaces an earlier one of the same name.
  HeaderList merged;
  // A header name must be non-empty and free of ":" and spaces, and neither name nor value may
  // hold CR, LF or NUL. One bad header fails the whole transfer.
  for (const auto& [k, v] : headers) {
    if (k.empty() || !headerValueOK(k) || !headerValueOK(v) ||
        k.find_first_of(": ") != std::string::npos) {
      Fail(Errorf("недопустимый заголовок запроса %q", k));
      return;
    }
    // Names are compared case-insensitively: the last value wins and the first position is kept.
    // So {"Accept","a"},{"accept","b"} sends "Accept: b".
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& e) { return EqualFoldASCII(e.first, k); });
    if (it != merged.end()) {
      it->second = v;
    } else {
      merged.emplace_back(k, v);
    }
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : merged) {
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Kept in a member so the destructor can free the list after the handle that refers to it.
  headerList_ = list;
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  // curl writes its detailed message here, and Complete prefers it over the generic text for the
  // code.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errBuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onXfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  // The reference point for ResponseHeaderTimeout in HandleProgress.
  started_ = Clock::now();
}

Transfer::~Transfer() {
  // The file is closed first, and the handle is cleaned up before the header list it points to is
  // freed.
  closeFile();
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_slist_free_all(static_cast<curl_slist*>(headerList_));
}

void Transfer::BodyToMemory(int64_t maxBytes, bool anyStatus) {
  toFile_ = false;
  maxBytes_ = maxBytes;
  // With anyStatus set, non-2xx answers are returned with their bodies instead of being aborted.
  anyStatus_ = anyStatus;
}

void Transfer::BodyToFile(std::string path, int64_t resumeFrom, int64_t maxBytes) {
  toFile_ = true;
  path_ = std::move(path);
  // A negative offset is clamped to 0. An offset of 70000, for example, gives "70000-", which curl
  // sends as "Range: bytes=70000-".
  resumeFrom_ = std::max<int64_t>(resumeFrom, 0);
  maxBytes_ = maxBytes;
  if (easy_ != nullptr && resumeFrom_ > 0) {
    // A plain Range header rather than curl's resume: the answer decides
    // (206 appends, 200 rewrites) instead of curl refusing a 200.
    rangeSpec_ = std::to_string(resumeFrom_) + "-";
    curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_RANGE, rangeSpec_.c_str());
  }
}

bool Transfer::HandleHeaderLine(std::string_view line) {
  // After an abort every further line is refused, which stops the transfer.
  if (abortErr_) return false;
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) starts over.
    response_.Header.clear();
    // The status comes from up to three digits after the first space, so "HTTP/1.1 206 Partial
    // Content" gives 206.
    contentRangeStart_ = -1;
    headerDone_ = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      response_.StatusCode = code;
    }
    return true;
  }
  const std::string_view t = trimHeader(line);
  if (t.empty()) {
    // The blank line ends the header block, and from then on the header timeout no longer applies.
    headerDone_ = true;
    return true;
  }
  const size_t colon = t.find(':');
  // A line without a colon is dropped and never stored.
  if (colon == std::string_view::npos) return true;
  std::string name(trimHeader(t.substr(0, colon)));
  std::string value(trimHeader(t.substr(colon + 1)));
  if (EqualFoldASCII(name, "Content-Range")) {
    // "bytes <start>-<end>/<size>"
    std::string_view v = value;
    if (v.starts_with("bytes ")) {
      v.remove_prefix(6);
      int64_t start = 0;
      size_t i = 0;
      // At most 18 digits are read, so the value stays within int64. The start is kept only when a
      // "-" follows: "bytes 70000-199999/200214" gives 70000. Otherwise it stays -1.
      for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 18; ++i)
        start = start * 10 + (v[i] - '0');
      if (i > 0 && i < v.size() && v[i] == '-') contentRangeStart_ = start;
    }
  }
  response_.Header.emplace_back(std::move(name), std::move(value));
  return true;
}

void Transfer::abort(Error err) {
  // The first error wins, and later calls are ignored.
  if (!abortErr_) abortErr_ = std::move(err);
}

// Runs at the first body chunk, or from Complete when no body came. The status is read from curl
// as the final one, replacing the one parsed from header lines.
void Transfer::startBody() {
  bodyStarted_ = true;
  long code = 0;
  if (easy_ != nullptr) curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_RESPONSE_CODE, &code);
  response_.StatusCode = static_cast<int>(code);
  const bool ok2xx = code >= 200 && code <= 299;
  if (!toFile_) {
    if (!ok2xx && !anyStatus_) abort(Errorf("HTTP %d", code));
  } else if (!ok2xx) {
    // A 416 on a resumed request marks the range as refused, so the caller can tell the partial
    // file cannot be continued.
    if (code == 416 && resumeFrom_ > 0) rangeRefused_ = true;
    abort(Errorf("HTTP %d", code));
  } else {
    bool append = false;
    if (code == 206) {
      const int64_t want = resumeFrom_;
      // A 206 must start exactly at the requested offset: if 70000 was asked for and the answer
      // starts at 0, the transfer is refused.
      if (contentRangeStart_ != want) {
        // A range we did not ask for: the partial file cannot be continued.
        rangeRefused_ = true;
        abort(Errorf("сервер вернул неожиданный диапазон данных (HTTP 206 с началом %d вместо %d)",
                     contentRangeStart_, want));
        return;
      }
      // Only a positive resume offset appends. A 200 without a range rewrites the file from zero.
      append = want > 0;
    } else if (contentRangeStart_ > 0) {
      // A full answer that claims to be a piece of the file: do not trust it.
      rangeRefused_ = true;
      abort(Errorf("сервер вернул неожиданный диапазон данных (HTTP %d с началом %d)", code,
                   contentRangeStart_));
      return;
    }
    // resumed_ counts the bytes already on disk, for both the total and the size limit.
    resumed_ = append ? resumeFrom_ : 0;
    file_.open(internal::FsPath(path_),
               std::ios::binary | std::ios::out | (append ? std::ios::app : std::ios::trunc));
    if (!file_) {
      abort(Errorf("не удалось открыть временный файл %s", path_));
      return;
    }
  }
  curl_off_t cl = -1;
  if (easy_ != nullptr) {
    curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  }
  if (cl < 0) {
    // An unknown length leaves the total at 0. The addition saturates at INT64_MAX instead of
    // overflowing.
    total_ = 0;
  } else if (static_cast<int64_t>(cl) > INT64_MAX - resumed_) {
    total_ = INT64_MAX;
  } else {
    total_ = resumed_ + static_cast<int64_t>(cl);
  }
  // The declared length is checked before any byte is stored. In memory mode this applies only to
  // 2xx answers, though HandleBody still caps every chunk.
  if (maxBytes_ > 0 && total_ > maxBytes_ && (toFile_ || ok2xx)) {
    tooLarge_ = true;
    abort(Error(kErrTooLarge));
  }
}

bool Transfer::HandleBody(std::string_view data) {
  if (!bodyStarted_) startBody();
  if (abortErr_) return false;
  // The limit includes the bytes already on disk: with maxBytes 100000 and 70000 resumed, at most
  // 30000 more are accepted.
  if (maxBytes_ > 0 && resumed_ + received_ + static_cast<int64_t>(data.size()) > maxBytes_) {
    tooLarge_ = true;
    abort(Error(kErrTooLarge));
    return false;
  }
  received_ += static_cast<int64_t>(data.size());
  if (toFile_) {
    file_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file_) {
      abort(Errorf("не удалось записать временный файл %s", path_));
      return false;
    }
  } else {
    response_.Body.append(data);
  }
  return true;
}

bool Transfer::HandleProgress() {
  if (abortErr_) return false;
  // Only the wait for headers is timed here. Body duration is left to curl's own timeouts.
  if (!headerDone_ && client_.ResponseHeaderTimeout.count() > 0 &&
      Clock::now() - started_ > client_.ResponseHeaderTimeout) {
    abort(Errorf("Get %q: timeout awaiting response headers", url_));
    return false;
  }
  return true;
}

void Transfer::closeFile() {
  if (file_.is_open()) {
    file_.flush();
    // A failed flush is recorded as an abort error, so Complete reports it as the result.
    const bool bad = !file_;
    file_.close();
    if (bad) abort(Errorf("не удалось записать временный файл %s", path_));
  }
}

void Transfer::Complete(int curlCode) {
  finished_ = true;
  // A successful transfer with no body still goes through startBody, so its status is checked and,
  // in file mode, the file is opened.
  if (curlCode == CURLE_OK && !bodyStarted_) startBody();
  closeFile();
  // An abort takes priority over curl's code, since the abort is what made curl stop with its own
  // write or callback error.
  if (abortErr_) {
    result_ = *abortErr_;
  } else if (curlCode != CURLE_OK) {
    const char* why =
        errBuf_[0] != '\0' ? errBuf_ : curl_easy_strerror(static_cast<CURLcode>(curlCode));
    result_ = Errorf("Get %q: %s", url_, why);
  } else {
    result_ = OkStatus();
  }
}

void Transfer::Fail(Error err) {
  // Marks the transfer finished without consulting curl. Any abort recorded while closing the file
  // is overridden by err.
  finished_ = true;
  closeFile();
  result_ = std::move(err);
}

// ---- MultiRunner ----

struct MultiRunner::Waker {
  // The waker is shared with the cancel callback so the callback stays valid after the runner is
  // gone. The null pointer under the mutex stops a wakeup on a cleaned-up handle.
  std::mutex mu;
  CURLM* multi = nullptr;
};

MultiRunner::MultiRunner(const Context& ctx) : ctx_(ctx), waker_(std::make_shared<Waker>()) {
  globalInit();
  multi_ = curl_multi_init();
  waker_->multi = static_cast<CURLM*>(multi_);
  // Cancellation wakes a blocked curl_multi_poll so Run sees the context error at once.
  cancelId_ = ctx_.OnCancel([w = waker_] {
    std::lock_guard lock(w->mu);
    if (w->multi != nullptr) curl_multi_wakeup(w->multi);
  });
}

MultiRunner::~MultiRunner() {
  // The callback is unregistered and the waker cleared before the handles are removed and the
  // multi handle is cleaned up.
  ctx_.RemoveOnCancel(cancelId_);
  {
    std::lock_guard lock(waker_->mu);
    waker_->multi = nullptr;
  }
  for (Transfer* t : running_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(t->Handle()));
  }
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void MultiRunner::Add(Transfer* t) {
  // Transfers that are already finished, or that curl will not take, wait in failedToStart_ until
  // the next Run reports them.
  if (t->Finished() || multi_ == nullptr) {
    failedToStart_.push_back(t);
    return;
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(t->Handle())) !=
      CURLM_OK) {
    failedToStart_.push_back(t);
    return;
  }
  running_.push_back(t);
}

void MultiRunner::Remove(Transfer* t) {
  // Does nothing for a transfer that is not running.
  auto it = std::find(running_.begin(), running_.end(), t);
  if (it == running_.end()) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(t->Handle()));
  running_.erase(it);
}

// Returns once at least one transfer is done, at the time until, or on cancellation. An empty
// result means only that time ran out. Transfers that failed to start are returned alone, before
// any curl work.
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
    // On cancellation every running transfer fails with the context's error and is returned
    // together.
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
      // Messages for handles that are not in running_ are skipped.
      if (it == running_.end()) continue;
      Transfer* t = *it;
      running_.erase(it);
      t->Complete(code);
      done.push_back(t);
    }
    if (!done.empty()) return done;
    const auto now = Clock::now();
    if (now >= until) return done;
    // The wait is capped at 100 ms and at the context deadline, and is at least 1 ms, so
    // cancellation and deadlines are rechecked regularly.
    auto wait = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
    if (auto dl = ctx_.Deadline(); dl && *dl > now)
      wait = std::min<Clock::duration>(wait, *dl - now);
    const int ms = std::max(
        1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    curl_multi_poll(m, nullptr, 0, ms, nullptr);
  }
  return done;
}

Result<HttpResponse> HttpGet(const Context& ctx, const HttpClient& client, std::string_view url,
                             const HeaderList& headers, int64_t maxBody) {
  Transfer t(client, std::string(url), headers);
  // anyStatus is true, so callers get non-2xx answers and inspect the status code themselves.
  t.BodyToMemory(maxBody, /*anyStatus=*/true);
  MultiRunner runner(ctx);
  runner.Add(&t);
  while (!t.Finished()) runner.Run(Clock::time_point::max());
  if (!t.Result()) return t.Result().error();
  return std::move(t.Response());
}

}  // namespace ost::downloads
