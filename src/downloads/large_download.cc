// DownloadLargeAssetAtomic: one candidate at a time, resumed into the partial
// file, watched on a ticker for progress and strategy changes.
#include <filesystem>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "downloads/downloader.h"
#include "downloads/fs_util.h"
#include "downloads/internal.h"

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

}  // namespace

namespace {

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

  Outcome transfer(const Context& ctx, const HttpClient& client, const std::string& url,
                   const HeaderList& headers, const DownloadStrategy& built) {
    Outcome out;
    for (int round = 0; round < 2; ++round) {
      Result<int64_t> size = env_.FileSize(tmp_);
      const int64_t resume = size ? *size : 0;
      Transfer t(client, url, headers);
      t.BodyToFile(tmp_, resume, opts_.MaxBytes);
      const Context tctx = Context::WithCancel(ctx);
      MultiRunner runner(tctx);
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
          const int64_t done = t.BytesResumed() + t.BytesReceived();
          const int64_t total = t.TotalSize();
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
      out.done = t.BytesResumed() + t.BytesReceived();
      out.tooLarge = t.TooLarge();
      if (out.strategyChanged && !ctx.Done()) {
        out.st = kErrStrategyChanged;
        return out;
      }
      out.st = t.Result();
      if (!out.st && t.RangeRefused() && round == 0 && !ctx.Done()) {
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
  const HeaderList headers = {{"User-Agent", ua},
                              {"Accept", "application/octet-stream,*/*"},
                              {"Cache-Control", "no-cache"}};
  const int attempts = opts.AttemptsPerEndpoint < 1 ? 3 : opts.AttemptsPerEndpoint;
  const int cycles = 2 * attempts;
  LargeRun run(env_, config_, opts, tmp);
  std::optional<Error> lastErr;

  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const DownloadStrategy strategy = opts.Strategy ? opts.Strategy() : DownloadStrategy{};
    const std::vector<HttpClient> clients = downloadClients(opts, strategy);
    bool nextCycle = false;
    for (const HttpClient& client : clients) {
      if (nextCycle) break;
      for (const std::string& url : opts.URLs) {
        if (Status st = ctx.Err(); !st) return st;
        // An address that can never work (another scheme) is not retried with waits.
        if (Status st = CheckDownloadURL(url); !st) {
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
