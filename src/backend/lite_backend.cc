#include <chrono>
#include <memory>

#include "backend/backend.h"
#include "foundation/files.h"
#include "wininteg/device_identity.h"
#include "xrayconv/xrayconv.h"

namespace ost::backend {

LiteBackend::LiteBackend(std::unique_ptr<profiles::ProfileStore> store,
                         std::unique_ptr<downloads::Downloader> downloader,
                         std::unique_ptr<profiles::SubscriptionFetcher> fetcher,
                         std::unique_ptr<appcore::Controller> controller)
    : store_(std::move(store)),
      downloader_(std::move(downloader)),
      fetcher_(std::move(fetcher)),
      controller_(std::move(controller)),
      lite_(*controller_) {
  // Every diagnostic of an Xray conversion (a node skipped, a setting
  // dropped) goes to the application log, so the user can see why a node is
  // missing from a converted subscription.
  xrayconv::SetWarningLog(
      [c = controller_.get()](const std::string& line) { c->logWarn("%s", line); });
}

LiteBackend::~LiteBackend() { xrayconv::SetWarningLog(nullptr); }

void LiteBackend::Shutdown() {
  controller_->StopSupervisor();
  Context ctx = Context::WithTimeout(Context(), std::chrono::seconds(15));
  (void)lite_.Stop(ctx);
  ctx.Cancel();
}

Result<std::unique_ptr<LiteBackend>> LiteBackend::Open(platform::Env& env,
                                                       const foundation::Layout& layout,
                                                       EventSink& sink, const Context& root) {
  auto store = std::make_unique<profiles::ProfileStore>(env, layout);
  if (auto st = store->LoadIndex(); !st) {
    // The fixed line, then where and why, for whoever reads standard error.
    return Errorf("profile index invalid: %s: %s",
                  platform::JoinPath(layout.GetProfilesDir(), "index.json"), st.error().Text());
  }
  // What a predecessor that was killed mid-operation left behind goes now,
  // while nothing runs and the index is known: files no entry names,
  // temporary files, and choices of profiles that are gone.
  std::vector<Status> cleanups = {store->RemoveLeftovers(),
                                  files::RemoveAtomicWriteLeftovers(env, layout.GetSettingsDir()),
                                  files::RemoveAtomicWriteLeftovers(env, layout.DataDir())};
  auto controller = appcore::Controller::NewController(
      env, layout, *store, appcore::Options{.Events = &sink, .Version = "native-dev"});
  for (const Status& st : cleanups) {
    if (!st) controller->logWarn("start-up cleanup: %v", st.error());
  }
  controller->DropUnlistedChoices();
  // Subscriptions go out directly: in native lite mode the core never runs, so
  // there is no local proxy to prefer.
  auto downloader = std::make_unique<downloads::Downloader>(env);
  auto fetcher =
      std::make_unique<profiles::SubscriptionFetcher>(profiles::SubscriptionFetcher::Deps{
          .env = &env,
          .store = store.get(),
          .downloader = downloader.get(),
          .deviceHeaders = [] { return wininteg::SubscriptionHeaders(); },
          .strategy = [] { return downloads::DownloadStrategy{}; }});
  controller->SetSubscriptionServices(
      appcore::SubscriptionServices{.fetcher = fetcher.get(), .dohOptions = [&env, layout] {
                                      profiles::DoHOptions o;
                                      o.resolvers = profiles::LoadDoHResolvers(env, layout);
                                      return o;
                                    }});
  appcore::BootstrapOptions opts;
  opts.NativeLite = true;
  if (auto st = controller->Bootstrap(root, opts); !st) {
    return ErrorfKind(kErrFatalStartup, "%v", st.error());
  }
  return std::unique_ptr<LiteBackend>(new LiteBackend(std::move(store), std::move(downloader),
                                                      std::move(fetcher), std::move(controller)));
}

}  // namespace ost::backend
