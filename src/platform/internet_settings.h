// The current user's Internet proxy settings: the per-connection options of
// the default connection and of each phone-book (dial-up, VPN) entry, the
// notification that tells running applications to reread them, and the
// registry values Windows keeps in step with the default connection.
//
// On Windows this is WinINet's INTERNET_OPTION_PER_CONNECTION_OPTION, RAS and
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings. Elsewhere
// a JSON file keeps every option with the same contract, so the code that
// decides what to write is exercised here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ost::platform {

// Bits of a connection's flags (Windows' PROXY_TYPE_* values).
inline constexpr uint32_t kProxyTypeDirect = 0x1;
inline constexpr uint32_t kProxyTypeProxy = 0x2;
inline constexpr uint32_t kProxyTypeAutoProxyURL = 0x4;  // a PAC script
inline constexpr uint32_t kProxyTypeAutoDetect = 0x8;    // "automatically detect settings"

// The proxy options of one connection.
struct ConnectionProxy {
  uint32_t flags = kProxyTypeDirect;
  std::string server;         // "host:port" or "http=h:p;https=h:p;…"
  std::string bypass;         // ";"-separated, "<local>" for plain names
  std::string autoConfigURL;  // the PAC script's URL
  bool operator==(const ConnectionProxy&) const = default;
};

// Which options Apply writes (a bit set).
inline constexpr uint32_t kProxyFieldFlags = 0x1;
inline constexpr uint32_t kProxyFieldServer = 0x2;
inline constexpr uint32_t kProxyFieldBypass = 0x4;
inline constexpr uint32_t kProxyFieldAutoConfigURL = 0x8;
inline constexpr uint32_t kProxyFieldsAll = 0xF;

// The registry's copy of the default connection's setting.
struct RegistryProxy {
  uint32_t proxyEnable = 0;  // "ProxyEnable"
  std::string proxyServer;   // "ProxyServer"; empty when the value is missing
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;

  // The options of `connection`: "" is the default connection, anything else a
  // phone-book entry's name. Fails with the system's error.
  virtual Result<ConnectionProxy> Query(const std::string& connection) = 0;
  // Writes the options of `proxy` named by `fields` to `connection`; the others
  // stay as they are. Fails with the system's error and then changes nothing.
  virtual Status Apply(const std::string& connection, const ConnectionProxy& proxy,
                       uint32_t fields) = 0;
  // The names of the user's phone-book entries (default phone book), in the
  // system's order; empty when there are none.
  virtual Result<std::vector<std::string>> PhonebookEntries() = 0;
  // Tells running applications that the settings changed and to refresh them
  // (INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH).
  virtual void NotifyChanged() = 0;
  // "ProxyEnable" (a missing or unreadable value is an error) and "ProxyServer"
  // (missing reads as empty) of the user's Internet Settings key.
  virtual Result<RegistryProxy> ReadRegistry() = 0;
};

// The settings of the user running this process: WinINet on Windows; on POSIX
// the JSON stand-in at "<TempDir>/ostrelune-internet-settings.json".
std::unique_ptr<InternetSettings> SystemInternetSettings();

// The JSON-file stand-in, on every OS. The file holds
//   {"connections": {"": {"flags": 9, "server": "…", "bypass": "…", "autoConfigURL": "…"},
//                    "<entry>": {…}},
//    "phonebook": ["<entry>", …],
//    "registry": {"ProxyEnable": 0, "ProxyServer": "…"},
//    "notifications": <count of NotifyChanged calls>}
// A missing file is a machine with direct connections only; a connection
// missing from "connections" reads as direct. Applying options to the default
// connection updates "registry" as WinINet does. A file that cannot be read or
// parsed makes every call fail.
std::unique_ptr<InternetSettings> NewFileInternetSettings(std::string path);

}  // namespace ost::platform
