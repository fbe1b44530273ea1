// The front door's service over the lite service: owns the profile store, the
// controller and the lite service for the life of the process.
#include <memory>

#include "appcore/controller.h"
#include "backend/backend.h"
#include "ipc/frame.h"
#include "lite/lite_service.h"
#include "profiles/profile_store.h"
#include "profiles/subscription.h"
#include "wininteg/device_identity.h"
#include "xrayconv/xrayconv.h"

namespace ost::backend {
namespace {

template <class T>
Result<json::OrderedJson> ToJson(Result<T> r) {
  if (!r) return r.error();
  return json::OrderedJson(*r);
}

class LiteBackendService final : public Service {
 public:
  LiteBackendService(std::unique_ptr<profiles::ProfileStore> store,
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
  ~LiteBackendService() override { xrayconv::SetWarningLog(nullptr); }
  LiteBackendService(const LiteBackendService&) = delete;
  LiteBackendService& operator=(const LiteBackendService&) = delete;

  Result<json::OrderedJson> Profiles(const Context&) override {
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& p : lite_.Profiles()) out.push_back(p);
    return out;
  }
  Status AddURL(const Context& ctx, const std::string& name, const std::string& url,
                bool convert) override {
    return lite_.AddURL(ctx, name, url, convert);
  }
  Status AddDNS(const Context& ctx, const std::string& domain, const std::string& name) override {
    return lite_.AddDNS(ctx, domain, name);
  }
  Result<std::string> AddLocal(const Context&, const std::string& path,
                               const std::string& name) override {
    return lite_.AddLocal(path, name);
  }
  Status Refresh(const Context& ctx, const std::string& id) override {
    return lite_.Refresh(ctx, id);
  }
  Status Delete(const Context& ctx, const std::string& id) override {
    return lite_.Delete(ctx, id);
  }
  Status SelectProfile(const Context& ctx, const std::string& id) override {
    return lite_.SelectProfile(ctx, id);
  }
  Result<EncodedJson> Servers(const Context&) override { return lite_.ServersJSON(ipc::kMaxFrame); }
  Status SelectServer(const Context& ctx, const std::string& profileId, const std::string& group,
                      const std::string& name) override {
    return lite_.SelectServer(ctx, profileId, group, name);
  }
  Result<json::OrderedJson> Snapshot(const Context&) override {
    return json::OrderedJson(lite_.Snapshot());
  }
  Status Stop(const Context& ctx) override { return lite_.Stop(ctx); }
  void StopBackground() override { controller_->Supervisor().Stop(); }

 private:
  std::unique_ptr<profiles::ProfileStore> store_;
  std::unique_ptr<downloads::Downloader> downloader_;
  std::unique_ptr<profiles::SubscriptionFetcher> fetcher_;
  std::unique_ptr<appcore::Controller> controller_;
  lite::LiteService lite_;
};

}  // namespace

Result<std::unique_ptr<Service>> NewLiteBackendService(platform::Env& env,
                                                       const foundation::Layout& layout,
                                                       EventSink& sink, const Context& root) {
  auto store = std::make_unique<profiles::ProfileStore>(env, layout);
  if (auto st = store->LoadIndex(); !st) return Error("profile index invalid");
  auto controller = appcore::Controller::NewController(
      env, layout, *store, appcore::Options{&sink, "native-dev", nullptr});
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
  return std::unique_ptr<Service>(std::make_unique<LiteBackendService>(
      std::move(store), std::move(downloader), std::move(fetcher), std::move(controller)));
}

}  // namespace ost::backend
