/*
 * Keeps the controller's settings and choices behind caches that readers copy under a shared lock.
 * The behaviour and desired state go through the foundation setting helpers, the per-profile node
 * choices go to their own JSON file, and the runtime state lives only in memory. Every writer
 * takes saveMu_ before mu_, changes the cache under mu_, and writes the file after mu_ is
 * released, so readers never wait on disk. When a write fails, the behaviour and node stores put
 * back the value they held before; the desired-state store keeps the new value.
 */
#include "appcore/stores.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "foundation/files.h"
#include "foundation/settings.h"

namespace ost::appcore {
namespace {

using foundation::ReadField;

// Setting name passed to LoadSetting and SaveSetting for the behaviour file.
constexpr const char* kBehaviorSetting = "behavior";
// Setting name for the desired state; the header names the files it maps to.
constexpr const char* kDesiredSetting = "user_desired_state";
// Shared prefix of three of the four default download links; asnLink has its own full address.
constexpr const char* kReleases =
    "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";

// Whole seconds since the Unix epoch from the system clock; used as updatedAt.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The in-class defaults plus the four download links, which have no in-class value;
// normalizeBehavior fills empty links from here.
AppBehavior DefaultBehavior() {
  AppBehavior b;
  b.geoIpLink = std::string(kReleases) + "geoip.metadb";
  b.geoSiteLink = std::string(kReleases) + "geosite.dat";
  b.mmdbLink = std::string(kReleases) + "country.mmdb";
  b.asnLink = "https://github.com/P3TERX/GeoLite.mmdb/releases/download/latest/GeoLite2-ASN.mmdb";
  return b;
}

// Takes the struct by value and returns the fixed copy.
AppBehavior normalizeBehavior(AppBehavior b) {
  const AppBehavior d = DefaultBehavior();
  // Pointer-to-member loop over the ten text fields that must not be empty. activeConfig is not
  // among them, so an empty activeConfig stays empty.
  for (auto field : {&AppBehavior::delayRetentionTime, &AppBehavior::logLevel,
                     &AppBehavior::appLogLevel, &AppBehavior::subUA, &AppBehavior::activeMode,
                     &AppBehavior::geoIpLink, &AppBehavior::geoSiteLink, &AppBehavior::mmdbLink,
                     &AppBehavior::asnLink, &AppBehavior::updateMethod}) {
    if ((b.*field).empty()) b.*field = d.*field;
  }
  // Example: an updateInterval of -5 becomes 1.
  if (b.updateInterval < 1) b.updateInterval = 1;
  // The interval is fixed only while the auto test is on, so {autoDelayTest: false,
  // autoDelayTestInterval: 0} keeps 0.
  if (b.autoDelayTest && b.autoDelayTestInterval < 1) b.autoDelayTestInterval = 60;
  if (b.longConnectionMinSeconds < 1) b.longConnectionMinSeconds = 60;
  return b;
}

// OrderedJson keeps insertion order, so the file lists the fields in this order.
void to_json(json::OrderedJson& j, const AppBehavior& b) {
  j = json::OrderedJson{
      {"silentStart", b.silentStart},
      {"closeToTray", b.closeToTray},
      {"colorDelay", b.colorDelay},
      {"delayRetention", b.delayRetention},
      {"delayRetentionTime", b.delayRetentionTime},
      {"logLevel", b.logLevel},
      {"appLogLevel", b.appLogLevel},
      {"hideLogs", b.hideLogs},
      {"subUA", b.subUA},
      {"activeConfig", b.activeConfig},
      {"activeMode", b.activeMode},
      {"geoIpLink", b.geoIpLink},
      {"geoSiteLink", b.geoSiteLink},
      {"mmdbLink", b.mmdbLink},
      {"asnLink", b.asnLink},
      {"autoUpdate", b.autoUpdate},
      {"updateMethod", b.updateMethod},
      {"updateInterval", b.updateInterval},
      {"lastUpdateCheck", b.lastUpdateCheck},
      {"autoDelayTest", b.autoDelayTest},
      {"autoDelayTestInterval", b.autoDelayTestInterval},
      {"proxyTrafficOnly", b.proxyTrafficOnly},
      {"startupWithOS", b.startupWithOS},
      {"restoreOnStartup", b.restoreOnStartup},
      {"longConnectionProtection", b.longConnectionProtection},
      {"deferRestartWhenActive", b.deferRestartWhenActive},
      {"longConnectionMinSeconds", b.longConnectionMinSeconds},
  };
}

// A field that is absent keeps the value b already had (the default handed to LoadSetting). As the
// tests show, a field of the wrong type is not taken either, while the other fields still are.
void from_json(const json::OrderedJson& j, AppBehavior& b) {
  foundation::RequireObject(j);
  ReadField(j, "silentStart", b.silentStart);
  ReadField(j, "closeToTray", b.closeToTray);
  ReadField(j, "colorDelay", b.colorDelay);
  ReadField(j, "delayRetention", b.delayRetention);
  ReadField(j, "delayRetentionTime", b.delayRetentionTime);
  ReadField(j, "logLevel", b.logLevel);
  ReadField(j, "appLogLevel", b.appLogLevel);
  ReadField(j, "hideLogs", b.hideLogs);
  ReadField(j, "subUA", b.subUA);
  ReadField(j, "activeConfig", b.activeConfig);
  ReadField(j, "activeMode", b.activeMode);
  ReadField(j, "geoIpLink", b.geoIpLink);
  ReadField(j, "geoSiteLink", b.geoSiteLink);
  ReadField(j, "mmdbLink", b.mmdbLink);
  ReadField(j, "asnLink", b.asnLink);
  ReadField(j, "autoUpdate", b.autoUpdate);
  ReadField(j, "updateMethod", b.updateMethod);
  ReadField(j, "updateInterval", b.updateInterval);
  ReadField(j, "lastUpdateCheck", b.lastUpdateCheck);
  ReadField(j, "autoDelayTest", b.autoDelayTest);
  ReadField(j, "autoDelayTestInterval", b.autoDelayTestInterval);
  ReadField(j, "proxyTrafficOnly", b.proxyTrafficOnly);
  ReadField(j, "startupWithOS", b.startupWithOS);
  ReadField(j, "restoreOnStartup", b.restoreOnStartup);
  ReadField(j, "longConnectionProtection", b.longConnectionProtection);
  ReadField(j, "deferRestartWhenActive", b.deferRestartWhenActive);
  ReadField(j, "longConnectionMinSeconds", b.longConnectionMinSeconds);
}

// Written in this key order; the desired-state test checks the text prefix against it.
void to_json(json::OrderedJson& j, const DesiredState& d) {
  j = json::OrderedJson{{"coreRunning", d.coreRunning},
                        {"systemProxy", d.systemProxy},
                        {"tun", d.tun},
                        {"activeConfig", d.activeConfig},
                        {"mode", d.mode},
                        {"updatedAt", d.updatedAt}};
}

void from_json(const json::OrderedJson& j, DesiredState& d) {
  foundation::RequireObject(j);
  ReadField(j, "coreRunning", d.coreRunning);
  ReadField(j, "systemProxy", d.systemProxy);
  ReadField(j, "tun", d.tun);
  ReadField(j, "activeConfig", d.activeConfig);
  ReadField(j, "mode", d.mode);
  ReadField(j, "updatedAt", d.updatedAt);
}

// ---- BehaviorStore ----

BehaviorStore::BehaviorStore(platform::Env& env, foundation::Layout layout)
    : env_(env), layout_(std::move(layout)) {
  // The behaviour file's old place, directly in the data directory.
  const std::string legacy = layout_.DataPath("behavior.json");
  // Each step only on a definite answer: an old file is never deleted because
  // the new one could not be looked at.
  if (env_.PathExists(legacy).value_or(false)) {
    const std::string current = foundation::UserSettingPath(layout_, kBehaviorSetting);
    // Three outcomes: the new file is definitely absent, so the old one moves in; it definitely
    // exists, so the old one is deleted; the lookup failed, so both files are left alone.
    if (auto there = env_.PathExists(current); there && !*there) {
      // The rename is tried only when the Settings directory could be made. Rename and remove
      // errors are ignored, and Load then reads whatever is in place.
      if (env_.CreateDirs(layout_.GetSettingsDir(), 0755))
        (void)env_.RenameReplace(legacy, current);
    } else if (there) {
      (void)env_.RemoveFile(legacy);
    }
  }
  // Runs after the move, so a moved legacy file is what gets loaded.
  Load();
}

// Reading and normalising happen outside the lock. Only the swap of the cache holds mu_, so Get is
// not held up by the disk.
void BehaviorStore::Load() {
  AppBehavior b = normalizeBehavior(
      foundation::LoadSetting(env_, layout_, kBehaviorSetting, DefaultBehavior()));
  std::unique_lock lock(mu_);
  cache_ = std::move(b);
}

// Returns a copy, so callers never see a later change half made.
AppBehavior BehaviorStore::Get() const {
  std::shared_lock lock(mu_);
  return cache_;
}

// Takes the copy made under mu_, so the write runs without holding mu_.
Status BehaviorStore::save(const AppBehavior& copy) {
  return foundation::SaveSetting(env_, layout_, kBehaviorSetting, &copy);
}

// saveMu_ covers the change, the write and any rollback, so two writers never interleave. The file
// therefore ends with the value of whichever writer ran last.
Status BehaviorStore::replaceAndSave(const std::function<void(AppBehavior&)>& change) {
  std::lock_guard saving(saveMu_);
  AppBehavior before, copy;
  {
    std::unique_lock lock(mu_);
    before = cache_;
    // The change runs on the cache itself under mu_, with `before` kept for a rollback. Get can
    // see the new value while the write is in progress.
    change(cache_);
    copy = cache_;
  }
  Status st = save(copy);
  if (!st) {
    // Saves are serialised, so nothing else changed the cache meanwhile.
    std::unique_lock lock(mu_);
    // Example: with activeConfig "42", a SetActiveConfig("7") whose write fails leaves Get
    // returning "42" again.
    cache_ = std::move(before);
  }
  return st;
}

Status BehaviorStore::SetAndSave(const AppBehavior& b) {
  // Normalised before any lock is taken, then copied over the whole cache.
  const AppBehavior normalised = normalizeBehavior(b);
  return replaceAndSave([&](AppBehavior& cache) { cache = normalised; });
}

Status BehaviorStore::SetActiveConfig(const std::string& id) {
  // The lambda captures by reference; replaceAndSave calls it synchronously, so `id` is still
  // alive.
  return replaceAndSave([&](AppBehavior& cache) { cache.activeConfig = id; });
}

Status BehaviorStore::SetStartupWithOS(bool on) {
  return replaceAndSave([&](AppBehavior& cache) { cache.startupWithOS = on; });
}

Status BehaviorStore::SetLastUpdateCheck(int64_t unixSeconds) {
  return replaceAndSave([&](AppBehavior& cache) { cache.lastUpdateCheck = unixSeconds; });
}

// ---- DesiredStateStore ----

DesiredStateStore::DesiredStateStore(platform::Env& env, foundation::Layout layout)
    : env_(env), layout_(std::move(layout)), cache_(Default()) {}

// Only updatedAt differs from the in-class defaults: it is set to the current time.
DesiredState DesiredStateStore::Default() {
  DesiredState d;
  d.updatedAt = NowSeconds();
  return d;
}

// The constructor does not call this, so Get returns Default() until Load runs.
void DesiredStateStore::Load() {
  DesiredState d = foundation::LoadSetting(env_, layout_, kDesiredSetting, Default());
  std::unique_lock lock(mu_);
  cache_ = std::move(d);
}

DesiredState DesiredStateStore::Get() const {
  std::shared_lock lock(mu_);
  return cache_;
}

// The caller's updatedAt is ignored and replaced by now (a passed 5 does not survive). The cache
// takes the new state before the write and keeps it if the write fails.
Status DesiredStateStore::SetAndSave(const DesiredState& d) {
  std::lock_guard saving(saveMu_);
  DesiredState copy = d;
  copy.updatedAt = NowSeconds();
  {
    std::unique_lock lock(mu_);
    cache_ = copy;
  }
  return foundation::SaveSetting(env_, layout_, kDesiredSetting, &copy);
}

// Changes the three switches and updatedAt in place, so activeConfig and mode keep their cached
// values.
Status DesiredStateStore::SetSwitches(bool coreRunning, bool systemProxy, bool tun) {
  std::lock_guard saving(saveMu_);
  DesiredState copy;
  {
    std::unique_lock lock(mu_);
    cache_.coreRunning = coreRunning;
    cache_.systemProxy = systemProxy;
    cache_.tun = tun;
    cache_.updatedAt = NowSeconds();
    copy = cache_;
  }
  return foundation::SaveSetting(env_, layout_, kDesiredSetting, &copy);
}

// ---- RuntimeStateStore ----

CoreRuntimeState RuntimeStateStore::Get() const {
  std::shared_lock lock(mu_);
  return state_;
}

void RuntimeStateStore::Set(const CoreRuntimeState& s) {
  std::unique_lock lock(mu_);
  state_ = s;
}

// Resets to the zero value, which means no core runs.
void RuntimeStateStore::Clear() {
  std::unique_lock lock(mu_);
  state_ = CoreRuntimeState{};
}

// ---- OfflineNodeStore ----

OfflineNodeStore::OfflineNodeStore(platform::Env& env, const foundation::Layout& layout,
                                   const std::string& defaultProfileID)
    : env_(env), path_(layout.DataPath("offline_nodes.json")) {
  // Reads at construction, with the profile that older flat files are credited to.
  Load(defaultProfileID);
}

void OfflineNodeStore::Load(const std::string& defaultProfileID) {
  auto text = env_.ReadFile(path_);
  // An unreadable file leaves nodes_ unchanged (empty when called from the constructor), and no
  // backup is made.
  if (!text) return;
  std::map<std::string, Choices> nodes;
  bool flat = false;
  bool dropped = false;
  auto doc = json::Parse(*text);
  // An empty object "{}" is not taken as flat. It gives an empty map and drops nothing.
  if (doc && doc->is_object()) {
    // Every value a string: the older flat form (group → node), for the
    // profile active at the time.
    const bool allText =
        !doc->empty() &&
        std::all_of(doc->begin(), doc->end(), [](const json::Json& v) { return v.is_string(); });
    if (allText) {
      // An empty profile ID maps to "default", the same key Mark and Snapshot use.
      Choices& choices = nodes[defaultProfileID.empty() ? "default" : defaultProfileID];
      for (const auto& [group, node] : doc->items()) choices[group] = node.get<std::string>();
      flat = true;
    } else {
      // Entry by entry: one bad entry costs only itself.
      for (const auto& [profile, groups] : doc->items()) {
        if (!groups.is_object()) {
          // A null profile value is skipped without counting as dropped; any other non-object,
          // such as 7, is dropped.
          dropped = dropped || !groups.is_null();
          continue;
        }
        // The profile gets an entry even when every one of its groups turns out bad.
        Choices& choices = nodes[profile];
        for (const auto& [group, node] : groups.items()) {
          if (node.is_string()) {
            choices[group] = node.get<std::string>();
          } else {
            dropped = true;
          }
        }
      }
    }
  } else {
    // A document of null drops nothing. A parse failure or a non-object such as [1, 2] counts as
    // dropped.
    dropped = !doc || !doc->is_null();
  }
  // What is dropped is kept aside before the next save writes over it.
  if (dropped) (void)foundation::KeepCorruptCopy(env_, path_, *text);
  {
    std::unique_lock lock(mu_);
    nodes_ = std::move(nodes);
  }
  // Rewrites a flat file in the nested form, so {"G": "N"} read with "p9" becomes {"p9": {"G":
  // "N"}}. A failed write is ignored.
  if (flat) (void)Save();
}

Status OfflineNodeStore::Retain(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard saving(saveMu_);
  std::map<std::string, Choices> before;
  {
    std::unique_lock lock(mu_);
    before = nodes_;
    // erase_if returns the number removed; when nothing went, the function returns without
    // writing.
    if (std::erase_if(nodes_, [&](const auto& e) { return !keep(e.first); }) == 0) return {};
  }
  Status st = saveLocked();
  if (!st) {
    std::unique_lock lock(mu_);
    nodes_ = std::move(before);
  }
  return st;
}

Status OfflineNodeStore::Save() {
  std::lock_guard saving(saveMu_);
  return saveLocked();
}

// Serialises under a shared lock and writes after releasing it. The caller's saveMu_ keeps other
// writers from changing nodes_ until the write is done.
Status OfflineNodeStore::saveLocked() {
  std::string text;
  {
    std::shared_lock lock(mu_);
    text = json::Dump(json::Json(nodes_), 2);  // std::map: keys in ascending byte order
  }
  return files::WriteFileAtomic(env_, path_, text, files::kUserFilePerm);
}

// `before` tells an existing profile from a new one. On a failed write, an existing profile gets
// its old choices back, while a new one is erased, so Mark("p10", ...) that fails leaves no "p10"
// entry.
Status OfflineNodeStore::Mark(const std::string& profileID, const std::string& group,
                              const std::string& node) {
  std::lock_guard saving(saveMu_);
  const std::string key = profileID.empty() ? "default" : profileID;
  std::optional<Choices> before;
  {
    std::unique_lock lock(mu_);
    if (auto it = nodes_.find(key); it != nodes_.end()) before = it->second;
    nodes_[key][group] = node;
  }
  Status st = saveLocked();
  if (!st) {
    std::unique_lock lock(mu_);
    if (before) {
      nodes_[key] = std::move(*before);
    } else {
      nodes_.erase(key);
    }
  }
  return st;
}

Status OfflineNodeStore::Forget(const std::string& profileID) {
  std::lock_guard saving(saveMu_);
  std::optional<Choices> before;
  {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(profileID);
    // An unknown profile returns success without writing the file.
    if (it == nodes_.end()) return {};
    before = std::move(it->second);
    nodes_.erase(it);
  }
  Status st = saveLocked();
  if (!st) {
    std::unique_lock lock(mu_);
    nodes_[profileID] = std::move(*before);
  }
  return st;
}

// Returns a copy; an unknown profile gives an empty map.
OfflineNodeStore::Choices OfflineNodeStore::Snapshot(const std::string& profileID) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(profileID.empty() ? "default" : profileID);
  return it == nodes_.end() ? Choices{} : it->second;
}

}  // namespace ost::appcore
