#include "xrayconv/bench/subscription_gen.h"

#include "base/format.h"

namespace ost::xrayconv::bench {

std::string GenerateSubscription(int outbounds) {
  std::string out = "// generated subscription\n[\n";
  out.reserve(static_cast<size_t>(outbounds) * 1200 + 64);
  const int perConfig = 10;
  for (int c = 0; c * perConfig < outbounds; ++c) {
    out += Sprintf("  {\n    \"remarks\": \"🇩🇪 Region %d: node group\", /* block comment */\n", c);
    out += "    \"log\": {\"loglevel\": \"warning\",},\n    \"outbounds\": [\n";
    for (int i = 0; i < perConfig && c * perConfig + i < outbounds; ++i) {
      const int n = c * perConfig + i;
      const char* net = n % 3 == 0 ? "tcp" : n % 3 == 1 ? "xhttp" : "ws";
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

}  // namespace ost::xrayconv::bench
