// Generated mihomo profiles of the size and make-up that subscription
// providers hand out, as input for the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace ost::testing {

struct ProfileShape {
  int proxies = 5000;
  int rules = 30000;
  // Members of the url-test group over all regions (hundreds, as providers
  // ship them); capped at `proxies`.
  int autoTestMembers = 1000;
  uint64_t seed = 1;
};

// The "4 MB" profile: 5,000 proxies, 50 groups, 30,000 rules.
ProfileShape Profile4MB();
// The "17 MB" profile: 20,000 proxies, 50 groups, 150,000 rules.
ProfileShape Profile17MB();

// A whole profile document (general keys, DNS, proxies, 50 proxy groups, rule
// providers, rules ending in MATCH). Proxies are ss (some with an obfs plugin),
// vmess (WebSocket over TLS), vless with REALITY, trojan (some over gRPC) and
// hysteria2, named with flags, Cyrillic and Latin place names and emoji tags;
// a fifth of them are written in flow style, the rest in block style, and the
// groups mix both too. There is one group per region holding all its nodes
// (hundreds each), three groups over nodes of every region, 29 service
// selectors (two of them also listing nodes) and the final one. Every name a
// group or rule refers to exists, so the profile passes the engine's import
// checks. The same shape always gives the same bytes.
std::string GenerateProfile(const ProfileShape& shape);

}  // namespace ost::testing
