// The Env class of the OS this build targets, for code (tests with a
// fault-injecting wrapper, mostly) that subclasses the real implementation.
#pragma once

#ifdef _WIN32
#include "platform/windows/windows_env.h"
#else
#include "platform/posix/posix_env.h"
#endif

namespace ost::platform {

#ifdef _WIN32
using NativeEnv = WindowsEnv;
#else
using NativeEnv = PosixEnv;
#endif

}  // namespace ost::platform
