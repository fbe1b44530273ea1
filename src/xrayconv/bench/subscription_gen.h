// Generates large Xray inputs for benchmarks, with comments and trailing commas
// as real subscription servers and hand-made configurations have them.
#pragma once

#include <string>

namespace ost::xrayconv::bench {

// An array of configurations: `outbounds` VLESS outbounds (REALITY, xhttp or ws
// transports, varied remarks), grouped ten to a configuration with a balancer
// each; about 1.1 KB per outbound.
std::string GenerateSubscription(int outbounds);

// One configuration holding the same `outbounds` VLESS outbounds and one
// balancer over all of them, as a hand-made or panel-exported configuration.
std::string GenerateSingleConfig(int outbounds);

}  // namespace ost::xrayconv::bench
