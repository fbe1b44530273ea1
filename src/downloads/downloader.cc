/*
 * Downloads small files by racing one transfer per client and URL pair, streaming each body into
 * its own candidate file, and taking the first that finishes non-empty and passes any Transform
 * and Validator. The winner becomes destination.tmp and replaces the destination through a .bak
 * backup that a later call can roll back. Writers of one destination are serialized by
 * process-wide DestLocks keyed on a case-folded absolute path, and HostSlot caps concurrent
 * holders at four through a shared counter. URL checks, SHA-256 helpers and client option builders
 * sit alongside.
 */
#include "downloads/downloader.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "downloads/fs_util.h"
#include "downloads/internal.h"
#include "net/transfer.h"
#include "net/url.h"
#include "platform/crypto.h"

namespace ost::downloads {
namespace internal {

Status CheckDownloadURL(std::string_view url) {
  Result<net::URL> u = net::ParseURL(url);
  if (u) {
    const std::string scheme = ToLowerASCII(u->Scheme);
    if (scheme != "http" && scheme != "https") {
      return Errorf("адрес загрузки должен начинаться с http:// или https://: %q", url);
    }
  }
  if (!u || u->Host.empty()) return Errorf("некорректный адрес загрузки: %q", url);
  return OkStatus();
}

// Empty string when the URL does not parse; otherwise host:port lower-cased.
std::string URLHostPort(std::string_view url) {
  Result<net::URL> u = net::ParseURL(url);
  return u ? ToLowerASCII(u->HostPort()) : std::string();
}

namespace {

// Lower case for the letters Windows file names fold most often: Latin
// (ASCII and Latin-1) and Cyrillic.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    // Only a one-byte replacement result marks an invalid byte; a real U+FFFD decodes with size 3
    // and is folded like any rune.
    if (d.rune == utf8::kReplacement && d.size == 1) {
      out.push_back(s.front());  // keep bytes that are not UTF-8 as they are
    } else {
      utf8::AppendRune(out, foldRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The destinations being written, by DestLockKey; a waiter sleeps on the
// condition until its key is free (or its context ends).
struct DestLocks {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::string> busy;
};

DestLocks& destLocks() {
  static auto* locks = new DestLocks();  // process-wide, never freed
  return *locks;
}

// At most this many HostSlots can be held at once across the process.
constexpr int kGitHubSlots = 4;

struct HostSem {
  std::mutex mu;
  std::condition_variable cv;
  int used = 0;
};

HostSem& hostSem() {
  static auto* sem = new HostSem();  // process-wide, never freed
  return *sem;
}

}  // namespace

// Waits in 50 ms rounds, rechecking ctx each round, and returns ctx's error if it ends while the
// key is busy. A caller that already holds the key blocks on itself until its context ends. The
// returned DestLock frees the key when destroyed.
Result<DestLock> LockDest(const Context& ctx, std::string_view path) {
  std::string key = DestLockKey(path);
  DestLocks& dl = destLocks();
  std::unique_lock lock(dl.mu);
  while (dl.busy.contains(key)) {
    if (Status st = ctx.Err(); !st) return st.error();
    dl.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  dl.busy.insert(key);
  return DestLock(std::move(key));
}

// Frees this lock's own key first; clearing the source's held_ stops its destructor from erasing
// the key now owned here.
DestLock& DestLock::operator=(DestLock&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

DestLock::~DestLock() { release(); }

// held_ is cleared first so a second release does nothing. notify_all wakes every waiter because
// waiters on different keys share one condition variable.
void DestLock::release() {
  if (!held_) return;
  held_ = false;
  DestLocks& dl = destLocks();
  {
    std::lock_guard lock(dl.mu);
    dl.busy.erase(key_);
  }
  dl.cv.notify_all();
}

HostSlot::~HostSlot() { Release(); }

// notify_one suffices because exactly one slot was freed.
void HostSlot::Release() {
  if (!held_) return;
  held_ = false;
  HostSem& s = hostSem();
  {
    std::lock_guard lock(s.mu);
    --s.used;
  }
  s.cv.notify_one();
}

// When ctx is done while all slots are taken, returns a slot that holds nothing and never touched
// the counter.
HostSlot HostSlot::Acquire(const Context& ctx) {
  HostSem& s = hostSem();
  std::unique_lock lock(s.mu);
  while (s.used >= kGitHubSlots) {
    if (ctx.Done()) return HostSlot();
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  ++s.used;
  HostSlot slot;
  slot.held_ = true;
  return slot;
}

// Snapshot only; it may change as soon as the lock drops.
int HostSlot::InUse() {
  HostSem& s = hostSem();
  std::lock_guard lock(s.mu);
  return s.used;
}

}  // namespace internal

// Falls back on the path as given when making it absolute fails. Normalizing and folding give
// "C:\Data\.\X.yaml" and "c:\data\x.yaml" one key.
std::string DestLockKey(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path p = internal::FsPath(path);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return internal::foldCase(internal::Utf8(abs.lexically_normal()));
}

// The result views the caller's string. "cfg.yaml.2.tmp" and "cfg.yaml.tmp" both give "cfg.yaml";
// "a..tmp" gives "a." because an empty number is not stripped; ".tmp" gives nothing.
std::optional<std::string_view> DownloadTempDest(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot + 1 < name.size() &&
      name.substr(dot + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    name = name.substr(0, dot);  // a candidate's number
  }
  if (name.empty()) return std::nullopt;
  return name;
}

net::ClientOptions DownloadClientOptions() {
  return net::ClientOptions{
      .ConnectTimeout = std::chrono::seconds(20),
      .ResponseHeaderTimeout = std::chrono::seconds(30),
      .Timeout = std::chrono::seconds(600),
      .Redirects = net::RedirectPolicy::kFollowHTTP,
      .ReuseConnections = false,
  };
}

Downloader::Downloader(platform::Env& env, DownloaderConfig config)
    : env_(env), config_(std::move(config)) {}

// An explicit opts.Client replaces the whole list. Otherwise the direct client never uses a proxy,
// and the proxy client comes first only when PreferProxy is set and a proxy URL exists.
std::vector<net::Client> Downloader::downloadClients(const Options& opts,
                                                     const DownloadStrategy& s) const {
  if (opts.Client) return {*opts.Client};
  net::ClientOptions direct = config_.ClientTemplate;
  direct.Name = "direct";
  direct.ProxyURL.clear();
  if (!config_.CAFile.empty()) direct.CAFile = config_.CAFile;
  net::ClientOptions proxy = direct;
  proxy.Name = "proxy";
  proxy.ProxyURL = s.ProxyURL;
  if (s.PreferProxy && !s.ProxyURL.empty()) return {net::Client(proxy), net::Client(direct)};
  if (!s.ProxyURL.empty()) return {net::Client(direct), net::Client(proxy)};
  return {net::Client(direct)};
}

// Only the direct client uses timeout; the proxy client keeps the fixed timeouts of
// NewProxyClient.
std::vector<net::Client> Downloader::BuildOrderedClients(const StrategyFunc& strategy,
                                                         std::chrono::milliseconds timeout) const {
  const net::Client direct(net::ClientOptions{
      .Name = "direct", .Timeout = timeout, .ReuseConnections = false, .CAFile = config_.CAFile});
  if (!strategy) return {direct};
  const DownloadStrategy s = strategy();
  if (s.ProxyURL.empty()) return {direct};
  net::Client proxy = NewProxyClient(s.ProxyURL);
  if (s.PreferProxy) return {proxy, direct};
  return {direct, proxy};
}

net::Client Downloader::NewProxyClient(std::string_view proxyURL) const {
  return net::Client(net::ClientOptions{
      .Name = "proxy",
      .ProxyURL = std::string(proxyURL),
      .ConnectTimeout = std::chrono::seconds(10),
      .ResponseHeaderTimeout = std::chrono::seconds(15),
      .Timeout = std::chrono::seconds(30),
      .ReuseConnections = false,
      .CAFile = config_.CAFile,
  });
}

// A missing destination beside an existing .bak means an earlier ReplaceFile stopped between its
// two renames, so the backup is moved back.
void Downloader::RecoverInterruptedReplace(const std::string& destPath) {
  const std::string bak = destPath + ".bak";
  if (!env_.Exists(destPath) && env_.Exists(bak)) {
    (void)env_.RenameReplace(bak, destPath);
  }
}

// Old destination to .bak, temp to destination, then .bak removed. If the second rename fails the
// backup is put back; a failure of that restore is ignored, and the next call's recovery retries
// it.
Status Downloader::ReplaceFile(const std::string& tmpPath, const std::string& destPath) {
  RecoverInterruptedReplace(destPath);
  const std::string bak = destPath + ".bak";
  (void)env_.RemoveFile(bak);
  const bool hadDest = env_.Exists(destPath);
  if (hadDest) {
    if (Status st = env_.RenameReplace(destPath, bak); !st) {
      return Errorf("не удалось создать резервную копию старого файла: %w", st.error());
    }
  }
  if (Status st = env_.RenameReplace(tmpPath, destPath); !st) {
    if (hadDest) (void)env_.RenameReplace(bak, destPath);
    return Errorf("не удалось заменить целевой файл: %w", st.error());
  }
  (void)env_.RemoveFile(bak);
  return OkStatus();
}

// Reads in 64 KiB chunks until end of file or failure; only bad() counts as a read error. Returns
// the digest as hex text.
Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(internal::FsPath(path), std::ios::binary);
  if (!in) return Errorf("не удалось открыть файл %s", path);
  platform::Sha256 h;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) return Errorf("не удалось прочитать файл %s", path);
  return h.HexDigest();
}

// A blank expected value skips the check; both sides are compared in lower case after trimming.
Status VerifySHA256(const std::string& path, std::string_view expected) {
  const std::string want = ToLowerASCII(TrimSpace(expected));
  if (want.empty()) return OkStatus();
  Result<std::string> got = FileSHA256(path);
  if (!got) return got.error();
  if (ToLowerASCII(*got) != want) return kErrSHA256Mismatch;
  return OkStatus();
}

namespace {

// The files that candidate bodies of one small download are written to, one a
// candidate, opened when its first piece arrives. When it goes (declared before
// the transfers, so after them), every file is closed and removed.
class CandidateFiles {
 public:
  CandidateFiles(platform::Env& env, const std::string& dest, size_t n) : env_(env), files_(n) {
    for (size_t i = 0; i < n; ++i) {
      files_[i].path = dest + "." + std::to_string(i) + ".tmp";
      (void)env_.RemoveFile(files_[i].path);  // left by a process that was killed
    }
  }
  ~CandidateFiles() {
    for (size_t i = 0; i < files_.size(); ++i) Discard(i);
  }
  CandidateFiles(const CandidateFiles&) = delete;
  CandidateFiles& operator=(const CandidateFiles&) = delete;

  const std::string& Path(size_t i) const { return files_[i].path; }
  // Opens lazily with truncation, so a candidate that never receives body bytes never creates a
  // file.
  Status Append(size_t i, std::string_view piece) {
    File& f = files_[i];
    if (!f.out.is_open()) {
      f.out.open(internal::FsPath(f.path), std::ios::binary | std::ios::trunc);
      if (!f.out) return Errorf("не удалось открыть временный файл %s", f.path);
    }
    f.out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!f.out) return Errorf("не удалось записать временный файл %s", f.path);
    return OkStatus();
  }
  // Closes the file of a finished candidate; fails when its last bytes could
  // not be written.
  Status Close(size_t i) {
    File& f = files_[i];
    if (!f.out.is_open()) return OkStatus();
    f.out.close();
    if (!f.out) return Errorf("не удалось записать временный файл %s", f.path);
    return OkStatus();
  }
  // The remove result is ignored, so discarding a file already renamed to the temp path does
  // nothing harmful.
  void Discard(size_t i) {
    if (files_[i].out.is_open()) files_[i].out.close();
    (void)env_.RemoveFile(files_[i].path);
  }

 private:
  struct File {
    std::string path;
    std::ofstream out;
  };
  platform::Env& env_;
  std::vector<File> files_;
};

}  // namespace

// The destination lock is held until this returns, covering the race and the final replace.
Status Downloader::FetchSmallFileAtomic(const Context& ctx, Options opts) {
  if (TrimSpace(opts.DestPath).empty()) return kErrDestPathEmpty;
  Result<internal::DestLock> lock = internal::LockDest(ctx, opts.DestPath);
  if (!lock) return lock.error();
  RecoverInterruptedReplace(opts.DestPath);

  const DownloadStrategy strategy = opts.Strategy ? opts.Strategy() : DownloadStrategy{};
  const std::vector<net::Client> clients = downloadClients(opts, strategy);
  net::HeaderList headers;
  headers.emplace_back("User-Agent",
                       opts.UserAgent.empty() ? std::string(kDefaultUserAgent) : opts.UserAgent);
  for (const auto& [k, v] : opts.Headers) headers.emplace_back(k, v);
  // Returns a copy; per-URL fields are appended after the shared ones.
  auto headersFor = [&](const std::string& url) {
    auto it = opts.URLHeaders.find(url);
    if (it == opts.URLHeaders.end()) return headers;
    net::HeaderList h = headers;
    for (const auto& [k, v] : it->second) h.emplace_back(k, v);  // a later field replaces
    return h;
  };

  // An address that can never work fails its candidates before any request.
  std::optional<Error> lastErr;
  std::vector<std::string> urls;
  // Invalid URLs get no transfer; only the last one's error survives in lastErr.
  for (const std::string& url : opts.URLs) {
    if (Status st = internal::CheckDownloadURL(url); !st) {
      lastErr = st.error();
    } else {
      urls.push_back(url);
    }
  }
  // Candidate bodies go to files as they arrive, not to memory: a race of many
  // large answers would otherwise hold every one of them at once.
  CandidateFiles parts(env_, opts.DestPath, clients.size() * urls.size());
  // The runner is declared after the transfers so it lets go of them first.
  std::vector<std::unique_ptr<net::Transfer>> transfers;
  // Candidate index is client index × URL count + URL index, the order transfers are pushed; two
  // clients and three URLs give six files.
  for (const net::Client& c : clients) {
    for (const std::string& url : urls) {
      const size_t part = transfers.size();
      net::Request req{.URL = url, .Header = headersFor(url), .MaxBodyBytes = opts.MaxBytes};
      // A non-2xx status fails the transfer before its body is written.
      req.OnResponse = [](const net::Response& head) -> Status {
        if (head.StatusCode < 200 || head.StatusCode > 299)
          return Errorf("HTTP %d", head.StatusCode);
        return OkStatus();
      };
      req.OnBody = [&parts, part](std::string_view piece) { return parts.Append(part, piece); };
      transfers.push_back(std::make_unique<net::Transfer>(c, std::move(req)));
    }
  }
  // A child context, so cancelling the race does not cancel the caller's ctx.
  const Context race = Context::WithCancel(ctx);
  net::MultiRunner runner(race);
  for (auto& t : transfers) runner.Add(t.get());
  // Linear search; an unknown transfer maps to the last index.
  auto partOf = [&](const net::Transfer* t) {
    size_t i = 0;
    while (i + 1 < transfers.size() && transfers[i].get() != t) ++i;
    return i;
  };

  const std::string tmp = opts.DestPath + ".tmp";
  net::Transfer* winner = nullptr;
  size_t outstanding = transfers.size();
  // Run returns the transfers that finished; min keeps outstanding from wrapping below zero.
  while (winner == nullptr && outstanding > 0) {
    const std::vector<net::Transfer*> done =
        runner.Run(std::chrono::steady_clock::time_point::max());
    outstanding -= std::min(outstanding, done.size());
    for (net::Transfer* t : done) {
      const size_t part = partOf(t);
      if (!t->Result()) {
        const Error& err = t->Result().error();
        // A body over MaxBytes is reported with the downloader's too-large error.
        lastErr = err.Is(net::kErrBodyTooLarge) ? Error(kErrTooLarge) : err;
        parts.Discard(part);
        continue;
      }
      // An empty body is dropped without changing lastErr.
      if (t->BytesReceived() == 0) {
        parts.Discard(part);
        continue;
      }
      // The body becomes the temporary file and is flushed before it is
      // judged; a Transform may rewrite it in any way, so its result is
      // flushed again.
      (void)env_.RemoveFile(tmp);
      Status check = parts.Close(part);
      if (check) check = env_.RenameReplace(parts.Path(part), tmp);
      if (check) check = env_.SyncFile(tmp);
      if (check && opts.Transform) {
        check = opts.Transform(tmp);
        if (check) check = env_.SyncFile(tmp);
      }
      if (check && opts.Validator) check = opts.Validator(tmp);
      if (!check) {
        lastErr = check.error();
        parts.Discard(part);
        (void)env_.RemoveFile(tmp);
        continue;
      }
      // The first good transfer in the batch wins; later ones in it are not examined, and their
      // files go when parts is destroyed.
      winner = t;
      break;
    }
  }
  // Stops every transfer still running.
  race.Cancel();
  if (winner == nullptr) {
    // Reports the last recorded error, or the generic failure when none was recorded.
    return SanitizeDownloadError(lastErr ? Status(*lastErr) : Status(kErrDownloadFailed));
  }
  if (opts.OnResponse) {
    // The head is moved out of the winner; its body is cleared because the bytes went to the file.
    net::Response head = std::move(winner->Resp());
    head.Body.clear();
    opts.OnResponse(head);
  }
  // The winner in destination.tmp replaces the destination while the lock is still held.
  return ReplaceFile(tmp, opts.DestPath);
}

}  // namespace ost::downloads
