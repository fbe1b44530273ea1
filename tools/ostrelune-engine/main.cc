// ostrelune-engine: the engine's own command line (see cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/env.h"
#include "read_only_env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = ost::platform::CommandLineArgs(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  // `config` (the only command) must leave the data directory as it is.
  ost::engine::ReadOnlyEnv env;
  const int status = ost::engine::RunCommand(env, args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
