// The downloader: fetches files over HTTP(S) and puts them at a destination
// atomically. The body goes to `<dest>.tmp`, is checked, and only then swapped
// in by ReplaceFile, which keeps `<dest>.bak` until the swap has succeeded.
//
//   FetchSmallFileAtomic      small text files (subscriptions): every client
//                             races every URL, the first body that passes the
//                             caller's Transform and Validator wins.
//   DownloadLargeAssetAtomic  large files (geo databases): one candidate at a
//                             time, resumed into the partial file, progress,
//                             retry cycles, optional GitHub SHA-256 check.
//
// Both serialise work on one destination (letter-case variants of a path are
// one destination), choose direct or proxy clients through the caller's
// strategy, and return errors whose texts have signed download addresses
// removed. Cancelling the caller's context ends requests, transfers and waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "platform/env.h"

namespace ost::downloads {

inline constexpr ErrorKind kErrTooLarge{"загруженный файл превышает лимит размера"};
inline constexpr ErrorKind kErrDestPathEmpty{"DestPath пуст"};
inline constexpr ErrorKind kErrNoDownloadURL{"адрес загрузки пуст"};
inline constexpr ErrorKind kErrDownloadFailed{"загрузка не удалась"};
inline constexpr ErrorKind kErrSHA256Mismatch{"SHA256 не совпадает"};

inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Ostrelune/1.0";

// Which way downloads go: the local proxy of the running core and whether to
// try it before the direct connection.
struct DownloadStrategy {
  std::string ProxyURL;  // "http://127.0.0.1:<port>"; empty when the core does not run
  bool PreferProxy = false;
  bool operator==(const DownloadStrategy&) const = default;
};

using StrategyFunc = std::function<DownloadStrategy()>;

// The contract of one download. Every field is optional unless said otherwise.
struct Options {
  // Addresses of the same file, in order of preference (http and https only).
  std::vector<std::string> URLs;
  // Final path; required. Side files: DestPath + ".tmp", DestPath + ".bak".
  std::string DestPath;
  // Empty: kDefaultUserAgent.
  std::string UserAgent;
  // Extra request headers of the small download, set after User-Agent so they
  // can replace it. The large download does not send them.
  std::map<std::string, std::string> Headers;
  // Small download: further headers sent only to the URL they are listed
  // under, set after Headers so they can replace them (credentials meant for
  // one host).
  std::map<std::string, std::map<std::string, std::string>> URLHeaders;
  // Size limit in bytes, enforced while the body arrives; <= 0: none.
  int64_t MaxBytes = 0;
  // A fixed client; when set the strategy is ignored.
  std::optional<net::Client> Client;
  // Read once by the small download; by the large one before every cycle and
  // on every tick of a transfer (a change aborts the transfer).
  StrategyFunc Strategy;
  bool VerifyGitHubSHA = false;
  bool RequireGitHubSHA = false;
  // Large download: 2 × this many retry cycles; < 1 means 3.
  int AttemptsPerEndpoint = 0;
  // Small download: the winning response's header, before the swap.
  std::function<void(const net::Response&)> OnResponse;
  // Small download: may rewrite the temporary file; an error fails the candidate.
  std::function<Status(const std::string& tmpPath)> Transform;
  // Both: judges the temporary file; an error fails the candidate.
  std::function<Status(const std::string& tmpPath)> Validator;
  // Large download, on every tick: bytes done, bytes total (<= 0 unknown),
  // bytes per second, seconds remaining (-1 unknown).
  std::function<void(int64_t done, int64_t total, int64_t speed, int64_t eta)> OnProgress;
};

// Host names of GitHub that the downloader treats specially. Settings, so
// tests (and mirrors) can point them elsewhere; a host may carry a port.
struct GitHubHosts {
  std::string Web = "github.com";
  std::string API = "api.github.com";
  std::string APIScheme = "https";
  // Where release downloads are redirected to (signed addresses).
  std::vector<std::string> AssetStorage = {"objects.githubusercontent.com",
                                           "release-assets.githubusercontent.com"};
  std::string UserContentDomain = "githubusercontent.com";
};

// The clients of downloads: connect and TLS handshake 20 s, response header
// 30 s, whole request 600 s, at most 10 redirects over http and https, a new
// connection for every request.
net::ClientOptions DownloadClientOptions();

struct DownloaderConfig {
  GitHubHosts GitHub;
  // Trust anchors for every client the downloader builds (tests); empty: the
  // system's store.
  std::string CAFile;
  // Progress and strategy checks of a large transfer.
  std::chrono::milliseconds TickInterval{500};
  // A failed large transfer waits cycle number × this before the next URL.
  std::chrono::milliseconds RetryWaitUnit{800};
  // A failed swap waits this long before the next URL.
  std::chrono::milliseconds ReplaceRetryWait{2000};
  // Settings of the download clients (proxy and trust anchors aside).
  net::ClientOptions ClientTemplate = DownloadClientOptions();
};

class Downloader {
 public:
  explicit Downloader(platform::Env& env, DownloaderConfig config = {});

