// ostrelune-engine run: the whole engine on a data directory, in the desktop
// mode, with a core executable given on the command line.
//
//   ostrelune-engine run --data-dir DIR --core PATH [--profile ID | --import FILE]
//                        [--system-proxy] [--no-geo]
//
// The core is installed as the data directory's core executable (copied when
// it is another file), the controller is bootstrapped, the profile (default:
// the active one; --import: FILE imported as a new local profile) selected
// and the core started through the supervisor (missing geo databases are
// downloaded first unless --no-geo). Every
// event of the engine (state, traffic, core exits, notices, the application
// log) is printed as one JSON line {"event": name, "args": [...]}. The run
// ends when `stop` ends (Ctrl-C in the program): the runtime is stopped (the
// core, and the system proxy when it was set) and every thread joined.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/env.h"

namespace ost::engine {

// `args` follow the word "run". Exit status 0 after a clean stop, 1 when the
// engine could not start, 2 for a bad command line.
int RunEngine(platform::Env& env, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, const Context& stop);

}  // namespace ost::engine
