// The Windows system proxy: turning the current user's proxy on (pointing at
// the core's local port) and off for the default connection and every
// phone-book entry, reading the setting back, and the marker file that records
// that this system set it.
//
// The user's own settings are never lost: the first enable stores the options
// it is about to overwrite (flags with "automatically detect settings" and the
// PAC script, server, bypass list, auto-config URL; default connection and each
// phone-book entry) in the marker, and disabling writes them back while the
// proxy is still ours. "Ours" is an exact compare of the server with the
// marker's host:port, never a substring.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "platform/internet_settings.h"

namespace ost::wininteg {

struct SystemProxyState {
  bool Enabled = false;
  std::string Server;  // as Windows stores it; may be empty
};

// The marker's name in the data directory.
inline constexpr std::string_view kSystemProxyMarkerName = "system_proxy_state.json";

// The bypass list the controller enables the proxy with.
inline constexpr std::string_view kDefaultProxyBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// The marker "system_proxy_state.json": present exactly while the proxy set by
// this system is believed to be on. `previous` and `previousEntries` hold the
// user's options from before the first enable; markers written without them
// still read.
struct ownedProxyState {
  std::string host;
  int port = 0;
  int64_t enabledAt = 0;
  std::optional<platform::ConnectionProxy> previous;
  std::map<std::string, platform::ConnectionProxy> previousEntries;
};

// The marker as JSON text (two-space indentation) and back. Parsing refuses
// anything that is not an object with a string "host" and an integer "port";
// a malformed snapshot is dropped, the rest kept.
std::string EncodeOwnedProxyState(const ownedProxyState& s);
Result<ownedProxyState> DecodeOwnedProxyState(std::string_view text);

// True iff `server` names exactly `hostPort`: the whole string, or every
// "http=" / "https=" entry of a per-scheme list (at least one present).
bool ServerIsOurs(std::string_view server, std::string_view hostPort);

class SystemProxy {
 public:
  // `dataDir` is where the marker lives.
  SystemProxy(platform::Env& env, platform::InternetSettings& settings, std::string dataDir);

  // Points the default connection and every phone-book entry at host:port with
  // `bypass`, notifies applications and writes the marker. When no marker of
  // ours is in force, the user's current options are stored in it first; they
  // are read before anything changes, and when they cannot be read or stored
  // nothing changes and an error is returned. Only the default connection's
  // write fails the call ("не удалось задать прокси для подключения по
  // умолчанию: %v"); entries are best effort. Serialised with Disable.
  Status EnableSystemProxy(std::string_view host, int port, std::string_view bypass);

  // Turns our proxy off. Each connection whose server is still ours gets the
  // user's stored options back; without a stored copy (a marker of an older
  // version) only the proxy bit is cleared (auto-detect and PAC stay). A
  // connection the user has since pointed elsewhere is left alone. A marker
  // that cannot be read clears the proxy bit on every connection. Without a
  // marker nothing of ours is set and nothing is touched. The marker is removed
  // afterwards. Fails only when the default connection cannot be written ("не
  // удалось отключить параметры прокси: %v"); the marker then stays.
  Status DisableSystemProxy();

  // "ProxyEnable" and "ProxyServer" from the registry. Takes no lock.
  Result<SystemProxyState> GetSystemProxyState();

  // Start-up recovery after a crash (the core cannot run yet): when the marker
  // exists and the default connection still points at its host:port, restores
  // as DisableSystemProxy does; a marker whose proxy is no longer in force is
  // removed without touching the settings. Returns true iff settings changed.
  Result<bool> RecoverAfterUncleanExit();

  const std::string& MarkerPath() const { return markerPath_; }

 private:
  // The marker, nullopt when absent or unreadable.
  std::optional<ownedProxyState> readMarker();
  // Restores or clears every connection (see DisableSystemProxy). Caller holds the lock.
  Status turnOffLocked(const std::optional<ownedProxyState>& marker);
  Status turnOffConnection(const std::string& connection,
                           const std::optional<ownedProxyState>& marker,
                           const platform::ConnectionProxy* snapshot);

  platform::Env& env_;
  platform::InternetSettings& settings_;
  std::string markerPath_;
};

}  // namespace ost::wininteg
