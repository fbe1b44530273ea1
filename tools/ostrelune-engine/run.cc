/*
 * Implements `run`: the flags are parsed into RunArgs, then the data directory is prepared by
 * creating its directories, installing the core and loading the profile index. Next, a
 * DesktopEngine's parts and a JSONLinesSink are handed to a Controller. The controller imports or
 * selects the profile, bootstraps and switches the engine on, then waits for `stop`. After that it
 * stops the supervisor and the runtime, and the controller is released. Each step needs the
 * previous one: the copy needs the core directory, and the controller needs the loaded store.
 */
#include "run.h"

#include <mutex>

#include "appcore/controller.h"
#include "appcore/engine_parts.h"
#include "base/event_sink.h"
#include "coreproc/runner.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "profiles/profile_store.h"

namespace ost::engine {
namespace {

constexpr std::string_view kRunUsage =
    "usage: ostrelune-engine run --data-dir DIR --core PATH [--profile ID | --import FILE]\n"
    "                            [--system-proxy] [--no-geo]\n";

// Prints every event as one JSON line; callable from any thread.
class JSONLinesSink final : public EventSink {
 public:
  // Only a reference is kept, so `out` must outlive every Emit call, including calls from the
  // engine's threads.
  explicit JSONLinesSink(std::ostream& out) : out_(out) {}
  void Emit(std::string_view name, const std::vector<json::Json>& args) override {
    // OrderedJson keeps insertion order, so each line starts with "event" and then "args". Each
    // argument is converted by dumping and re-parsing it.
    json::OrderedJson line;
    line["event"] = std::string(name);
    line["args"] = json::OrderedJson::array();
    for (const auto& a : args) line["args"].push_back(json::OrderedJson::parse(a.dump()));
    // Only the write and flush are locked; building the line needs no shared state.
    std::lock_guard lock(mu_);
    // One line (indent -1) without ASCII escaping; with the replace handler, invalid UTF-8 in a
    // string is replaced instead of making dump throw.
    out_ << line.dump(-1, ' ', false, json::Json::error_handler_t::replace) << "\n";
    // Flushed per line, so a reader of the file sees each event as soon as it is emitted.
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

struct RunArgs {
  std::string dataDir, core, profile, import;
  bool systemProxy = false;
  // Geo downloads stay on unless --no-geo clears them.
  bool geo = true;
};

// Installs `core` as the core executable of `layout` unless it is that file.
// Streamed: a real core is tens of megabytes.
Status installCore(platform::Env& env, const foundation::Layout& layout, const std::string& core) {
  // The destination is the layout's core directory plus the fixed core executable name.
  const std::string target =
      platform::JoinPath(layout.GetCoreBinDir(), std::string(coreproc::kCoreExeName));
  // The comparison is textual: another spelling of the same file path still goes through the copy.
  if (core == target) return {};
  if (auto st = files::CopyFile(env, core, target); !st) {
    return Errorf("не удалось установить ядро %s: %w", core, st.error());
  }
  return {};
}

}  // namespace

int RunEngine(platform::Env& env, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, const Context& stop) {
  RunArgs ra;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and advances `i` past it; false when the flag was the
    // last argument.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    bool ok = true;
    // Unlike `config`, there is no "--name=value" form here: "--data-dir=X" falls through to the
    // else branch and is a bad argument.
    if (a == "--data-dir") {
      ok = value(&ra.dataDir);
    } else if (a == "--core") {
      ok = value(&ra.core);
    } else if (a == "--profile") {
      // If --import is also given, the imported profile's ID replaces this value further down.
      ok = value(&ra.profile);
    } else if (a == "--import") {
      ok = value(&ra.import);
    } else if (a == "--system-proxy") {
      ra.systemProxy = true;
    } else if (a == "--no-geo") {
      ra.geo = false;
    } else {
      ok = false;
    }
    if (!ok) {
      err << "ostrelune-engine: bad argument " << a << "\n" << kRunUsage;
      return 2;
    }
  }
  // Both flags are required; the usage alone goes to standard error, with status 2.
  if (ra.dataDir.empty() || ra.core.empty()) {
    err << kRunUsage;
    return 2;
  }

  const foundation::Layout layout(foundation::ResolveAppDir(env), ra.dataDir);
  // The directories are created before the core install, since the copy writes into the core
  // directory.
  for (const std::string& dir : {layout.GetSettingsDir(), layout.GetProfilesDir(),
                                 layout.GetRuntimeDir(), layout.GetCoreBinDir()}) {
    if (auto st = env.CreateDirs(dir, 0755); !st) {
      err << "ostrelune-engine: " << st.error().Text() << "\n";
      return 1;
    }
  }
  if (auto st = installCore(env, layout, ra.core); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    return 1;
  }
  profiles::ProfileStore store(env, layout);
  if (auto st = store.LoadIndex(); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    return 1;
  }

  // Declared before `engine` and the controller, which hold pointers or references to it, so it is
  // destroyed after them.
  JSONLinesSink sink(out);
  appcore::DesktopEngine::Options eo;
  // Any executable of this host's format will do as the core here, whatever
  // its size (a real mihomo build, or a small stand-in).
  eo.Assets.CoreMinSize = 0;
  // The engine's geo downloads follow the --no-geo flag.
  eo.GeoDownloads = ra.geo;
  // Each asset diagnostic line becomes a "runtime-assets" event with the line as its only
  // argument.
  eo.Assets.Diag = [&sink](std::string_view line) {
    sink.Emit("runtime-assets", {json::Json(std::string(line))});
  };
  appcore::DesktopEngine engine(env, layout, store, std::move(eo));
  appcore::Options opts;
  opts.Events = &sink;
  opts.Version = "ostrelune-engine";
  opts.Engine = engine.Parts();
  // No start-up task is managed from this command.
  opts.Engine.ReadStartupTask = nullptr;
  auto controller = appcore::Controller::NewController(env, layout, store, std::move(opts));

  // A child of `stop`: cancelling `stop` (Ctrl-C) also cancels `ctx`, and the teardown cancels it
  // on its own.
  Context ctx = Context::WithCancel(stop);
  int status = 0;
  // The import runs first so that its new ID is the one selected next.
  if (!ra.import.empty()) {
    auto id = controller->ImportLocalConfig(ra.import, "imported");
    if (!id) {
      err << "ostrelune-engine: " << id.error().Text() << "\n";
      return 1;
    }
    ra.profile = *id;
  }
  // With neither --profile nor --import, no selection is made and the desired state's active
  // profile is used.
  if (!ra.profile.empty()) {
    if (auto st = controller->SelectLocalConfig(ctx, ra.profile); !st) {
      err << "ostrelune-engine: " << st.error().Text() << "\n";
      return 1;
    }
  }
  // Any failure up to and including Bootstrap returns 1 at once, without the stop sequence below.
  if (auto st = controller->Bootstrap(ctx, appcore::BootstrapOptions{}); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    return 1;
  }
  // On failure the status becomes 1, but the teardown below still runs; on success the thread
  // blocks until `stop` is cancelled.
  if (auto st = controller->SetDesiredSwitches(ctx, true, ra.systemProxy, false, "manual"); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    status = 1;
  } else {
    stop.Wait();
  }
  // The supervisor is stopped before the runtime, so the teardown runs after both a failed switch
  // and a normal stop.
  controller->StopSupervisor();
  if (auto st = controller->StopRuntime("native-stop"); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    status = 1;
  }
  ctx.Cancel();
  // The controller is released here, before the engine, store and sink it was given leave scope.
  controller.reset();
  return status;
}

}  // namespace ost::engine
