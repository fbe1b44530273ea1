// ostrelune-backend: the engine behind the native front end.
//   ostrelune-backend --native-lite
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "foundation/paths.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  using namespace ost;
  std::vector<std::string> args(argv, argv + argc);
  platform::Env& env = platform::Default();

  // The data directory is settled (and, in native lite mode, locked) before
  // anything else runs.
  auto dirs = foundation::InitDirs(env, args);
  if (!dirs) {
    std::cerr << dirs.error().Text() << std::endl;
    return 1;
  }

  backend::LoopOptions opts;
  // Tests shorten the 90-second I/O deadline; nothing else reads this variable.
  if (std::string ms = platform::GetEnv("OSTRELUNE_TEST_IO_DEADLINE_MS"); !ms.empty()) {
    opts.ioDeadline = std::chrono::milliseconds(std::strtoll(ms.c_str(), nullptr, 10));
  }
  const int status =
      backend::Run(env, args, dirs->layout, std::cerr, opts);
  std::cerr.flush();
  return status;
}
