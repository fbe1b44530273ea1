/*
 * Builds one complete set of desktop parts in dependency order and hands out non-owning pointers
 * to them. The constructor first fills in the platform defaults for any injection left null or
 * empty. It then creates each part before the parts that capture it: the downloader before the geo
 * databases and update checker, the helper client before the helper service and core helper, and
 * the ports before the API client that reads its secret from them. The API client in turn comes
 * before the builder and runner that call back into it. Parts returns raw pointers into these
 * members, so they stay valid only while the engine lives.
 */
#include "appcore/engine_parts.h"

#include "platform/scheduled_task.h"
#include "runtime/runtime_settings.h"

namespace ost::appcore {

DesktopEngine::DesktopEngine(platform::Env& env, const foundation::Layout& layout,
                             profiles::ProfileStore& profiles, Options opts)
    : internetSettings_(std::move(opts.InternetSettings)),
      services_(std::move(opts.Services)),
      readStartupTask_(std::move(opts.ReadStartupTask)),
      geoDownloads_(opts.GeoDownloads) {
  // The defaults are settled here, before any part below binds to these members by reference, so a
  // part never sees a null injection.
  if (!internetSettings_) internetSettings_ = platform::SystemInternetSettings();
  if (!services_) services_ = platform::SystemServiceManager();
  if (!readStartupTask_) readStartupTask_ = platform::ReadScheduledTask;

  assets_ = std::make_unique<downloads::RuntimeAssets>(env, layout, std::move(opts.Assets));
  downloader_ = std::make_unique<downloads::Downloader>(env);
  geo_ = std::make_unique<downloads::GeoDatabases>(*downloader_, env, layout);
  updates_ = std::make_unique<downloads::UpdateChecker>(*downloader_);
  helper_ = opts.HelperEndpoint.empty()
                ? std::make_unique<wininteg::HelperClient>(wininteg::NewHelperClient(env))
                : std::make_unique<wininteg::HelperClient>(env, opts.HelperEndpoint);
  helperService_ = std::make_unique<wininteg::HelperService>(
      wininteg::NewHelperService(env, *services_, *helper_));
  coreHelper_ = coreproc::NewHelperCoreHelper(*helper_);

  runtime::RuntimePorts::Options portOpts;
  // The ports stay in force while the core runs, so a rebuild never moves it.
  portOpts.coreRunning = [this] { return runner_ && runner_->IsRunning(); };
  // env is captured by reference and layout by value, so the fallback secret is read through the
  // same env, which must outlive the engine.
  portOpts.fallbackSecret = [&env, layout] { return runtime::GetAPISecretSetting(env, layout); };
  ports_ = std::make_unique<runtime::RuntimePorts>(std::move(portOpts));

  coreproc::APIClient::Options apiOpts;
  // Only the raw ports pointer is captured, and the secret is read from it at each call, so ports_
  // must exist before the API client.
  apiOpts.secret = [ports = ports_.get()] { return ports->APISecret(); };
  api_ = std::make_unique<coreproc::APIClient>(std::move(apiOpts));

  runtime::RuntimeConfigBuilder::Options builderOpts;
  // Each time the builder produces a new controller address, this callback passes it to the API
  // client, keeping its base URL in step.
  builderOpts.UpdateAPIBaseURL = [api = api_.get()](const std::string& controller) {
    api->UpdateAPIBaseURL(controller);
  };
  builder_ = std::make_unique<runtime::RuntimeConfigBuilder>(env, profiles, *ports_, builderOpts);

  systemProxy_ = std::make_unique<wininteg::SystemProxy>(env, *internetSettings_, layout.DataDir());

  // The caller's runner options are moved in, then its three hooks are overwritten, so any hooks
  // the caller set there have no effect.
  coreproc::CoreRunner::Options runnerOpts = std::move(opts.Runner);
  runnerOpts.ensureCore = coreproc::EnsureCoreWith(*assets_);
  runnerOpts.helper = coreHelper_.get();
  runnerOpts.resetAPIConnections = [api = api_.get()] { api->ResetAPIConnections(); };
  runner_ = std::make_unique<coreproc::CoreRunner>(env, layout, std::move(runnerOpts));
}

DesktopEngine::~DesktopEngine() {
  // The core goes first: its exit must not find the parts it uses gone.
  runner_.reset();
}

EngineParts DesktopEngine::Parts() {
  // Geo is null when GeoDownloads is off, although geo_ is still constructed; every other pointer
  // is always set.
  return EngineParts{.Runner = runner_.get(),
                     .API = api_.get(),
                     .Ports = ports_.get(),
                     .Builder = builder_.get(),
                     .Assets = assets_.get(),
                     .Geo = geoDownloads_ ? geo_.get() : nullptr,
                     .SystemProxy = systemProxy_.get(),
                     .Helper = helper_.get(),
                     .HelperService = helperService_.get(),
                     .Updates = updates_.get(),
                     .ReadStartupTask = readStartupTask_};
}

}  // namespace ost::appcore
