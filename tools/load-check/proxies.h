// The constructor checks of each proxy type. Internal to the load check.
#pragma once

#include <string_view>

#include "decoder.h"
#include "options.h"

namespace ost::loadcheck {

// Checks the options of proxy mapping `p` of `type` (already decoded without
// errors) as the type's New* constructor and the helpers it calls do.
void CheckProxy(const yaml::Node& p, std::string_view type, const Sink& sink);

}  // namespace ost::loadcheck