  // Races every client against every URL. Each candidate's body goes to a
  // file of its own beside the destination as it arrives (`<dest>.<n>.tmp`,
  // removed when the call returns), so memory stays flat however many large
  // answers race. Returns OK once the destination holds the winning content. On failure the
  // destination is unchanged and the error is the last candidate's (sanitised), or
  // kErrDownloadFailed when none recorded one (no URLs, only empty bodies).
  Status FetchSmallFileAtomic(const Context& ctx, Options opts);

  // Downloads one candidate at a time, resuming the partial file, with
  // 2 × AttemptsPerEndpoint retry cycles. Returns OK once the destination holds
  // the new file; a cancellation during a wait returns the context's error.
  // On failure the destination is unchanged; the partial file stays for the
  // next call unless a check rejected it.
  Status DownloadLargeAssetAtomic(const Context& ctx, Options opts);

  // The SHA-256 that GitHub publishes for the release asset at `assetURL`
  // (64 lower-case hex digits). Results are cached per release.
  Result<std::string> ResolveGitHubAssetSHA256(const Context& ctx, const net::Client& client,
                                               std::string_view assetURL,
                                               std::string_view userAgent);

  // Swaps `tmpPath` in at `destPath`, keeping `destPath.bak` until the rename
  // succeeded. On failure `destPath` keeps its previous content.
  Status ReplaceFile(const std::string& tmpPath, const std::string& destPath);

  // Puts a backup left by an interrupted ReplaceFile back: when `destPath` is
  // missing and `destPath.bak` exists, renames the backup onto `destPath`.
  // Both download operations do this before touching the destination.
  void RecoverInterruptedReplace(const std::string& destPath);

  // The error callers show: cancellations unchanged; otherwise a new error
  // whose text has GitHub download addresses and signed-URL parameters
  // removed, cut to 360 bytes (on a character boundary) plus "...".
  Status SanitizeDownloadError(const Status& err) const;

  // Clients for simple requests: direct (overall `timeout`), and proxy per the
  // strategy (proxy first when it prefers the proxy).
  std::vector<net::Client> BuildOrderedClients(const StrategyFunc& strategy,
                                               std::chrono::milliseconds timeout) const;
  // A client that sends every request through `proxyURL` (the environment's
  // proxy when empty or unparsable); 30 s overall.
  net::Client NewProxyClient(std::string_view proxyURL) const;

  const DownloaderConfig& Config() const { return config_; }

 private:
  std::vector<net::Client> downloadClients(const Options& opts, const DownloadStrategy& s) const;
  Result<std::map<std::string, std::string>> fetchReleaseDigests(
      const Context& ctx, const net::Client& client, const std::string& owner,
      const std::string& repo, const std::string& tag, std::string_view userAgent);
  bool isGitHubHost(std::string_view url) const;

  platform::Env& env_;
  DownloaderConfig config_;
};

// Checks the file's SHA-256 against `expected` (hex, any case, surrounding
// space ignored). An empty `expected` succeeds without reading the file.
// Errors: kErrSHA256Mismatch, or the open/read error.
Status VerifySHA256(const std::string& path, std::string_view expected);

// The SHA-256 of the file at `path` as 64 lower-case hex digits, read in
// pieces (memory stays flat for large files). Errors: open or read failures.
Result<std::string> FileSHA256(const std::string& path);

// The key under which downloads to `path` are serialised: cleaned, absolute,
// lower-cased. Exposed for tests.
std::string DestLockKey(std::string_view path);

// The destination file name whose download left `name` behind: "<dest>.tmp",
// or "<dest>.<n>.tmp" for one of several raced candidates; nullopt for any
// other name. For cleaning up after a download that was cut short.
std::optional<std::string_view> DownloadTempDest(std::string_view name);

}  // namespace ost::downloads
