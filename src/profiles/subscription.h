// Subscriptions: fetching a profile from its URL and fallback URLs, optional
// conversion from Xray client configuration, validation, storing the origin and
// working files, and the metadata the server announces in response headers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "downloads/downloader.h"
#include "net/http.h"
#include "profiles/profile_store.h"

namespace ost::profiles {

struct SubFetchOptions {
  std::vector<std::string> FallbackURLs;
  std::map<std::string, std::string> Headers;
  bool Convert = false;
};

// What a server announces about a subscription in its response headers. Text
// taken from headers is valid UTF-8 and bounded in length.
struct SubAnnouncement {
  bool hasUserInfo = false;
  int64_t Upload = 0, Download = 0, Total = 0, Expire = 0;
  std::string Name;
  std::vector<std::string> FallbackURLs;
  std::string WebPageURL;
};

// Bounds on header-derived text, so one response cannot bloat the index or the
// snapshot: names are cut (on a character boundary) and few fallbacks are kept.
inline constexpr size_t kMaxAnnouncedName = 256;
inline constexpr size_t kMaxAnnouncedURL = 4096;
inline constexpr size_t kMaxFallbackURLs = 16;

struct SubUserInfo {
  int64_t Upload = 0, Download = 0, Total = 0, Expire = 0;
};
SubUserInfo parseSubUserInfo(std::string_view text);
std::string parseSubProfileName(const net::Response& resp);
std::vector<std::string> parseSubFallbacks(const net::Response& resp);
std::string parseSubWebPage(const net::Response& resp);
std::string resolveFallbackURL(std::string_view primary, std::string_view fallback);
// The main URL, then the fallbacks resolved against it; for an https main URL
// only https fallbacks.
std::vector<std::string> subFetchURLs(std::string_view url,
                                      const std::vector<std::string>& fallbacks);
// True iff the device headers may go to `candidate` when fetching `url`: it is
// https, or on the subscription's own host and port.
bool deviceHeadersAllowed(std::string_view url, std::string_view candidate);
std::map<std::string, std::string> subFetchHeaders(
    const std::map<std::string, std::string>& device,
    const std::map<std::string, std::string>& custom);

class SubscriptionFetcher {
 public:
  struct Deps {
    platform::Env* env = nullptr;
    ProfileStore* store = nullptr;
    downloads::Downloader* downloader = nullptr;
    // Device headers sent with every request (may be empty).
    std::function<std::map<std::string, std::string>()> deviceHeaders;
    // Which way the fetch goes (direct, or through the running core's proxy).
    downloads::StrategyFunc strategy;
  };
  explicit SubscriptionFetcher(Deps deps) : d_(std::move(deps)) {}

  // Fetches, checks and stores the subscription and creates or updates its
  // index entry. `existingID` empty: a new subscription. Returns the ID. After
  // any failure the origin and working files and the index are as they were.
  Result<std::string> DownloadSub(const Context& ctx, const std::string& name,
                                  const std::string& url, const std::string& existingID,
                                  const SubFetchOptions* opts, const std::string& userAgent);

 private:
  Status transform(const std::string& tmpPath) const;
  Status validate(const std::string& tmpPath) const;
  Deps d_;
};

}  // namespace ost::profiles
