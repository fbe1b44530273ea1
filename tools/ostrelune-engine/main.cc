// ostrelune-engine: the engine's own command line (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli.h"
#include "platform/env.h"
#include "read_only_env.h"
#include "run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = ost::platform::CommandLineArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (!args.empty() && args[0] == "run") {
    // The whole engine, until Ctrl-C.
    ost::platform::Env& env = ost::platform::Default();
    ost::Context stop = ost::Context::WithCancel(ost::Context());
    env.OnInterrupt([stop] { stop.Cancel(); });
    const int status =
        ost::engine::RunEngine(env, {args.begin() + 1, args.end()}, std::cout, std::cerr, stop);
    std::cout.flush();
    return status;
  }
  // `config` (the only command) must leave the data directory as it is.
  ost::engine::ReadOnlyEnv env;
  const int status = ost::engine::RunCommand(env, args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
