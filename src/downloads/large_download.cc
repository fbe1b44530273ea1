// DownloadLargeAssetAtomic: one candidate at a time, resumed into the partial
// file, watched on a ticker for progress and strategy changes.
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "downloads/downloader.h"
#include "downloads/fs_util.h"
#include "downloads/internal.h"
#include "net/transfer.h"

namespace ost::downloads {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ErrorKind kErrStrategyChanged{"загрузка прервана: изменился способ подключения"};

struct Outcome {
  Status st;
  bool strategyChanged = false;
  bool tooLarge = false;
  int64_t done = 0;
};

// The body of one transfer written into the partial file: appended when the
// server continues it (206 from the offset asked for), rewritten from the start
// on a full answer. `maxBytes` (> 0) bounds the whole file, resumed part
// included, and is enforced while bytes arrive.
class PartialFile {
 public:
  PartialFile(std::string path, int64_t resumeFrom, int64_t maxBytes)
      : path_(std::move(path)),
        resumeFrom_(std::max<int64_t>(resumeFrom, 0)),
        maxBytes_(maxBytes),
        resumed_(resumeFrom_) {}  // what the file holds until the answer decides

  // The header of the final response: decides whether the file is continued,
  // rewritten, or left alone (any answer other than 2xx, a range that does not
  // fit, an announced size over the limit).
  Status Start(const net::Response& head) {
    const int code = head.StatusCode;
    if (code < 200 || code > 299) {
      if (code == 416 && resumeFrom_ > 0) rangeRefused_ = true;
      return Errorf("HTTP %d", code);
    }
    const int64_t rangeStart = contentRangeStart(head.Get("Content-Range"));
    bool append = false;
    if (code == 206) {
      if (rangeStart != resumeFrom_) {
        // A range we did not ask for: the partial file cannot be continued.
        rangeRefused_ = true;
        return Errorf("сервер вернул неожиданный диапазон данных (HTTP 206 с началом %d вместо %d)",
                      rangeStart, resumeFrom_);
      }
      append = resumeFrom_ > 0;
    } else if (rangeStart > 0) {
      // A full answer that claims to be a piece of the file: do not trust it.
      rangeRefused_ = true;
      return Errorf("сервер вернул неожиданный диапазон данных (HTTP %d с началом %d)", code,
                    rangeStart);
    }
    resumed_ = append ? resumeFrom_ : 0;
    file_.open(internal::FsPath(path_),
               std::ios::binary | std::ios::out | (append ? std::ios::app : std::ios::trunc));
    if (!file_) return Errorf("не удалось открыть временный файл %s", path_);
    const int64_t length = head.ContentLength;
    if (length < 0) {
      total_ = 0;
    } else if (length > INT64_MAX - resumed_) {
      total_ = INT64_MAX;
    } else {
      total_ = resumed_ + length;
    }
    if (maxBytes_ > 0 && total_ > maxBytes_) {
      tooLarge_ = true;
      return kErrTooLarge;
    }
    return OkStatus();
  }

  Status Write(std::string_view piece) {
    if (maxBytes_ > 0 && resumed_ + received_ + static_cast<int64_t>(piece.size()) > maxBytes_) {
      tooLarge_ = true;
      return kErrTooLarge;
    }
    received_ += static_cast<int64_t>(piece.size());
    file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!file_) return Errorf("не удалось записать временный файл %s", path_);
    return OkStatus();
  }

  // Flushes and closes the file; fails when a write did not reach it.
  Status Close() {
    if (!file_.is_open()) return OkStatus();
    file_.flush();
    const bool bad = !file_;
    file_.close();
    if (bad) return Errorf("не удалось записать временный файл %s", path_);
    return OkStatus();
  }

  // True iff the server refused the resume range (HTTP 416) or answered a
  // range that does not continue the file.
  bool RangeRefused() const { return rangeRefused_; }
  bool TooLarge() const { return tooLarge_; }
  // Bytes in the file: resumed plus received by this transfer. Before the
  // answer arrives that is the partial file as it stands, so progress does not
  // drop to 0 while a resume waits for its header.
  int64_t Done() const { return resumed_ + received_; }
  // Resumed plus announced remaining size; 0 when unknown.
  int64_t Total() const { return total_; }

 private:
  // The first byte of "bytes <start>-<end>/<size>"; -1 when absent or unreadable.
  static int64_t contentRangeStart(std::string_view v) {
    if (!v.starts_with("bytes ")) return -1;
    v.remove_prefix(6);
    int64_t start = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 18; ++i) {
      start = start * 10 + (v[i] - '0');
    }
    return i > 0 && i < v.size() && v[i] == '-' ? start : -1;
  }

  std::string path_;
  int64_t resumeFrom_;
  int64_t maxBytes_;
  std::ofstream file_;
  int64_t resumed_ = 0;
  int64_t received_ = 0;
  int64_t total_ = 0;
  bool rangeRefused_ = false;
  bool tooLarge_ = false;
};

