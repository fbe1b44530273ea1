#include "backend/backend.h"

#include <thread>

namespace ost::backend {

int Run(platform::Env& env, const std::vector<std::string>& args, const foundation::Layout& layout,
        std::ostream& err, const LoopOptions& opts) {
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
  auto engine = LiteBackend::Open(env, layout, sink, root);
  if (!engine) {
    err << engine.error().Text() << "\n";
    return engine.error().Is(kErrFatalStartup) ? 1 : 0;
  }
  LiteBackend& backend = **engine;

  platform::Listener& l = **listener;
  std::jthread watcher([root, &l] {
    root.Wait();
    l.Close();
  });
  // The shutdown step, on every way out from here.
  struct ShutdownStep {
    LiteBackend& backend;
    Context root;
    ~ShutdownStep() {
      backend.Shutdown();
      root.Cancel();  // releases the watcher, which closes the listener
    }
  } shutdownStep{backend, root};

  auto conn = l.Accept();
  if (!conn) return 0;
  auto peer = (*conn)->PeerUser();
  if (!peer || *peer != *user) return 0;  // dropped without a byte written
  ServeConnection(**conn, backend.Service(), sink, root, opts);
  (*conn)->Close();
  return 0;
}

}  // namespace ost::backend
