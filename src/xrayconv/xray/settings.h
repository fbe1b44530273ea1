// The protocol-specific `settings` records of Xray outbounds and their expansion
// into the list of servers (endpoints) to convert. Xray accepts a server list
// (`vnext` / `servers`) and a flat single-server form; Endpoints merges the two,
// the list winning when it yields anything.
#pragma once

#include <string>
#include <vector>

#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray {

struct VLESSUser {
  String ID, Flow, Encryption;
  Int Level = 0;
  String Email;
};
struct VLESSVnext {
  String Address;
  Int Port = 0;
  List<VLESSUser> Users;
};
struct VLESSEndpoint {
  std::string Address;
  int64_t Port = 0;
  std::string ID, Flow, Encryption, Email;
};
struct VLESSSettings {
  List<VLESSVnext> Vnext;
  String Address;
  Int Port = 0;
  String ID, Flow, Encryption, Seed;
  Int Level = 0;

  std::vector<VLESSEndpoint> Endpoints() const;
};

struct VMessUser {
  String ID;
  Int AlterID = 0;
  Int AlterIDAlt = 0;
  String Security;
  Int Level = 0;
  String Email, Experiments;
};
struct VMessVnext {
  String Address;
  Int Port = 0;
  List<VMessUser> Users;
};
struct VMessEndpoint {
  std::string Address;
  int64_t Port = 0;
  std::string ID;
  int64_t AlterID = 0;
  std::string Security;  // lower case
  std::string Email, Experiments;
};
struct VMessSettings {
  List<VMessVnext> Vnext;
  String Address;
  Int Port = 0;
  String ID, Security;
  Int AlterID = 0;

  std::vector<VMessEndpoint> Endpoints() const;
};

struct TrojanServer {
  String Address;
  Int Port = 0;
  String Password, Flow, Email;
};
struct TrojanSettings {
  List<TrojanServer> Servers;
  String Address;
  Int Port = 0;
  String Password, Flow;

  std::vector<TrojanServer> Endpoints() const;
};

struct ShadowsocksServer {
  String Address;
  Int Port = 0;
  String Method, Password, Email;
  Bool UoT = false;
  Int UoTVer = 0;
  Int Level = 0;
};
struct ShadowsocksSettings {
  List<ShadowsocksServer> Servers;
  String Address;
  Int Port = 0;
  String Method, Password;
  Bool UoT = false;
  Int UoTVer = 0;

  std::vector<ShadowsocksServer> Endpoints() const;
};

struct ProxyAccount {
  String User, Pass, Username, Password;
};
struct UserPass {
  std::string User, Pass;
};
// User: trimmed user, else trimmed username; password: trimmed pass, else
// trimmed password. Both empty for a missing account.
UserPass Credentials(const ProxyAccount* a);

struct ProxyServer {
  String Address;
  Int Port = 0;
  List<ProxyAccount> Users;
  StringMap Headers;
};
struct ProxyEndpoint {
  std::string Address;
  int64_t Port = 0;
  std::string User, Pass;
  StringMap Headers;
};
struct ProxyServerSettings {
  List<ProxyServer> Servers;
  String Address;
  Int Port = 0;
  String User, Pass;

  std::vector<ProxyEndpoint> Endpoints() const;
};

struct WireGuardPeer {
  String PublicKey, PreSharedKey, Endpoint;
  Int KeepAlive = 0;
  StringList AllowedIPs;
};
struct WireGuardSettings {
  String SecretKey;
  StringList Address;
  List<WireGuardPeer> Peers;
  Int MTU = 0;
  RawJSON Reserved;
  Int Workers = 0;
  String DomainStrategy;
  Bool NoKernelTun = false;
  Bool KernelMode = false;
};

struct HysteriaServer {
  String Address, Server;
  Int Port = 0;
  String Ports, Password, Auth, AuthStr, Up, Down;
  Int UpMbps = 0, DownMbps = 0;
  String Email;
};
struct HysteriaBandwidth {
  String Up, Down;
};
struct HysteriaTLS {
  String SNI, ServerName;
  Bool Insecure = false;
  StringList ALPN;
  String CA, Pin;
};
struct HysteriaSalamander {
  String Password;
};
struct HysteriaObfs {
  String Type, Password;
  Opt<HysteriaSalamander> Salamander;
};
struct ObfsInfo {
  std::string Type, Password;
};
struct HysteriaSettings {
  List<HysteriaServer> Servers;
  String Address, Server;
  Int Port = 0;
  String Ports, Password, Auth, AuthStr, AuthStrAlt;
  RawJSON Obfs;
  String ObfsPassword, ObfsParam, Up, Down;
  Int UpMbps = 0, DownMbps = 0;
  Opt<HysteriaBandwidth> Bandwidth;
  String HopInterval;
  Int HopIntervalAlt = 0;
  Int CWND = 0, UDPMTU = 0, Version = 0;
  Opt<HysteriaTLS> TLS;
  String SNI;
  Bool Insecure = false;
  StringList ALPN;

  // The obfuscation type and password from obfs, obfsPassword and obfs-password.
  ObfsInfo ParsedObfs() const;
};

struct TUICServer {
  String Address, Server;
  Int Port = 0;
  String UUID, Password, Token;
};
struct TUICSettings {
  List<TUICServer> Servers;
  String Address, Server;
  Int Port = 0;
  String UUID, Password, Token;
  StringList ALPN;
  String SNI;
  Bool Insecure = false;
  String CongestionControl, CongestionControlAlt, UDPRelayMode, UDPRelayModeAlt;
  Bool ReduceRTT = false, ReduceRTTAlt = false;
  Int HeartbeatInterval = 0;
  Bool DisableSNI = false;
};

// Decodes an outbound's `settings` into a protocol record. The error is the
// decoding error (a malformed lenient value or a JSON type mismatch).
Status Decode(const Json& j, VLESSSettings& out);
Status Decode(const Json& j, VMessSettings& out);
Status Decode(const Json& j, TrojanSettings& out);
Status Decode(const Json& j, ShadowsocksSettings& out);
Status Decode(const Json& j, ProxyServerSettings& out);
Status Decode(const Json& j, WireGuardSettings& out);
Status Decode(const Json& j, HysteriaSettings& out);
Status Decode(const Json& j, TUICSettings& out);

}  // namespace ost::xrayconv::xray
