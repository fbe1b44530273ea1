// Generates a large Xray subscription for benchmarks: an array of
// configurations with comments and trailing commas, as real subscription
// servers send them.
#pragma once

#include <string>

namespace ost::xrayconv::bench {

// `outbounds` VLESS outbounds (REALITY, xhttp or ws transports, varied remarks),
// grouped ten to a configuration with a balancer each; about 1.1 KB per outbound.
std::string GenerateSubscription(int outbounds);

}  // namespace ost::xrayconv::bench
