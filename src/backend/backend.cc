#include "backend/backend.h"

#include <thread>

namespace ost::backend {
namespace {

inline constexpr ErrorKind kErrNotAvailable{"operation not available"};

class UnavailableService final : public Service {
 public:
  Result<json::OrderedJson> Profiles(const Context&) override { return Error(kErrNotAvailable); }
  Status AddURL(const Context&, const std::string&, const std::string&, bool) override {
    return Error(kErrNotAvailable);
  }
  Status AddDNS(const Context&, const std::string&, const std::string&) override {
    return Error(kErrNotAvailable);
  }
  Result<std::string> AddLocal(const Context&, const std::string&, const std::string&) override {
    return Error(kErrNotAvailable);
  }
  Status Refresh(const Context&, const std::string&) override { return Error(kErrNotAvailable); }
  Status Delete(const Context&, const std::string&) override { return Error(kErrNotAvailable); }
  Status SelectProfile(const Context&, const std::string&) override {
    return Error(kErrNotAvailable);
  }
  Result<EncodedJson> Servers(const Context&) override { return Error(kErrNotAvailable); }
  Status SelectServer(const Context&, const std::string&, const std::string&,
                      const std::string&) override {
    return Error(kErrNotAvailable);
  }
  Result<json::OrderedJson> Snapshot(const Context&) override { return Error(kErrNotAvailable); }
  Status Stop(const Context&) override { return Error(kErrNotAvailable); }
};

}  // namespace

std::unique_ptr<Service> NewUnavailableService() { return std::make_unique<UnavailableService>(); }

int Run(platform::Env& env, const std::vector<std::string>& args, const foundation::Layout& layout,
        const ServiceFactory& makeService, std::ostream& err, const LoopOptions& opts) {
  if (!foundation::NativeLiteMode(args)) {
    err << "--native-lite required\n";
    return 0;
  }
  if (auto st = env.OwnProcessTree(); !st) {
    err << "process ownership unavailable\n";
    return 0;
  }
  auto user = env.CurrentUser();
  if (!user) return 0;
  auto listener = env.Listen(*user);
  if (!listener) {
    err << "native endpoint unavailable\n";
    return 0;
  }
  // Interrupts cancel the root context; a watcher then closes the listener so
  // a pending accept fails. An accepted connection is served to its end.
  Context root = Context::WithCancel(Context());
  env.OnInterrupt([root] { root.Cancel(); });

  CountingSink sink;
  auto service = makeService(env, layout, sink, root);
  if (!service) {
    err << service.error().Text() << "\n";
    return service.error().Is(kErrFatalStartup) ? 1 : 0;
  }
  Service& svc = **service;

  platform::Listener& l = **listener;
  std::jthread watcher([root, &l] {
    root.Wait();
    l.Close();
  });
  // The shutdown step, on every way out from here: stop the runtime with a
  // context of its own, so an interrupted process still shuts down cleanly.
  struct ShutdownStep {
    Service& svc;
    Context root;
    ~ShutdownStep() {
      svc.StopBackground();
      Context ctx = Context::WithTimeout(Context(), std::chrono::seconds(15));
      (void)svc.Stop(ctx);
      ctx.Cancel();
      root.Cancel();  // releases the watcher, which closes the listener
    }
  } shutdownStep{svc, root};

  auto conn = l.Accept();
  if (!conn) return 0;
  auto peer = (*conn)->PeerUser();
  if (!peer || *peer != *user) return 0;  // dropped without a byte written
  ServeConnection(**conn, svc, sink, root, opts);
  (*conn)->Close();
  return 0;
}

}  // namespace ost::backend
