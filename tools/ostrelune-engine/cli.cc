/*
 * Implements the `config` command: RunCommand checks the command word and reads `--data-dir` and
 * `--profile` into ConfigArgs through TakeValue, then RunConfig renders the runtime configuration.
 * RunConfig resolves the data directory and checks that it exists, then loads the profile index
 * and the desired-state and behaviour stores. It picks the profile ID and renders through
 * RuntimeConfigBuilder, passing kSecretPlaceholder as the secret, and writes the text to `out`.
 * Command-line mistakes return 2, failures inside RunConfig return 1, and only a complete, flushed
 * render returns 0.
 */
#include "cli.h"

#include "appcore/stores.h"
#include "foundation/paths.h"
#include "profiles/profile_store.h"
#include "runtime/config.h"
#include "runtime/runtime_settings.h"

namespace ost::engine {
namespace {

// The text also describes `run`. main handles that command before RunCommand is reached, so here
// the word `run` is reported as an unknown command.
constexpr std::string_view kUsage =
    "usage: ostrelune-engine <command> [options]\n"
    "\n"
    "commands:\n"
    "  config [--data-dir DIR] [--profile ID]\n"
    "      Build the runtime configuration the core would load at a start and\n"
    "      write it to standard output (the API secret is replaced by\n"
    "      <api-secret>). DIR: the data directory (default: the engine's own);\n"
    "      ID: the profile (default: the active one). Nothing is written.\n"
    "  run --data-dir DIR --core PATH [--profile ID | --import FILE] [--system-proxy]\n"
    "      [--no-geo]\n"
    "      Run the engine on DIR with the core executable PATH: start the\n"
    "      profile (default: the active one; FILE: imported as a new one),\n"
    "      print every event as a JSON line, stop everything on Ctrl-C.\n"
    "      --no-geo: start without downloading missing geo databases.\n"
    "\n"
    "options:\n"
    "  -h, --help    this text\n";

// `profileGiven` tells an explicit `--profile=` (empty value) apart from no flag at all. With an
// explicit empty value, `id` is empty but the "no active profile" check below is skipped, so the
// empty ID goes on to the renderer.
struct ConfigArgs {
  std::string dataDir;
  std::string profile;
  bool profileGiven = false;
};

// "--name value" or "--name=value"; false with a message on `err` when the
// value is missing.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view name,
               std::string* value, bool* matched, std::ostream& err) {
  // In the spaced form, `i` is advanced past the value, so the caller's loop does not read the
  // value again as an option.
  const std::string& a = args[i];
  *matched = false;
  if (a == name) {
    *matched = true;
    // The name was the last argument, so there is nothing left to take as its value.
    if (i + 1 >= args.size()) {
      err << "ostrelune-engine: " << name << " needs a value\n";
      return false;
    }
    *value = args[++i];
    return true;
  }
  // The prefix must be followed directly by '='. For "--profile=17" with name "--profile" (9
  // chars), a[9] is '=' and the value is "17". "--profiles" does not match because a[9] is 's'.
  // "--profile=" gives an empty value.
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    *matched = true;
    *value = a.substr(name.size() + 1);
  }
  // Neither form matched: `matched` stays false and the caller tries the next option name.
  return true;
}

// Returns 1 for every failure. An absent `--data-dir` means the engine's own stable data
// directory, resolved for the native-lite arguments.
int RunConfig(platform::Env& env, const ConfigArgs& args, std::ostream& out, std::ostream& err) {
  std::string dataDir = args.dataDir;
  const std::string appDir = foundation::ResolveAppDir(env);
  if (dataDir.empty()) {
    // The engine always runs in native lite mode: its data directory.
    auto dir = foundation::ResolveStableDataDir(env, {"ostrelune-engine", "--native-lite"}, appDir);
    if (!dir) {
      err << "ostrelune-engine: " << dir.error().Text() << "\n";
      return 1;
    }
    dataDir = *dir;
  }
  const foundation::Layout layout(appDir, dataDir);
  // A failed existence query counts as "not found" because of value_or(false).
  if (!env.PathExists(dataDir).value_or(false)) {
    err << "ostrelune-engine: data directory not found: " << dataDir << "\n";
    return 1;
  }

  profiles::ProfileStore store(env, layout);
  // Without the profile index the builder cannot find any profile, so this failure stops the
  // command before the settings are read.
  if (auto st = store.LoadIndex(); !st) {
    err << "ostrelune-engine: " << st.error().Text() << "\n";
    return 1;
  }
  appcore::DesiredStateStore desired(env, layout);
  // The Load results are not checked; the render goes on with whatever Get returns afterwards.
  desired.Load();
  appcore::BehaviorStore behavior(env, layout);
  behavior.Load();
  const appcore::DesiredState state = desired.Get();
  // An explicit `--profile` wins over the desired state's active profile; a repeated flag keeps
  // its last value.
  const std::string id = args.profileGiven ? args.profile : state.activeConfig;
  if (!args.profileGiven && id.empty()) {
    err << "ostrelune-engine: no active profile; choose one with --profile ID\n";
    return 1;
  }

  runtime::RuntimePorts::Options portOpts;
  // The lambda captures `env` and `layout` by reference; both outlive `ports` and `builder` in
  // this function.
  portOpts.fallbackSecret = [&] { return runtime::GetAPISecretSetting(env, layout); };
  runtime::RuntimePorts ports(portOpts);
  runtime::RuntimeConfigBuilder builder(env, store, ports);
  // The real secret is never placed in the output; the placeholder stands in its place in the
  // rendered text.
  auto text = builder.RenderRuntimeConfig(id, state.mode, behavior.Get().logLevel, state.tun,
                                          kSecretPlaceholder);
  if (!text) {
    err << "ostrelune-engine: " << text.error().Text() << "\n";
    return 1;
  }
  out << *text;
  // The flush makes a failed write show up in the stream state, so a broken standard output gives
  // exit status 1.
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

int RunCommand(platform::Env& env, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // No command at all is a command-line error: the usage goes to standard error with status 2.
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  // At the top level the bare word "help" is accepted too; after `config`, only -h and --help are.
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out << kUsage;
    return 0;
  }
  if (args[0] != "config") {
    err << "ostrelune-engine: unknown command " << args[0] << "\n" << kUsage;
    return 2;
  }
  ConfigArgs cfg;
  // Options are handled in order, so "config --bogus --help" returns 2 before --help is reached,
  // while "config --help --bogus" prints the usage and returns 0.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      out << kUsage;
      return 0;
    }
    bool matched = false;
    // TakeValue may advance `i` past a value, so the `continue` must follow at once, before the
    // other name is tried on the wrong argument.
    if (!TakeValue(args, i, "--data-dir", &cfg.dataDir, &matched, err)) return 2;
    if (matched) continue;
    if (!TakeValue(args, i, "--profile", &cfg.profile, &matched, err)) return 2;
    if (matched) {
      cfg.profileGiven = true;
      continue;
    }
    // Anything that is neither option, including positional words, ends the command with status 2.
    err << "ostrelune-engine: unknown option " << args[i] << "\n" << kUsage;
    return 2;
  }
  return RunConfig(env, cfg, out, err);
}

}  // namespace ost::engine
