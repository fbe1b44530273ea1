/*
 * Builds and wires the application controller. NewController runs the private constructor, then
 * creates the stores, task manager, update flow, log dispatcher, monitor streams, connection
 * monitor and supervisor in that order. Several of these get lambdas that capture the raw
 * controller pointer. Bootstrap either switches to native lite mode or points the shared exit
 * relay at the controller, so the runner's exit reports reach OnCoreExit until the destructor
 * clears it. GetAppState merges the behaviour store, the desired store and the flags under mu_,
 * and SyncState publishes the result. Profile operations go through the profile store and reload
 * or restart the core when they touch the running active profile.
 */
#include "appcore/controller.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "coreproc/native_core.h"
#include "foundation/files.h"
#include "platform/device_facts.h"

namespace ost::appcore {
// The keys follow the struct's field order, one per field.
void to_json(json::OrderedJson& j, const AppState& s) {
  j = json::OrderedJson{
      {"isRunning", s.isRunning},
      {"isAdmin", s.isAdmin},
      {"platform", s.platform},
      {"mode", s.mode},
      {"theme", s.theme},
      {"hideLogs", s.hideLogs},
      {"appLogLevel", s.appLogLevel},
      {"desiredSystemProxy", s.desiredSystemProxy},
      {"desiredTun", s.desiredTun},
      {"actualSystemProxy", s.actualSystemProxy},
      {"actualTun", s.actualTun},
      {"systemProxy", s.systemProxy},
      {"tun", s.tun},
      {"version", s.version},
      {"appVersion", s.appVersion},
      {"activeConfig", s.activeConfig},
      {"activeConfigName", s.activeConfigName},
      {"activeConfigType", s.activeConfigType},
      {"delayRetention", s.delayRetention},
      {"delayRetentionTime", s.delayRetentionTime},
      {"updateReady", s.updateReady},
      {"newAppVersion", s.newAppVersion},
      {"updateDownloaded", s.updateDownloaded},
      {"downloadedPath", s.downloadedPath},
  };
}

// Only moves Options into members and picks the core and system-proxy runtime. The stores,
// supervisor and streams are created later by NewController, so nothing here may use them.
Controller::Controller(platform::Env& env, foundation::Layout layout,
                       profiles::ProfileStore& profiles, Options opts)
    : env_(env),
      layout_(std::move(layout)),
      profiles_(profiles),
      events_(opts.Events),
      onStateChange_(std::move(opts.OnStateChange)),
      version_(std::move(opts.Version)),
      ownedCore_(std::move(opts.Core)),
      parts_(std::move(opts.Engine)),
      timings_(std::move(opts.Supervision)),
      streams_(opts.Streams),
      delayTimings_(std::move(opts.DelayCore)),
      helper_(std::move(opts.Helper)),
      checkAppUpdate_(std::move(opts.CheckAppUpdate)),
      autoDelayTest_(std::move(opts.AutoDelayTest)) {
  // An engine runner takes precedence. Without one, Options::Core is used, or a native core
  // process is created and owned here. core_ is a non-owning alias in every case.
  if (parts_.Runner != nullptr) {
    core_ = parts_.Runner;
  } else {
    if (!ownedCore_) ownedCore_ = coreproc::NewNativeCoreProcess();
    core_ = ownedCore_.get();
  }
  if (parts_.SystemProxy != nullptr) {
    systemProxy_ = std::make_unique<SystemProxyRuntime>(*parts_.SystemProxy);
  } else {
    // Without an engine system-proxy part, reading and enabling answer kErrSystemProxyMissing
    // while disabling succeeds, so shutdown paths never fail on the proxy.
    systemProxy_ = std::make_unique<SystemProxyRuntime>(
        [] { return Result<wininteg::SystemProxyState>(Error(kErrSystemProxyMissing)); },
        [](std::string_view, int, std::string_view) {
          return Status(Error(kErrSystemProxyMissing));
        },
        [] { return Status(); });
  }
  // A ping given in Options wins. Otherwise the engine's helper is pinged, and the lambda holds
  // the helper pointer, not the controller.
  if (!helper_.ping && parts_.Helper != nullptr) {
    helper_.ping = [h = parts_.Helper] { return h->Ping(); };
  }
  if (helper_.service == nullptr) helper_.service = parts_.HelperService;
  fillHelperDefaults();
  newDelayManager();
}

Controller::~Controller() {
  // The runner outlives the controller: an exit report in flight finishes
  // first, and none reaches it later.
  {
    std::lock_guard lock(exitRelay_->mu);
    exitRelay_->target = nullptr;
  }
  // Also drops the runner's callback, though a report reaching the relay after the line above
  // already does nothing.
  if (parts_.Runner != nullptr) parts_.Runner->SetOnExitCallback(nullptr);
  // Every thread that calls into the controller ends before any member goes.
  if (supervisor_) supervisor_->Stop();
  // Cancel comes before Wait so that running engine tasks see their context end instead of holding
  // the destructor until they finish by themselves.
  engineTasks_.Cancel();
  engineTasks_.Wait();
  if (streams_ != nullptr) streams_->Stop();
}

std::unique_ptr<Controller> Controller::NewController(platform::Env& env, foundation::Layout layout,
                                                      profiles::ProfileStore& profiles,
                                                      Options opts) {
  // Taken before opts is moved into the constructor, which would leave this member moved-from.
  auto newSupervisor = std::move(opts.NewSupervisor);
  // Plain new because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Controller> c(new Controller(env, std::move(layout), profiles, std::move(opts)));
  c->behavior_ = std::make_unique<BehaviorStore>(env, c->layout_);
  // The offline store is seeded with the behaviour's active profile, so the behaviour store must
  // exist first.
  c->offline_ =
      std::make_unique<OfflineNodeStore>(env, c->layout_, c->behavior_->Get().activeConfig);
  c->desired_ = std::make_unique<DesiredStateStore>(env, c->layout_);
  c->desired_->Load();
  // With restore off, switches left on by a previous run are cleared, so the supervisor does not
  // bring them back. The save happens only when a switch is on, and its failure is ignored.
  if (!c->behavior_->Get().restoreOnStartup) {
    const DesiredState d = c->desired_->Get();
    if (d.coreRunning || d.systemProxy || d.tun) (void)c->saveDesiredAllOff();
  }
  c->tasks_ = std::make_unique<tasks::Manager>(c->events_);
  // The update flow is built only when Options gave no CheckAppUpdate and both an update checker
  // and an event sink exist. Its strategy callback reads the controller's current network route.
  if (!c->checkAppUpdate_ && c->parts_.Updates != nullptr && c->events_ != nullptr) {
    Controller* self = c.get();
    c->appUpdates_ = std::make_unique<downloads::AppUpdateFlow>(
        *c->parts_.Updates, *c->tasks_, *c->events_, [self] { return self->getDynamicStrategy(); });
    c->checkAppUpdate_ = [flow = c->appUpdates_.get()](const Context& ctx,
                                                       const std::string& version, bool manual) {
      flow->CheckAppUpdateAsync(ctx, version, manual);
    };
  }
  BehaviorStore* behavior = c->behavior_.get();
  // Gets a callback into the behaviour store instead of a fixed level. It is created before the
  // streams, which log through it.
  c->appLogger_ = std::make_unique<logger::LogDispatcher>(
      c->events_, [behavior] { return behavior->Get().appLogLevel; });
  // Own streams only when none were supplied and both an API client and a runner exist. "Running"
  // means the runner's process runs.
  if (c->streams_ == nullptr && c->parts_.API != nullptr && c->parts_.Runner != nullptr) {
    coreproc::CoreRunner* runner = c->parts_.Runner;
    c->ownedStreams_ = NewMonitorStreams(
        *c->parts_.API, [runner] { return runner->IsRunning(); }, c->events_, c->appLogger_.get());
    c->streams_ = c->ownedStreams_.get();
  }
  if (c->parts_.API != nullptr) {
    c->connections_ =
        std::make_unique<monitor::ConnectionMonitorManager>(*c->parts_.API, c->events_);
  }
  if (newSupervisor) {
    c->supervisor_ = newSupervisor(*c);
  } else {
    Controller* self = c.get();
    c->supervisor_ = std::make_unique<Supervisor>(
        Supervisor::Hooks{
            .reconcile =
                [self](const Context& ctx, std::string_view reason) {
                  return self->reconcileLocked(ctx, reason);
                },
            .disableAll = [self] { return self->DisableAll(); },
            .coreWanted = [self] { return self->desired_->Get().coreRunning; },
            .logWarn = [self](const std::string& line) { self->logWarn("%s", line); }},
        c->timings_);
  }
  return c;
}

Status Controller::saveDesiredAllOff() { return desired_->SetSwitches(false, false, false); }

Status Controller::Bootstrap(const Context& ctx, const BootstrapOptions& opts) {
  // Checked before anything is recorded, so a failed desktop bootstrap leaves ctx_ unset.
  if (!opts.NativeLite && parts_.Runner == nullptr) return Error(kErrCoreRunnerMissing);
  {
    std::unique_lock lock(mu_);
    ctx_ = ctx;
  }
  if (opts.NativeLite) {
    // The release store pairs with the acquire load in NativeLite().
    nativeLite_.store(true, std::memory_order_release);
    systemProxy_->MarkNative();
    // A failed save is returned before the supervisor starts.
    if (auto st = saveDesiredAllOff(); !st) return st;
    supervisor_->Start(ctx);
    SyncState();
    return {};
  }
  {
    // The target is set before the callback is registered, so a report arriving right after
    // registration is delivered.
    std::lock_guard lock(exitRelay_->mu);
    exitRelay_->target = this;
  }
  parts_.Runner->SetOnExitCallback(
      [relay = exitRelay_](bool intentional, const std::string& message) {
        // The relay lock is held across OnCoreExit; this is what makes the destructor wait for a
        // report in flight.
        std::lock_guard lock(relay->mu);
        if (relay->target != nullptr)
          relay->target->OnCoreExit(CoreExitEvent{intentional, message});
      });
  bootstrapDesktop(ctx, opts);
  return {};
}

AppState Controller::GetAppState() {
  // The stores are read without mu_. The flags and context are copied under the shared lock, and
  // core_ and profiles_ are called only after it is released.
  const AppBehavior b = behavior_->Get();
  const DesiredState d = desired_->Get();
  bool sysProxy, tun, userRunning;
  std::optional<Context> ctx;
  {
    std::shared_lock lock(mu_);
    sysProxy = sysProxyActive_;
    tun = tunActive_;
    userRunning = userCoreRunning_;
    ctx = ctx_;
  }
  AppState s;
  // True only for a core the user started: a delay-test core running alone reports false.
  s.isRunning = core_->IsRunning() && userRunning;
  s.isAdmin = platform::ProcessElevated();
  s.mode = b.activeMode;
  s.theme = files::GetGlobalTheme(env_, layout_);
  s.hideLogs = b.hideLogs;
  s.appLogLevel = b.appLogLevel;
  s.desiredSystemProxy = d.systemProxy;
  s.desiredTun = d.tun;
  // Both the actual* keys and the older systemProxy/tun keys carry the same values.
  s.actualSystemProxy = s.systemProxy = sysProxy;
  s.actualTun = s.tun = tun;
  // Before Bootstrap there is no stored context, so a fresh Context is used.
  s.version = core_->LocalVersion(ctx.value_or(Context()));
  s.appVersion = version_;
  s.activeConfig = b.activeConfig;
  if (!b.activeConfig.empty()) {
    // A profile missing from the index shows its raw ID as the name, with an empty type.
    if (auto item = profiles_.FindSubIndexByID(b.activeConfig)) {
      s.activeConfigName = item->Name;
      s.activeConfigType = item->Type;
    } else {
      s.activeConfigName = b.activeConfig;
    }
  }
  // The update fields are left at their defaults here.
  s.delayRetention = b.delayRetention;
  s.delayRetentionTime = b.delayRetentionTime;
  return s;
}

void Controller::SyncState() {
  const AppState s = GetAppState();
  if (events_ != nullptr) events_->Emit("app-state-sync", {json::Json(json::OrderedJson(s))});
  if (onStateChange_) onStateChange_();
  // Streams are left alone when absent, and also before Bootstrap stores a context.
  if (streams_ == nullptr) return;
  std::optional<Context> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  if (s.isRunning && parts_.API != nullptr) {
    streams_->Start(*ctx, parts_.API->APIURL("/traffic?interval=900"),
                    behavior_->Get().proxyTrafficOnly);
  } else {
    streams_->Stop();
  }
}

void Controller::OnCoreExit(const CoreExitEvent& ev) {
  // Exits the controller requested itself are ignored; only unexpected ends are handled.
  if (ev.Intentional) return;
  bool hadSysProxy, userRunning;
  std::chrono::system_clock::time_point startedAt;
  {
    std::unique_lock lock(mu_);
    hadSysProxy = sysProxyActive_;
    userRunning = userCoreRunning_;
    startedAt = coreStartedAt_;
  }
  // A core that ends soon after its start is started again only after a
  // growing pause, not in a tight loop.
  if (userRunning) noteCoreEnded(startedAt);
  // Cleared before the proxy is touched, so the published state no longer shows a running core.
  clearRunningState();
  if (hadSysProxy) {
    // Only a proxy this controller had enabled is switched off. A failure is logged, because the
    // exit handler has no caller to report to.
    if (auto st = disableOwnSystemProxy(); !st) {
      logWarn("Не удалось отключить системный прокси после аварийного завершения ядра: %v",
              st.error());
    }
  }
  if (events_ != nullptr) events_->Emit("clash-exited", {json::Json(ev.Message)});
  SyncState();
  // Queued rather than run, so the reconcile happens on the supervisor's side and may restart the
  // core as the desired state asks.
  supervisor_->RequestReconcile("core-exited");
}

bool Controller::IsUserRunning() {
  bool userRunning;
  {
    std::shared_lock lock(mu_);
    userRunning = userCoreRunning_;
  }
  // The flag is read under the lock; the process check happens after it is released.
  return userRunning && core_->IsRunning();
}

Controller::RunFlags Controller::ReadRunFlags() const {
  std::shared_lock lock(mu_);
  return RunFlags{sysProxyActive_, userCoreRunning_};
}

bool Controller::CoreProcessRunning() const { return core_->IsRunning(); }

AppBehavior Controller::ReadBehavior() const { return behavior_->Get(); }

DesiredState Controller::ReadDesired() const { return desired_->Get(); }

OfflineNodeStore::Choices Controller::ReadOfflineChoices(const std::string& profileID) const {
  return offline_->Snapshot(profileID);
}

Status Controller::StopRuntime(std::string_view reason) {
  // Both steps always run, so a failed save never leaves the runtime up.
  Status saved = saveDesiredAllOff();
  Status shut = supervisor_->ShutdownRuntime(reason);
  if (!saved) return saved;
  return shut;
}

void Controller::StopSupervisor() { supervisor_->Stop(); }

void Controller::clearRunningState() {
  {
    std::unique_lock lock(mu_);
    sysProxyActive_ = tunActive_ = userCoreRunning_ = false;
    // The start time is reset to the clock's epoch value.
    coreStartedAt_ = {};
  }
  // Runtime state is cleared after mu_ is released, keeping mu_ free of calls into other parts.
  runtimeState_.Clear();
}

Status Controller::afterFetch(const Context& ctx, const std::string& id) {
  const AppState s = GetAppState();
  // A fetch of an inactive profile, or one made while the user's core is stopped, only updates the
  // store; the new file takes effect at the next start.
  if (id == s.activeConfig && s.isRunning) return reloadActiveConfigLive(ctx);
  return {};
}

Status Controller::reloadActiveConfigLive(const Context& ctx) {
  const DesiredState d = completedDesired();
  const AppBehavior b = behavior_->Get();
  // Starts as an error, so a missing builder or API client falls through to the restart path
  // below.
  Status st = Error(kErrCoreRunnerMissing);
  if (parts_.Builder != nullptr && parts_.API != nullptr) {
    st = parts_.Builder->BuildRuntimeConfig(d.activeConfig, d.mode, b.logLevel, d.tun);
    // The reload is not bound to the caller's deadline: a core half-way
    // through reading its file is left to finish.
    if (st) st = parts_.API->ReloadConfig();
  }
  if (st) {
    if (streams_ != nullptr) streams_->SyncOnce(ctx);
    SyncState();
    return {};
  }
  logWarn("живая перезагрузка конфигурации не удалась, ядро будет перезапущено: %v", st.error());
  // The restart may be deferred by the long-connection guard instead of happening now.
  return RestartCoreWithReason(ctx, "subscription-update");
}

std::vector<profiles::SubIndexItem> Controller::ListSubIndex() const {
  return profiles_.ListSubIndex();
}

Result<std::string> Controller::ReadProfileDocument(const std::string& profileID) const {
  if (profileID.empty() || !profiles_.FindSubIndexByID(profileID)) {
    return Error(kErrNoActiveConfig);
  }
  auto text = profiles_.ReadConfigText(profileID);
  if (!text) return text.error();
  return std::move(text->Content);
}

Result<std::string> Controller::ImportLocalConfig(const std::string& path,
                                                  const std::string& name) {
  return profiles_.ImportLocalConfig(path, name);
}

Status Controller::UpdateSub(const Context& ctx, const std::string& name, const std::string& url,
                             bool convert) {
  if (subs_.fetcher == nullptr) return Error(kErrSubscriptionsUnavailable);
  profiles::SubFetchOptions opts;
  opts.Convert = convert;
  // The empty ID makes the fetcher treat this as a new subscription; its answer is the stored ID.
  auto id = subs_.fetcher->DownloadSub(ctx, name, url, "", &opts, behavior_->Get().subUA);
  if (!id) return id.error();
  return afterFetch(ctx, *id);
}

Status Controller::UpdateSingleSub(const Context& ctx, const std::string& id) {
  if (subs_.fetcher == nullptr) return Error(kErrSubscriptionsUnavailable);
  auto entry = profiles_.FindSubIndexByID(id);
  // Locally imported profiles have no URL and are refused the same way as unknown IDs.
  if (!entry || entry->URL.empty()) return Error("subscription not found");
  profiles::SubFetchOptions opts;
  // The stored fallbacks, headers and convert flag are reused so the refresh fetches the same way
  // as the first download.
  opts.FallbackURLs = entry->FallbackURLs;
  opts.Headers = entry->Headers;
  opts.Convert = entry->Convert;
  auto got =
      subs_.fetcher->DownloadSub(ctx, entry->Name, entry->URL, id, &opts, behavior_->Get().subUA);
  if (!got) return got.error();
  return afterFetch(ctx, id);
}

Result<std::string> Controller::AddSubscriptionViaDNS(const Context& ctx, const std::string& domain,
                                                      const std::string& name) {
  if (subs_.fetcher == nullptr) return Error(kErrSubscriptionsUnavailable);
  const profiles::DoHOptions doh = subs_.dohOptions ? subs_.dohOptions() : profiles::DoHOptions{};
  auto text = profiles::ResolveConfigViaDNS(ctx, domain, doh);
  if (!text) return text.error();
  const std::string trimmed = std::string(TrimSpace(*text));
  if (trimmed.empty()) return Error("TXT-запись пуста");
  // An http(s) TXT value is treated as a subscription address: it is fetched without conversion,
  // and the URL is returned instead of an ID.
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    if (auto st = UpdateSub(ctx, name, trimmed, false); !st) return st.error();
    return trimmed;
  }
  // Any other text is imported as the config itself, with a default name when the given one is
  // blank.
  return profiles::ImportDNSConfigText(env_, profiles_, trimmed,
                                       TrimSpace(name).empty() ? "DNS-конфиг" : name);
}