class LargeRun {
 public:
  LargeRun(platform::Env& env, const DownloaderConfig& cfg, const Options& opts, std::string tmp)
      : env_(env), cfg_(cfg), opts_(opts), tmp_(std::move(tmp)) {}

  // Drops a partial file left by a download of another address (legacy
  // sidecar), or one that is already over the size limit.
  void dropStalePartial(const std::string& url) {
    const std::string meta = tmp_ + ".meta.json";
    if (env_.Exists(meta)) {
      Result<std::string> text = env_.ReadFile(meta);
      if (text) {
        Result<json::Json> doc = json::Parse(*text);
        if (doc && doc->is_object()) {
          auto it = doc->find("URL");
          if (it != doc->end() && it->is_string() && it->get<std::string>() != url) {
            (void)env_.RemoveFile(tmp_);
            (void)env_.RemoveFile(meta);
          }
        }
      }
    }
    if (opts_.MaxBytes > 0) {
      Result<int64_t> size = env_.FileSize(tmp_);
      if (size && *size > opts_.MaxBytes) (void)env_.RemoveFile(tmp_);
    }
  }

  Outcome transfer(const Context& ctx, const net::Client& client, const std::string& url,
                   const net::HeaderList& headers, const DownloadStrategy& built) {
    Outcome out;
    for (int round = 0; round < 2; ++round) {
      Result<int64_t> size = env_.FileSize(tmp_);
      const int64_t resume = size ? *size : 0;
      PartialFile file(tmp_, resume, opts_.MaxBytes);
      net::Request req{.URL = url, .Header = headers};
      // A plain Range header rather than curl's resume: the answer decides
      // (206 appends, 200 rewrites) instead of curl refusing a 200.
      if (resume > 0) req.Header.emplace_back("Range", Sprintf("bytes=%d-", resume));
      req.OnResponse = [&file](const net::Response& head) { return file.Start(head); };
      req.OnBody = [&file](std::string_view piece) { return file.Write(piece); };
      net::Transfer t(client, std::move(req));
      const Context tctx = Context::WithCancel(ctx);
      net::MultiRunner runner(tctx);
      runner.Add(&t);
      auto nextTick = Clock::now() + cfg_.TickInterval;
      int64_t lastDone = -1;
      while (!t.Finished()) {
        runner.Run(nextTick);
        if (t.Finished()) break;
        const auto now = Clock::now();
        if (now < nextTick) continue;
        const double tickSeconds =
            std::chrono::duration<double>(cfg_.TickInterval + (now - nextTick)).count();
        nextTick = now + cfg_.TickInterval;
        if (opts_.Strategy && !out.strategyChanged) {
          const DownloadStrategy s = opts_.Strategy();
          if (s.PreferProxy != built.PreferProxy || s.ProxyURL != built.ProxyURL) {
            out.strategyChanged = true;
            tctx.Cancel();
            continue;
          }
        }
        if (opts_.OnProgress) {
          const int64_t done = file.Done();
          const int64_t total = file.Total();
          const int64_t speed =
              lastDone < 0 || tickSeconds <= 0
                  ? 0
                  : static_cast<int64_t>(static_cast<double>(done - lastDone) / tickSeconds);
          int64_t eta = -1;
          if (total > 0 && speed > 0 && total >= done) eta = (total - done) / speed;
          lastDone = done;
          opts_.OnProgress(done, total, speed, eta);
        }
      }
      const Status closed = file.Close();
      out.done = file.Done();
      out.tooLarge = file.TooLarge();
      if (out.strategyChanged && !ctx.Done()) {
        out.st = kErrStrategyChanged;
        return out;
      }
      out.st = t.Result() ? closed : t.Result();
      if (!out.st && file.RangeRefused() && round == 0 && !ctx.Done()) {
        // The server cannot continue the partial file: start it over.
        (void)env_.RemoveFile(tmp_);
        continue;
      }
      return out;
    }
    return out;
  }

 private:
  platform::Env& env_;
  const DownloaderConfig& cfg_;
  const Options& opts_;
  std::string tmp_;
};

}  // namespace

