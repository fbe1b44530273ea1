// The user's settings that shape the runtime configuration: the TUN, DNS and
// network records with their defaults, and the fixed endpoints the defaults
// name. Each is one setting file of foundation/settings.h; loading never fails
// (a missing, unreadable or wrongly shaped file gives the defaults).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::runtime {

// DNS-over-HTTPS endpoints of the default DNS settings.
inline constexpr std::string_view kDoHDNSPod = "https://doh.pub/dns-query";
inline constexpr std::string_view kDoHAliDNS = "https://dns.alidns.com/dns-query";
inline constexpr std::string_view kDoHDNSSB = "https://doh.dns.sb/dns-query";
inline constexpr std::string_view kDoHCloudflare = "https://cloudflare-dns.com/dns-query";
// The connectivity check the health-checked groups use by default.
inline constexpr std::string_view kDefaultTestURL = "http://www.gstatic.com/generate_204";
inline constexpr std::string_view kDefaultController = "127.0.0.1:9090";
inline constexpr int kDefaultMixedPort = 7890;

// Setting `tun`. Enable is never stored: the caller's TUN flag replaces it.
struct TunConfig {
  bool Enable = false;
  std::string Stack = "gvisor";
  std::string Device = "HARROWIT";
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::vector<std::string> DNSHijack = {"any:53"};
  bool StrictRoute = false;
  int64_t MTU = 1430;
  bool GSO = false;
};

struct FallbackFilterConfig {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR = {"240.0.0.0/4", "0.0.0.0/32"};
  std::vector<std::string> Domain = {"+.google.com", "+.facebook.com", "+.twitter.com"};
};

// Setting `dns`.
struct DNSConfig {
  bool Enable = true;
  std::string Listen = "0.0.0.0:1053";
  bool IPv6 = false;
  bool PreferH3 = false;
  std::string EnhancedMode = "fake-ip";
  bool RespectRules = false;
  std::string FakeIPRange = "198.18.0.1/16";
  std::vector<std::string> FakeIPFilter = {"*.lan",     "*.localdomain", "*.example",
                                           "*.invalid", "*.localhost",   "*.test",
                                           "lan",       "localdomain",   "localhost"};
  bool UseSystemHosts = true;
  bool UseHosts = false;
  std::vector<std::string> DefaultNameserver = {"223.5.5.5", "114.114.114.114"};
  std::vector<std::string> Nameserver = {std::string(kDoHDNSPod), std::string(kDoHAliDNS)};
  std::vector<std::string> Fallback = {std::string(kDoHDNSSB), std::string(kDoHCloudflare)};
  std::vector<std::string> DirectNameserver = {std::string(kDoHAliDNS), std::string(kDoHDNSPod)};
  std::vector<std::string> ProxyServerNameserver = {"223.5.5.5"};
  std::map<std::string, std::string> NameserverPolicy = {{"geosite:cn", std::string(kDoHDNSPod)}};
  FallbackFilterConfig FallbackFilter;
};

// Setting `network`.
struct NetworkConfig {
  int64_t Port = 0;
  int64_t MixedPort = kDefaultMixedPort;
  bool IPv6 = false;
  bool UnifiedDelay = true;
  bool TCPConcurrent = true;
  bool TCPKeepAlive = true;
  int64_t TCPKeepAliveInterval = 30;
  std::string TestURL = std::string(kDefaultTestURL);
  std::string ExternalController = std::string(kDefaultController);
  bool AllowLan = false;
  std::string Hosts;  // YAML text of a mapping; empty: the profile's hosts stay
};

void to_json(json::OrderedJson& j, const TunConfig& v);
void from_json(const json::OrderedJson& j, TunConfig& v);
void to_json(json::OrderedJson& j, const FallbackFilterConfig& v);
void from_json(const json::OrderedJson& j, FallbackFilterConfig& v);
void to_json(json::OrderedJson& j, const DNSConfig& v);
void from_json(const json::OrderedJson& j, DNSConfig& v);
void to_json(json::OrderedJson& j, const NetworkConfig& v);
void from_json(const json::OrderedJson& j, NetworkConfig& v);

inline TunConfig GetDefaultTunConfig() { return {}; }
inline DNSConfig GetDefaultDNSConfig() { return {}; }
inline NetworkConfig GetDefaultNetworkConfig() { return {}; }

// The three settings over their defaults (LoadSetting: takes the settings lock).
TunConfig GetTunConfig(platform::Env& env, const foundation::Layout& layout);
DNSConfig GetDNSConfig(platform::Env& env, const foundation::Layout& layout);
NetworkConfig GetNetworkConfig(platform::Env& env, const foundation::Layout& layout);

// The setting `api_secret` (a JSON string): the API secret when the system's
// random source fails; empty when not set.
std::string GetAPISecretSetting(platform::Env& env, const foundation::Layout& layout);

// A boolean setting (a JSON true or false); `def` when missing or not a bool.
bool GetBoolSetting(platform::Env& env, const foundation::Layout& layout, std::string_view name,
                    bool def);

}  // namespace ost::runtime