Status Controller::DeleteConfig(const std::string& id) {
  if (!profiles_.FindSubIndexByID(id)) {
    // The store names the reason (an ID that is not stored as given, or none).
    return profiles_.DeleteConfig(id);
  }
  const AppState s = GetAppState();
  const bool active = id == s.activeConfig;
  if (active) {
    if (auto st = behavior_->SetActiveConfig(""); !st) return st;
  }
  if (auto st = profiles_.DeleteConfig(id); !st) {
    if (active) (void)behavior_->SetActiveConfig(id);
    return st;
  }
  (void)offline_->Forget(id);
  if (active && s.isRunning) {
    // Stops the core directly under the lifecycle lock rather than through the supervisor.
    std::lock_guard lifecycle(coreLifecycleMu_);
    if (auto st = stopCoreProcessLocked(); !st)
      logWarn("Не удалось остановить ядро: %v", st.error());
  }
  SyncState();
  return {};
}

void Controller::DropUnlistedChoices() {
  std::set<std::string> listed;
  for (const auto& e : profiles_.ListSubIndex()) listed.insert(e.ID);
  const std::string active = behavior_->Get().activeConfig;
  if (!active.empty() && !listed.contains(active)) (void)behavior_->SetActiveConfig("");
  (void)offline_->Retain(
      [&](const std::string& profile) { return profile == "default" || listed.contains(profile); });
}

Status Controller::SelectLocalConfig(const Context& ctx, const std::string& id) {
  const AppState s = GetAppState();
  // Selecting the already active profile is a no-op, with no restart and no publish.
  if (id == s.activeConfig) return {};
  if (auto st = behavior_->SetActiveConfig(id); !st) return st;
  DesiredState d = desired_->Get();
  d.activeConfig = id;
  d.mode = behavior_->Get().activeMode;
  (void)desired_->SetAndSave(d);
  if (s.isRunning) return RestartCoreWithReason(ctx, "config-switch");
  SyncState();
  return {};
}

Status Controller::SelectOfflineProxyWithModeSync(const std::string& profileID,
                                                  const std::string& mode, const std::string& group,
                                                  const std::string& node) {
  if (auto st = offline_->Mark(profileID, group, node); !st) return st;
  // A failed group mark returns before GLOBAL is touched, so GLOBAL never records a node its group
  // lacks.
  if (mode == "global") return offline_->Mark(profileID, "GLOBAL", node);
  return {};
}

void Controller::addLog(std::string_view level, std::string msg) {
  // Entries are tagged with the source "app" and an empty last field.
  appLogger_->AddApp({std::string(level), "app", std::move(msg), ""});
}

}  // namespace ost::appcore