Status Downloader::DownloadLargeAssetAtomic(const Context& ctx, Options opts) {
  if (TrimSpace(opts.DestPath).empty()) return kErrDestPathEmpty;
  if (opts.URLs.empty()) return kErrNoDownloadURL;
  Result<internal::DestLock> lock = internal::LockDest(ctx, opts.DestPath);
  if (!lock) return lock.error();
  RecoverInterruptedReplace(opts.DestPath);

  const std::string& dest = opts.DestPath;
  const std::string tmp = dest + ".tmp";
  const std::string meta = tmp + ".meta.json";
  const std::string ua = opts.UserAgent.empty() ? std::string(kDefaultUserAgent) : opts.UserAgent;
  const net::HeaderList headers = {{"User-Agent", ua},
                                   {"Accept", "application/octet-stream,*/*"},
                                   {"Cache-Control", "no-cache"}};
  const int attempts = opts.AttemptsPerEndpoint < 1 ? 3 : opts.AttemptsPerEndpoint;
  const int cycles = 2 * attempts;
  LargeRun run(env_, config_, opts, tmp);
  std::optional<Error> lastErr;

  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const DownloadStrategy strategy = opts.Strategy ? opts.Strategy() : DownloadStrategy{};
    const std::vector<net::Client> clients = downloadClients(opts, strategy);
    bool nextCycle = false;
    for (const net::Client& client : clients) {
      if (nextCycle) break;
      for (const std::string& url : opts.URLs) {
        if (Status st = ctx.Err(); !st) return st;
        // An address that can never work (another scheme) is not retried with waits.
        if (Status st = internal::CheckDownloadURL(url); !st) {
          lastErr = st.error();
          continue;
        }
        internal::HostSlot slot;
        if (isGitHubHost(url)) slot = internal::HostSlot::Acquire(ctx);
        run.dropStalePartial(url);
        // The partial file lives beside the destination.
        const std::filesystem::path parent = internal::FsPath(dest).parent_path();
        Outcome o;
        if (Status st = parent.empty() ? OkStatus() : env_.CreateDirs(internal::Utf8(parent), 0755);
            !st) {
          o.st = st;
        } else {
          o = run.transfer(ctx, client, url, headers, strategy);
        }
        slot.Release();
        if (Status st = ctx.Err(); !st) return st;

        if (!o.st) {
          lastErr = o.st.error();
          if (o.tooLarge) {
            (void)env_.RemoveFile(tmp);
            break;  // next client
          }
          if (o.strategyChanged) {
            nextCycle = true;
            break;
          }
          if (ctx.WaitFor(cycle * config_.RetryWaitUnit)) return ctx.Err();
          continue;
        }
        if (opts.MaxBytes > 0 && o.done > opts.MaxBytes) {
          (void)env_.RemoveFile(tmp);
          lastErr = Error(kErrTooLarge);
          break;
        }
        if (opts.VerifyGitHubSHA) {
          Result<std::string> digest = ResolveGitHubAssetSHA256(ctx, client, url, ua);
          if (!digest && opts.RequireGitHubSHA) {
            (void)env_.RemoveFile(tmp);
            lastErr = Errorf("не удалось получить SHA256: %v", digest.error());
            break;
          }
          if (digest) {
            if (Status st = VerifySHA256(tmp, *digest); !st) {
              (void)env_.RemoveFile(tmp);
              lastErr = st.error();
              continue;
            }
          }
        }
        if (opts.Validator) {
          if (Status st = opts.Validator(tmp); !st) {
            (void)env_.RemoveFile(tmp);
            lastErr = Errorf("проверка безопасности не пройдена: %v", st.error());
            break;
          }
        }
        if (!parent.empty()) {
          if (Status st = env_.CreateDirs(internal::Utf8(parent), 0755); !st) {
            (void)env_.RemoveFile(tmp);
            lastErr = st.error();
            break;
          }
        }
        // The body may still sit in the system's cache: flushed before the
        // swap, so a power cut cannot leave an empty file where a good one
        // stood. A disk that cannot flush will not do better for another
        // address, so the download ends here and the old file stays.
        if (Status st = env_.SyncFile(tmp); !st) {
          (void)env_.RemoveFile(tmp);
          return SanitizeDownloadError(
              Status(Errorf("не удалось записать загруженный файл на диск: %w", st.error())));
        }
        if (Status st = ReplaceFile(tmp, dest); !st) {
          (void)env_.RemoveFile(tmp);
          lastErr = st.error();
          if (ctx.WaitFor(config_.ReplaceRetryWait)) return ctx.Err();
          continue;
        }
        (void)env_.RemoveFile(meta);
        return OkStatus();
      }
    }
  }
  return SanitizeDownloadError(lastErr ? Status(*lastErr) : Status(kErrDownloadFailed));
}

}  // namespace ost::downloads
