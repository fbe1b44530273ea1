// The controller's small stores: the user's behaviour settings, the desired
// state of core and proxy, the node last chosen in each group of each profile,
// and (in memory only) the state of the core the controller started. Every
// getter returns a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::appcore {

// The setting "behavior".
struct AppBehavior {
  bool silentStart = false;
  bool closeToTray = true;
  bool colorDelay = false;
  bool delayRetention = true;
  std::string delayRetentionTime = "long";
  std::string logLevel = "error";
  std::string appLogLevel = "info";
  bool hideLogs = false;
  std::string subUA = "clash-verge";
  std::string activeConfig;
  std::string activeMode = "rule";
  std::string geoIpLink;
  std::string geoSiteLink;
  std::string mmdbLink;
  std::string asnLink;
  bool autoUpdate = true;
  std::string updateMethod = "startup";
  int64_t updateInterval = 1;
  int64_t lastUpdateCheck = 0;
  bool autoDelayTest = false;
  int64_t autoDelayTestInterval = 60;
  bool proxyTrafficOnly = false;
  bool startupWithOS = false;
  bool restoreOnStartup = false;
  bool longConnectionProtection = true;
  bool deferRestartWhenActive = true;
  int64_t longConnectionMinSeconds = 60;

  bool operator==(const AppBehavior&) const = default;
};

// Every field at its default, the download links included.
AppBehavior DefaultBehavior();
// Empty texts and out-of-range numbers take their defaults.
AppBehavior normalizeBehavior(AppBehavior b);

void to_json(json::OrderedJson& j, const AppBehavior& b);
void from_json(const json::OrderedJson& j, AppBehavior& b);

// The setting "user_desired_state" (files user_user_desired_state.json and
// default_user_desired_state.json).
struct DesiredState {
  bool coreRunning = false;
  bool systemProxy = false;
  bool tun = false;
  std::string activeConfig;
  std::string mode = "rule";
  int64_t updatedAt = 0;

  bool operator==(const DesiredState&) const = default;
};

void to_json(json::OrderedJson& j, const DesiredState& d);
void from_json(const json::OrderedJson& j, DesiredState& d);

// The core the controller started; the zero value means none runs. Never written.
struct CoreRuntimeState {
  bool Running = false;
  int64_t PID = 0;
  std::string Owner;    // "helper" or "direct"
  std::string Purpose;  // "user"
  bool Tun = false;
  bool SystemProxy = false;
  std::string ActiveConfig;
  std::string Mode;
  std::chrono::system_clock::time_point StartedAt{};
};

class BehaviorStore {
 public:
  // Moves a legacy <dataDir>/behavior.json into Settings (or deletes it when
  // the new file exists), then loads.
  BehaviorStore(platform::Env& env, foundation::Layout layout);
  void Load();
  AppBehavior Get() const;
  // Normalises, replaces the cache and saves; when the save fails the cache
  // goes back to what the file holds and the error is returned. Saves are
  // serialised so the file ends up holding the latest value.
  Status SetAndSave(const AppBehavior& b);
  // Replaces only activeConfig (no normalising) and saves, as SetAndSave.
  Status SetActiveConfig(const std::string& id);
  // Replaces only startupWithOS and saves, as SetAndSave: the start-up sync
  // never writes back the other fields it read earlier.
  Status SetStartupWithOS(bool on);
  // Replaces only lastUpdateCheck and saves, as SetAndSave: a background check
  // never writes back the other fields it read earlier.
  Status SetLastUpdateCheck(int64_t unixSeconds);

 private:
  Status save(const AppBehavior& copy);
  Status replaceAndSave(const std::function<void(AppBehavior&)>& change);

  platform::Env& env_;
  foundation::Layout layout_;
  std::mutex saveMu_;  // taken before mu_
  mutable std::shared_mutex mu_;
  AppBehavior cache_;
};

class DesiredStateStore {
 public:
  DesiredStateStore(platform::Env& env, foundation::Layout layout);
  static DesiredState Default();
  void Load();
  DesiredState Get() const;
  // Takes the flags, activeConfig and mode; updatedAt becomes now.
  Status SetAndSave(const DesiredState& d);
  // Replaces only the three switches (activeConfig and mode stay as stored)
  // and saves; updatedAt becomes now.
  Status SetSwitches(bool coreRunning, bool systemProxy, bool tun);

 private:
  platform::Env& env_;
  foundation::Layout layout_;
  std::mutex saveMu_;  // taken before mu_
  mutable std::shared_mutex mu_;
  DesiredState cache_;
};

class RuntimeStateStore {
 public:
  CoreRuntimeState Get() const;
  void Set(const CoreRuntimeState& s);
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  CoreRuntimeState state_;
};

// Per profile, the node last chosen in each group (offline_nodes.json in the
// data directory; an empty profile ID is kept under "default").
class OfflineNodeStore {
 public:
  using Choices = std::map<std::string, std::string>;

  OfflineNodeStore(platform::Env& env, const foundation::Layout& layout,
                   const std::string& defaultProfileID);
  // Reads the file; the older flat form (group → node) is taken as the
  // choices of `defaultProfileID` and the file rewritten in the new form.
  // Entries that are not an object of texts are skipped, the others kept; the
  // raw file is then kept in "offline_nodes.json.corrupt.bak" before anything
  // writes over it.
  void Load(const std::string& defaultProfileID);
  // Writes the whole map (keys sorted, two-space indentation, atomically).
  Status Save();
  // Records the choice and saves; when the save fails the choice is taken
  // back and the error returned.
  Status Mark(const std::string& profileID, const std::string& group, const std::string& node);
  // Drops every choice of a profile and saves (taken back on failure).
  Status Forget(const std::string& profileID);
  // Drops the choices of every profile `keep` refuses and saves when anything
  // went (taken back on failure).
  Status Retain(const std::function<bool(const std::string&)>& keep);
  Choices Snapshot(const std::string& profileID) const;

 private:
  Status saveLocked();  // saveMu_ held
  platform::Env& env_;
  std::string path_;
  std::mutex saveMu_;  // taken before mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, Choices> nodes_;
};

}  // namespace ost::appcore
