// The parts the controller drives when it runs the core itself (the desktop
// mode): the core runner, the client of the core's API, the runtime
// configuration builder with the process's ports and secret, the runtime
// assets and geo databases, the Windows system proxy, the helper service and
// its client, and the start-up task reader.
//
// `EngineParts` only points at them (the controller's Options carry it);
// `DesktopEngine` creates and owns one complete set over one data directory,
// wired to each other the way the product runs them. Native lite mode needs
// none of them.
#pragma once

#include <memory>
#include <string>

#include "coreproc/api_client.h"
#include "coreproc/runner.h"
#include "downloads/downloader.h"
#include "downloads/geo_assets.h"
#include "downloads/runtime_assets.h"
#include "downloads/update_check.h"
#include "foundation/paths.h"
#include "platform/env.h"
#include "platform/internet_settings.h"
#include "platform/service_control.h"
#include "profiles/profile_store.h"
#include "runtime/config.h"
#include "runtime/ports.h"
#include "wininteg/helper_client.h"
#include "wininteg/helper_service.h"
#include "wininteg/startup_task.h"
#include "wininteg/system_proxy.h"

namespace ost::appcore {

// Every pointer may be null (a controller without a runner never starts the
// core); each one given must outlive the controller.
struct EngineParts {
  coreproc::CoreRunner* Runner = nullptr;
  coreproc::APIClient* API = nullptr;
  runtime::RuntimePorts* Ports = nullptr;
  runtime::RuntimeConfigBuilder* Builder = nullptr;
  downloads::RuntimeAssets* Assets = nullptr;
  downloads::GeoDatabases* Geo = nullptr;
  wininteg::SystemProxy* SystemProxy = nullptr;
  wininteg::HelperClient* Helper = nullptr;
  wininteg::HelperService* HelperService = nullptr;
  // Checks for a newer application; null: no update check is made.
  downloads::UpdateChecker* Updates = nullptr;
  // Reads the start-up task; empty: the start-up flag is not synchronised.
  wininteg::ScheduledTaskReader ReadStartupTask;
};

class DesktopEngine {
 public:
  struct Options {
    // The Internet settings the system proxy changes; null: this user's
    // (platform::SystemInternetSettings).
    std::unique_ptr<platform::InternetSettings> InternetSettings;
    // The service manager of the helper service; null: this machine's.
    std::unique_ptr<platform::ServiceManager> Services;
    // The helper's endpoint; empty: the product's (wininteg::NewHelperClient).
    std::string HelperEndpoint;
    downloads::RuntimeAssets::Options Assets;
    // The runner's timings; its ensureCore, helper and resetAPIConnections
    // are filled in here.
    coreproc::CoreRunner::Options Runner;
    // Empty: platform::ReadScheduledTask.
    wininteg::ScheduledTaskReader ReadStartupTask;
    // Whether a start downloads missing geo databases first (off: the parts
    // have no GeoDatabases and nothing is downloaded).
    bool GeoDownloads = true;
  };

  // `profiles` must outlive the engine.
  DesktopEngine(platform::Env& env, const foundation::Layout& layout,
                profiles::ProfileStore& profiles, Options opts);
  ~DesktopEngine();
  DesktopEngine(const DesktopEngine&) = delete;
  DesktopEngine& operator=(const DesktopEngine&) = delete;

  EngineParts Parts();

 private:
  std::unique_ptr<platform::InternetSettings> internetSettings_;
  std::unique_ptr<platform::ServiceManager> services_;
  std::unique_ptr<downloads::RuntimeAssets> assets_;
  std::unique_ptr<downloads::Downloader> downloader_;
  std::unique_ptr<downloads::GeoDatabases> geo_;
  std::unique_ptr<downloads::UpdateChecker> updates_;
  std::unique_ptr<wininteg::HelperClient> helper_;
  std::unique_ptr<wininteg::HelperService> helperService_;
  std::unique_ptr<coreproc::CoreHelper> coreHelper_;
  std::unique_ptr<coreproc::APIClient> api_;
  std::unique_ptr<runtime::RuntimePorts> ports_;
  std::unique_ptr<runtime::RuntimeConfigBuilder> builder_;
  std::unique_ptr<wininteg::SystemProxy> systemProxy_;
  wininteg::ScheduledTaskReader readStartupTask_;
  bool geoDownloads_ = true;
  // Last: destroyed first, so a core still running is stopped while the
  // parts it uses are alive.
  std::unique_ptr<coreproc::CoreRunner> runner_;
};

}  // namespace ost::appcore
