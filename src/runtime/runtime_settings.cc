/*
 * Converts the TUN, DNS and network setting records to and from ordered JSON objects, and loads
 * each setting from the store with its default record. Each to_json replaces `j` with a new object
 * holding one camelCase key per stored field. Each from_json treats null as "leave the record
 * alone" and checks for an object otherwise. It then reads key by key with ReadField into the
 * record it was handed, so whatever that record already holds is the starting point. The getters
 * pass foundation::LoadSetting the setting's name and a default-constructed record.
 */
#include "runtime/runtime_settings.h"

#include "foundation/settings.h"

namespace ost::runtime {

using foundation::ReadField;
using foundation::RequireObject;

// Writes eight keys. TunConfig::Enable has no key, and from_json below never sets it, so a stored
// file cannot switch TUN on.
void to_json(json::OrderedJson& j, const TunConfig& v) {
  // Assigning a fresh object drops anything `j` held before, so the result has exactly these keys,
  // in this order.
  j = json::OrderedJson::object();
  j["stack"] = v.Stack;
  j["device"] = v.Device;
  j["autoRoute"] = v.AutoRoute;
  // The key is "autoDetect", not the field's full name; from_json reads the same key, and renaming
  // one side alone breaks the round trip.
  j["autoDetect"] = v.AutoDetectInterface;
  j["dnsHijack"] = v.DNSHijack;
  j["strictRoute"] = v.StrictRoute;
  j["mtu"] = v.MTU;
  j["gso"] = v.GSO;
}

void from_json(const json::OrderedJson& j, TunConfig& v) {
  // A stored null changes nothing: `v` keeps every value it came in with.
  if (j.is_null()) return;
  // Any other non-object value is handed to RequireObject before a single field is read.
  RequireObject(j);
  ReadField(j, "stack", v.Stack);
  ReadField(j, "device", v.Device);
  ReadField(j, "autoRoute", v.AutoRoute);
  ReadField(j, "autoDetect", v.AutoDetectInterface);
  ReadField(j, "dnsHijack", v.DNSHijack);
  ReadField(j, "strictRoute", v.StrictRoute);
  ReadField(j, "mtu", v.MTU);
  ReadField(j, "gso", v.GSO);
}

// The nested filter of the DNS record; it is written and read through the DNS record's
// "fallbackFilter" key.
void to_json(json::OrderedJson& j, const FallbackFilterConfig& v) {
  j = json::OrderedJson::object();
  j["geoip"] = v.GeoIP;
  j["geoipCode"] = v.GeoIPCode;
  j["ipcidr"] = v.IPCIDR;
  j["domain"] = v.Domain;
}

// The same null and object rules as the other records apply one level down, inside
// "fallbackFilter".
void from_json(const json::OrderedJson& j, FallbackFilterConfig& v) {
  if (j.is_null()) return;
  RequireObject(j);
  ReadField(j, "geoip", v.GeoIP);
  ReadField(j, "geoipCode", v.GeoIPCode);
  ReadField(j, "ipcidr", v.IPCIDR);
  ReadField(j, "domain", v.Domain);
}

// Writes all 17 DNSConfig fields; the key names differ from the field names in case only.
void to_json(json::OrderedJson& j, const DNSConfig& v) {
  j = json::OrderedJson::object();
  j["enable"] = v.Enable;
  j["listen"] = v.Listen;
  j["ipv6"] = v.IPv6;
  j["preferH3"] = v.PreferH3;
  j["enhancedMode"] = v.EnhancedMode;
  j["respectRules"] = v.RespectRules;
  j["fakeIpRange"] = v.FakeIPRange;
  j["fakeIpFilter"] = v.FakeIPFilter;
  j["useSystemHosts"] = v.UseSystemHosts;
  j["useHosts"] = v.UseHosts;
  j["defaultNameserver"] = v.DefaultNameserver;
  j["nameserver"] = v.Nameserver;
  j["fallback"] = v.Fallback;
  j["directNameserver"] = v.DirectNameserver;
  j["proxyServerNameserver"] = v.ProxyServerNameserver;
  // A std::map becomes a JSON object whose keys come out in the map's sorted order, e.g.
  // {"geosite:cn": ...}.
  j["nameserverPolicy"] = v.NameserverPolicy;
  // Serialised by the FallbackFilterConfig to_json above, as a nested object.
  j["fallbackFilter"] = v.FallbackFilter;
}

// Reads the same 17 keys that to_json writes; "fallbackFilter" goes on to the FallbackFilterConfig
// from_json.
void from_json(const json::OrderedJson& j, DNSConfig& v) {
  if (j.is_null()) return;
  RequireObject(j);
  ReadField(j, "enable", v.Enable);
  ReadField(j, "listen", v.Listen);
  ReadField(j, "ipv6", v.IPv6);
  ReadField(j, "preferH3", v.PreferH3);
  ReadField(j, "enhancedMode", v.EnhancedMode);
  ReadField(j, "respectRules", v.RespectRules);
  ReadField(j, "fakeIpRange", v.FakeIPRange);
  ReadField(j, "fakeIpFilter", v.FakeIPFilter);
  ReadField(j, "useSystemHosts", v.UseSystemHosts);
  ReadField(j, "useHosts", v.UseHosts);
  ReadField(j, "defaultNameserver", v.DefaultNameserver);
  ReadField(j, "nameserver", v.Nameserver);
  ReadField(j, "fallback", v.Fallback);
  ReadField(j, "directNameserver", v.DirectNameserver);
  ReadField(j, "proxyServerNameserver", v.ProxyServerNameserver);
  ReadField(j, "nameserverPolicy", v.NameserverPolicy);
  ReadField(j, "fallbackFilter", v.FallbackFilter);
}

// Writes all 11 NetworkConfig fields.
void to_json(json::OrderedJson& j, const NetworkConfig& v) {
  j = json::OrderedJson::object();
  j["port"] = v.Port;
  j["mixedPort"] = v.MixedPort;
  j["ipv6"] = v.IPv6;
  j["unifiedDelay"] = v.UnifiedDelay;
  j["tcpConcurrent"] = v.TCPConcurrent;
  j["tcpKeepAlive"] = v.TCPKeepAlive;
  j["tcpKeepAliveInterval"] = v.TCPKeepAliveInterval;
  j["testUrl"] = v.TestURL;
  j["externalController"] = v.ExternalController;
  j["allowLan"] = v.AllowLan;
  // Hosts is YAML text kept as a single JSON string; it is not parsed here.
  j["hosts"] = v.Hosts;
}

// Reads back the 11 keys that to_json writes.
void from_json(const json::OrderedJson& j, NetworkConfig& v) {
  if (j.is_null()) return;
  RequireObject(j);
  ReadField(j, "port", v.Port);
  ReadField(j, "mixedPort", v.MixedPort);
  ReadField(j, "ipv6", v.IPv6);
  ReadField(j, "unifiedDelay", v.UnifiedDelay);
  ReadField(j, "tcpConcurrent", v.TCPConcurrent);
  ReadField(j, "tcpKeepAlive", v.TCPKeepAlive);
  ReadField(j, "tcpKeepAliveInterval", v.TCPKeepAliveInterval);
  ReadField(j, "testUrl", v.TestURL);
  ReadField(j, "externalController", v.ExternalController);
  ReadField(j, "allowLan", v.AllowLan);
  ReadField(j, "hosts", v.Hosts);
}

// The "tun" setting over GetDefaultTunConfig(); Enable comes back at its default, false, because
// no key is read into it.
TunConfig GetTunConfig(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "tun", GetDefaultTunConfig());
}

DNSConfig GetDNSConfig(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "dns", GetDefaultDNSConfig());
}

NetworkConfig GetNetworkConfig(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "network", GetDefaultNetworkConfig());
}

// An empty std::string is the default, and callers read that as "not set".
std::string GetAPISecretSetting(platform::Env& env, const foundation::Layout& layout) {
  return foundation::LoadSetting(env, layout, "api_secret", std::string());
}

// The caller picks both the setting name and the default, e.g. GetBoolSetting(env, layout, name,
// true).
bool GetBoolSetting(platform::Env& env, const foundation::Layout& layout, std::string_view name,
                    bool def) {
  return foundation::LoadSetting(env, layout, name, def);
}

}  // namespace ost::runtime
