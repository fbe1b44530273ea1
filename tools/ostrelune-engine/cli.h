// ostrelune-engine: the engine's own command line.
//
//   ostrelune-engine config [--data-dir DIR] [--profile ID]
//
// `config` builds the runtime configuration exactly as a start of the core
// would (the active profile, mode and TUN flag of the desired state, the log
// level of the behaviour settings, the ports free now) and writes it to
// standard output, with the API secret replaced by kSecretPlaceholder.
// Nothing is written to the data directory.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace ost::engine {

inline constexpr std::string_view kSecretPlaceholder = "<api-secret>";

// Runs one command; `args` without the program name. `env` is the file
// system the command reads (it writes through it only what a command is
// meant to write: `config` writes nothing, so pass a read-only Env). Exit
// status 0 on success, 1 when the command fails, 2 for a bad command line.
int RunCommand(platform::Env& env, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

}  // namespace ost::engine
