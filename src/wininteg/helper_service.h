// The helper service's installation and control: install or repair it for a
// user, start and stop it with waits, remove it, check it, and the
// administrator's recovery sequence that retries and rebuilds it. Everything
// goes through platform::ServiceManager, so the sequences run the same against
// the Service Control Manager and a scripted manager in tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "platform/service_control.h"

namespace ost::wininteg {

inline constexpr std::string_view kHelperServiceName = "OstreluneHelper";
inline constexpr std::string_view kHelperDisplayName = "Ostrelune Helper Service";
inline constexpr std::string_view kHelperDescription =
    "Привилегированные операции для Ostrelune: запуск TUN, установка Wintun, замена файлов "
    "ядра, исправление прав";
// The service an older product installed; removed by the first repair.
inline constexpr std::string_view kLegacyHelperServiceName = "HarrowitHelper";
// The registry value under the service's key naming the user who may use it.
inline constexpr std::string_view kAllowedSidsValue = "AllowedSids";

struct HelperStatusData {
  bool Installed = false;
  bool Running = false;
  bool Reachable = false;
  std::string Error;
};

// The usual Windows quoting of one command-line element: as it is unless it
// is empty or holds a blank, tab or double quote; then in double quotes with
// backslashes before a quote (or the closing quote) doubled.
std::string QuoteCommandLineArg(std::string_view arg);

// The SDDL that lets the local system and administrators do everything and
// `sid` query, start, stop, interrogate and read the service.
std::string HelperServiceSDDL(std::string_view sid);

// "get current user failed: %w" when the identity cannot be read.
Result<std::string> CurrentUserSID(platform::Env& env);

class HelperService {
 public:
  struct Deps {
    platform::Env& env;  // executable checks
    platform::ServiceManager& scm;
    std::function<Status()> ping;    // the helper client's Ping
    std::function<bool()> elevated;  // the process runs with administrator rights
    // Waits between polls and retries (tests pass one that only records).
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  explicit HelperService(Deps deps) : d_(std::move(deps)) {}

  // Installed, running and answering pings; a failed check fills Error.
  HelperStatusData CheckHelperService();
  // Installs or corrects the service for `exePath`, records `sid` as the user
  // allowed to use it and grants that user control (a failure of the grant is
  // only logged).
  Status InstallOrRepairHelperServiceForUser(const std::string& exePath, const std::string& sid);
  // The administrator's path: removes the older product's service, stops,
  // repairs and starts the helper, retrying and finally rebuilding it, then
  // waits until it answers.
  Status RecoverHelperServiceForUser(const std::string& exePath, const std::string& sid);
  // Stops (errors ignored) and deletes the service.
  Status UninstallHelperService();
  // Up to `tries` pings `interval` apart.
  Status WaitForHelperReady(int tries, std::chrono::milliseconds interval);
  // Starts `name` and waits (200 ms polls, up to 10 s) until it runs.
  Status StartHelperService(const std::string& name);
  // Stops `name` and waits (200 ms polls, up to 10 s) until it has stopped.
  Status StopHelperService(const std::string& name);

  Result<bool> isServiceInstalled(const std::string& name);
  Result<bool> isServiceRunning(const std::string& name);
  // Creates the service or corrects command line, display name, description,
  // start type and error control; writes nothing when all match.
  Status installOrUpdateServiceSCM(const std::string& name, const std::string& exePath,
                                   const std::string& description);

 private:
  Deps d_;
};

}  // namespace ost::wininteg
