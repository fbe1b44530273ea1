/*
 * Builds large Xray JSON inputs with line comments, block comments and trailing commas, in two
 * shapes. GenerateSubscription writes an array of configurations, each holding up to ten outbounds
 * plus direct and block outbounds, and a balancer b<c> with a routing rule that uses it.
 * GenerateSingleConfig puts every outbound into one configuration with an inbound, DNS servers and
 * one balancer, "all". Both use appendOutbound, so tags are node-<n> with n counted across the
 * whole input, and every balancer selects by the prefix "node-".
 */
#include "xrayconv/bench/subscription_gen.h"

#include "base/format.h"

namespace ost::xrayconv::bench {
namespace {

// One VLESS outbound with REALITY and a transport that varies with `n`, about
// 1.1 KB of commented JSON with trailing commas.
void appendOutbound(std::string& out, int n) {
  // The transport cycles with n % 3: 0 is tcp with the xtls-rprx-vision flow, 1 is xhttp and 2 is
  // ws, both with an empty flow; for example n = 4 gives xhttp on port 447.
  const char* net = n % 3 == 0 ? "tcp" : n % 3 == 1 ? "xhttp" : "ws";
  // The port 443 + n % 1000 stays within 443..1442; %012d zero-pads n into the last group of the
  // id, so each n gets its own id. Every outbound carries both xhttpSettings and wsSettings,
  // whatever its network.
  out += Sprintf(
      "      {\n"
      "        // outbound %d\n"
      "        \"tag\": \"node-%d\",\n"
      "        \"protocol\": \"vless\",\n"
      "        \"settings\": {\"vnext\": [{\"address\": \"srv%d.example.net\", \"port\": %d,\n"
      "          \"users\": [{\"id\": \"27848739-7e62-4138-9fd3-%012d\", \"encryption\": "
      "\"none\",\n"
      "                     \"flow\": \"%s\", \"level\": 0,},],},],},\n"
      "        \"streamSettings\": {\n"
      "          \"network\": \"%s\",\n"
      "          \"security\": \"reality\",\n"
      "          \"realitySettings\": {\"serverName\": \"www.example.com\", \"fingerprint\": "
      "\"chrome\",\n"
      "            \"publicKey\": \"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw\", "
      "\"shortId\": \"6ba85179e30d4fc2\",\n"
      "            \"spiderX\": \"/\",},\n"
      "          \"xhttpSettings\": {\"path\": \"/x%d\", \"mode\": \"auto\", "
      "\"xPaddingBytes\": \"100-1000\",},\n"
      "          \"wsSettings\": {\"path\": \"/ws?ed=2048\", \"headers\": {\"Host\": "
      "\"cdn.example.com\"},},\n"
      "          \"sockopt\": {\"tcpFastOpen\": true, \"domainStrategy\": \"UseIPv4\",},\n"
      "        },\n"
      "        \"mux\": {\"enabled\": false, \"concurrency\": -1,},\n"
      "      },\n",
      n, n, n, 443 + n % 1000, n, n % 3 == 0 ? "xtls-rprx-vision" : "", net, n);
}

}  // namespace

std::string GenerateSubscription(int outbounds) {
  std::string out = "// generated subscription\n[\n";
  // About 1200 bytes per outbound, above the 1.1 KB estimate, so the string should not need to
  // grow while the outbounds are appended.
  out.reserve(static_cast<size_t>(outbounds) * 1200 + 64);
  const int perConfig = 10;
  // One configuration per ten outbounds, rounded up: 25 outbounds give c = 0, 1 and 2, the last
  // holding nodes 20..24. Zero or fewer outbounds give an empty array.
  for (int c = 0; c * perConfig < outbounds; ++c) {
    out += Sprintf("  {\n    \"remarks\": \"🇩🇪 Region %d: node group\", /* block comment */\n", c);
    out += "    \"log\": {\"loglevel\": \"warning\",},\n    \"outbounds\": [\n";
    for (int i = 0; i < perConfig && c * perConfig + i < outbounds; ++i) {
      // The global index keeps node tags unique across configurations.
      appendOutbound(out, c * perConfig + i);
    }
    out +=
        "      {\"tag\": \"direct\", \"protocol\": \"freedom\",},\n"
        "      {\"tag\": \"block\", \"protocol\": \"blackhole\",},\n    ],\n";
    out += Sprintf(
        "    \"routing\": {\"domainStrategy\": \"IPIfNonMatch\", \"rules\": [{\"type\": \"field\", "
        "\"balancerTag\": \"b%d\", \"network\": \"tcp,udp\",},],\n"
        "      \"balancers\": [{\"tag\": \"b%d\", \"selector\": [\"node-\"], \"strategy\": "
        "{\"type\": "
        "\"leastPing\",},},],},\n  },\n",
        c, c);
  }
  out += "]\n";
  return out;
}

std::string GenerateSingleConfig(int outbounds) {
  std::string out =
      "// generated configuration\n{\n"
      "  \"remarks\": \"🇩🇪 All nodes\", /* block comment */\n"
      "  \"log\": {\"loglevel\": \"warning\",},\n"
      "  \"dns\": {\"servers\": [\"1.1.1.1\", \"8.8.8.8\",],},\n"
      "  \"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"listen\": \"127.0.0.1\", "
      "\"protocol\": \"socks\", \"settings\": {\"udp\": true,},},],\n"
      "  \"outbounds\": [\n";
  // Reserved after the header is in place; the extra 1024 bytes cover the header and the trailer.
  out.reserve(static_cast<size_t>(outbounds) * 1200 + 1024);
  for (int n = 0; n < outbounds; ++n) appendOutbound(out, n);
  out +=
      "      {\"tag\": \"direct\", \"protocol\": \"freedom\",},\n"
      "      {\"tag\": \"block\", \"protocol\": \"blackhole\",},\n  ],\n"
      "  \"routing\": {\"domainStrategy\": \"IPIfNonMatch\", \"rules\": [\n"
      "    {\"type\": \"field\", \"outboundTag\": \"direct\", \"ip\": [\"geoip:private\"],},\n"
      "    {\"type\": \"field\", \"balancerTag\": \"all\", \"network\": \"tcp,udp\",},],\n"
      "    \"balancers\": [{\"tag\": \"all\", \"selector\": [\"node-\"], \"strategy\": "
      "{\"type\": \"leastPing\",},},],},\n"
      "}\n";
  return out;
}

}  // namespace ost::xrayconv::bench
