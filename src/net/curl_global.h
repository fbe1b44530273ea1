// Internal: libcurl's process-wide initialisation, done once before any use.
#pragma once

namespace ost::net::internal {

void GlobalInit();

}  // namespace ost::net::internal
