// The modification time of a file, for caches keyed on a file's identity.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ost::platform {

// The last modification of `path` (following symbolic links) in Unix
// milliseconds. Fails when the path cannot be examined.
Result<int64_t> FileModTimeMs(const std::string& path);

}  // namespace ost::platform
