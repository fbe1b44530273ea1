#include "downloads/downloader.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/utf8.h"
#include "downloads/fs_util.h"
#include "downloads/internal.h"
#include "net/transfer.h"
#include "net/url.h"
#include "platform/crypto.h"

namespace ost::downloads {
namespace internal {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Status CheckDownloadURL(std::string_view url) {
  Result<net::URL> u = net::ParseURL(url);
  if (u) {
    const std::string scheme = AsciiLower(u->Scheme);
    if (scheme != "http" && scheme != "https") {
      return Errorf("адрес загрузки должен начинаться с http:// или https://: %q", url);
    }
  }
  if (!u || u->Host.empty()) return Errorf("некорректный адрес загрузки: %q", url);
  return OkStatus();
}

std::string URLHostPort(std::string_view url) {
  Result<net::URL> u = net::ParseURL(url);
  return u ? AsciiLower(u->HostPort()) : std::string();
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

DestLock& DestLock::operator=(DestLock&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

DestLock::~DestLock() { release(); }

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

int HostSlot::InUse() {
  HostSem& s = hostSem();
  std::lock_guard lock(s.mu);
  return s.used;
}

}  // namespace internal

using internal::TrimSpace;

std::string DestLockKey(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path p = internal::FsPath(path);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  return internal::foldCase(internal::Utf8(abs.lexically_normal()));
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

void Downloader::RecoverInterruptedReplace(const std::string& destPath) {
  const std::string bak = destPath + ".bak";
  if (!env_.Exists(destPath) && env_.Exists(bak)) {
    (void)env_.RenameReplace(bak, destPath);
  }
}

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

Status VerifySHA256(const std::string& path, std::string_view expected) {
  const std::string want = internal::AsciiLower(TrimSpace(expected));
  if (want.empty()) return OkStatus();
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
  Result<std::string> got = h.HexDigest();
  if (!got) return got.error();
  if (internal::AsciiLower(*got) != want) return kErrSHA256Mismatch;
  return OkStatus();
}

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

  // An address that can never work fails its candidates before any request.
  std::optional<Error> lastErr;
  std::vector<std::string> urls;
  for (const std::string& url : opts.URLs) {
    if (Status st = internal::CheckDownloadURL(url); !st) {
      lastErr = st.error();
    } else {
      urls.push_back(url);
    }
  }
  // The runner is declared after the transfers so it lets go of them first.
  std::vector<std::unique_ptr<net::Transfer>> transfers;
  for (const net::Client& c : clients) {
    for (const std::string& url : urls) {
      net::Request req{.URL = url, .Header = headers, .MaxBodyBytes = opts.MaxBytes};
      req.OnResponse = [](const net::Response& head) -> Status {
        if (head.StatusCode < 200 || head.StatusCode > 299)
          return Errorf("HTTP %d", head.StatusCode);
        return OkStatus();
      };
      transfers.push_back(std::make_unique<net::Transfer>(c, std::move(req)));
    }
  }
  const Context race = Context::WithCancel(ctx);
  net::MultiRunner runner(race);
  for (auto& t : transfers) runner.Add(t.get());

  const std::string tmp = opts.DestPath + ".tmp";
  net::Transfer* winner = nullptr;
  size_t outstanding = transfers.size();
  while (winner == nullptr && outstanding > 0) {
    const std::vector<net::Transfer*> done =
        runner.Run(std::chrono::steady_clock::time_point::max());
    outstanding -= std::min(outstanding, done.size());
    for (net::Transfer* t : done) {
      if (!t->Result()) {
        const Error& err = t->Result().error();
        lastErr = err.Is(net::kErrBodyTooLarge) ? Error(kErrTooLarge) : err;
        continue;
      }
      const std::string& body = t->Resp().Body;
      if (body.empty()) continue;
      (void)env_.RemoveFile(tmp);
      if (Status st = env_.WriteNewFileSynced(tmp, body, 0644); !st) {
        lastErr = st.error();
        continue;
      }
      // The body is on disk already (written synced); a Transform may have
      // rewritten the file in any way, so its result is flushed again.
      Status check = OkStatus();
      if (opts.Transform) {
        check = opts.Transform(tmp);
        if (check) check = env_.SyncFile(tmp);
      }
      if (check && opts.Validator) check = opts.Validator(tmp);
      if (!check) {
        lastErr = check.error();
        (void)env_.RemoveFile(tmp);
        continue;
      }
      winner = t;
      break;
    }
  }
  race.Cancel();
  if (winner == nullptr) {
    return SanitizeDownloadError(lastErr ? Status(*lastErr) : Status(kErrDownloadFailed));
  }
  if (opts.OnResponse) {
    net::Response head = std::move(winner->Resp());
    head.Body.clear();
    opts.OnResponse(head);
  }
  return ReplaceFile(tmp, opts.DestPath);
}

}  // namespace ost::downloads
