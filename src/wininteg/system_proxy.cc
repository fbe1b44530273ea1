#include "wininteg/system_proxy.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "base/applog.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "foundation/files.h"

namespace ost::wininteg {
namespace {

using platform::ConnectionProxy;

// Serialises every change of the proxy settings and of the marker, process-wide.
std::mutex systemProxyMu;

// The marker is a few hundred bytes; anything far larger is not ours.
constexpr int64_t kMaxMarkerBytes = 1 << 20;

std::string HostPort(std::string_view host, int port) { return Sprintf("%s:%d", host, port); }

json::OrderedJson EncodeConnection(const ConnectionProxy& p) {
  return json::OrderedJson{{"flags", p.flags},
                           {"server", p.server},
                           {"bypass", p.bypass},
                           {"autoConfigURL", p.autoConfigURL}};
}

std::optional<ConnectionProxy> DecodeConnection(const json::Json& j) {
  if (!j.is_object()) return std::nullopt;
  ConnectionProxy p;
  auto flags = j.find("flags");
  if (flags == j.end() || !flags->is_number_unsigned() || flags->get<uint64_t>() > UINT32_MAX) {
    return std::nullopt;
  }
  p.flags = flags->get<uint32_t>();
  for (auto [key, field] : {std::pair{"server", &p.server}, std::pair{"bypass", &p.bypass},
                            std::pair{"autoConfigURL", &p.autoConfigURL}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return p;
}

// A stored copy must never bring our own proxy back: when it already pointed
// at `hostPort` (a marker lost earlier), only its proxy bit is dropped.
ConnectionProxy WithoutOurProxy(ConnectionProxy p, std::string_view hostPort) {
  if ((p.flags & platform::kProxyTypeProxy) && ServerIsOurs(p.server, hostPort)) {
    p.flags = (p.flags & ~platform::kProxyTypeProxy) | platform::kProxyTypeDirect;
  }
  return p;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string EncodeOwnedProxyState(const ownedProxyState& s) {
  json::OrderedJson j{{"host", s.host}, {"port", s.port}, {"enabledAt", s.enabledAt}};
  if (s.previous) j["previous"] = EncodeConnection(*s.previous);
  if (!s.previousEntries.empty()) {
    json::OrderedJson entries = json::OrderedJson::object();
    for (const auto& [name, p] : s.previousEntries) entries[name] = EncodeConnection(p);
    j["previousEntries"] = std::move(entries);
  }
  return json::Dump(j, 2);
}

Result<ownedProxyState> DecodeOwnedProxyState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  const json::Json& j = *parsed;
  if (!j.is_object()) return Error("system proxy marker: not a JSON object");
  auto host = j.find("host");
  auto port = j.find("port");
  if (host == j.end() || !host->is_string() || port == j.end() || !port->is_number_integer() ||
      port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) {
    return Error("system proxy marker: no valid host and port");
  }
  ownedProxyState s;
  s.host = host->get<std::string>();
  s.port = port->get<int>();
  if (auto at = j.find("enabledAt"); at != j.end() && at->is_number_integer()) {
    s.enabledAt = at->get<int64_t>();
  }
  if (auto prev = j.find("previous"); prev != j.end()) s.previous = DecodeConnection(*prev);
  if (auto entries = j.find("previousEntries"); entries != j.end() && entries->is_object()) {
    for (const auto& [name, value] : entries->items()) {
      if (auto p = DecodeConnection(value)) s.previousEntries.emplace(name, std::move(*p));
    }
  }
  return s;
}

bool ServerIsOurs(std::string_view server, std::string_view hostPort) {
  server = TrimSpace(server);
  if (hostPort.empty() || server.empty()) return false;
  if (server == hostPort) return true;
  if (server.find('=') == std::string_view::npos) return false;
  bool any = false;
  for (std::string_view entry : Split(server, ";")) {
    entry = TrimSpace(entry);
    auto [scheme, value, found] = Cut(entry, "=");
    if (!found) continue;
    scheme = TrimSpace(scheme);
    if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) continue;
    if (TrimSpace(value) != hostPort) return false;
    any = true;
  }
  return any;
}

SystemProxy::SystemProxy(platform::Env& env, platform::InternetSettings& settings,
                         std::string dataDir)
    : env_(env),
      settings_(settings),
      markerPath_(platform::JoinPath(dataDir, kSystemProxyMarkerName)) {}

std::optional<ownedProxyState> SystemProxy::readMarker() {
  auto text = env_.ReadFile(markerPath_, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = DecodeOwnedProxyState(*text);
  if (!marker) {
    logger::Warnf("файл состояния системного прокси не прочитан: %v", marker.error());
    return std::nullopt;
  }
  return std::move(*marker);
}

Status SystemProxy::EnableSystemProxy(std::string_view host, int port, std::string_view bypass) {
  std::lock_guard lock(systemProxyMu);
  const std::string server = HostPort(host, port);
  const std::optional<ownedProxyState> old = readMarker();

  // What the user had must be known before anything is overwritten.
  auto current = settings_.Query("");
  if (!current) return Errorf("не удалось прочитать текущие параметры прокси: %w", current.error());
  std::vector<std::string> entries =
      settings_.PhonebookEntries().value_or(std::vector<std::string>{});

  // A marker is in force while the default connection still points at its
  // host:port; its copy of the user's options is then the one to keep.
  const bool inForce = old && ServerIsOurs(current->server, HostPort(old->host, old->port));
  ownedProxyState marker;
  if (inForce) marker = *old;
  marker.host = std::string(host);
  marker.port = port;
  marker.enabledAt = NowUnix();
  if (!inForce) marker.previous = WithoutOurProxy(*current, server);
  for (const std::string& e : entries) {
    if (marker.previousEntries.contains(e)) continue;
    if (auto p = settings_.Query(e)) marker.previousEntries.emplace(e, WithoutOurProxy(*p, server));
  }
  if (!inForce) {
    // The marker holds the only copy of the user's options: it is written
    // before they are overwritten, or nothing is changed at all.
    if (Status st = files::WriteFileAtomic(env_, markerPath_, EncodeOwnedProxyState(marker),
                                           files::kUserFilePerm);
        !st) {
      return Errorf("не удалось сохранить параметры прокси пользователя: %w", st.error());
    }
  }

  ConnectionProxy ours;
  ours.flags = platform::kProxyTypeDirect | platform::kProxyTypeProxy;
  ours.server = server;
  ours.bypass = std::string(bypass);
  const uint32_t fields =
      platform::kProxyFieldFlags | platform::kProxyFieldServer | platform::kProxyFieldBypass;
  if (Status st = settings_.Apply("", ours, fields); !st) {
    // Nothing changed: a marker written just now would claim a proxy that is not set.
    if (!inForce) (void)env_.RemoveFile(markerPath_);
    return Errorf("не удалось задать прокси для подключения по умолчанию: %v", st.error());
  }
  for (const std::string& e : entries) (void)settings_.Apply(e, ours, fields);
  settings_.NotifyChanged();
  if (inForce) {
    // New host, port or time, and copies of entries that appeared since.
    (void)files::WriteFileAtomic(env_, markerPath_, EncodeOwnedProxyState(marker),
                                 files::kUserFilePerm);
  }
  logger::Infof("системный прокси успешно установлен: %s", server);
  return {};
}

Status SystemProxy::turnOffConnection(const std::string& connection,
                                      const std::optional<ownedProxyState>& marker,
                                      const ConnectionProxy* snapshot) {
  auto current = settings_.Query(connection);
  if (marker) {
    const std::string hostPort = HostPort(marker->host, marker->port);
    // Unreadable: assume ours, since turning our proxy off matters most.
    if (current && !ServerIsOurs(current->server, hostPort)) return {};  // the user's own now
    if (snapshot) {
      return settings_.Apply(connection, WithoutOurProxy(*snapshot, hostPort),
                             platform::kProxyFieldsAll);
    }
  }
  ConnectionProxy off;
  off.flags = current ? (current->flags & ~platform::kProxyTypeProxy) | platform::kProxyTypeDirect
                      : platform::kProxyTypeDirect;
  return settings_.Apply(connection, off, platform::kProxyFieldFlags);
}

Status SystemProxy::turnOffLocked(const std::optional<ownedProxyState>& marker) {
  const ConnectionProxy* previous = marker && marker->previous ? &*marker->previous : nullptr;
  if (Status st = turnOffConnection("", marker, previous); !st) return st;
  for (const std::string& e : settings_.PhonebookEntries().value_or(std::vector<std::string>{})) {
    const ConnectionProxy* snapshot = nullptr;
    if (marker) {
      if (auto it = marker->previousEntries.find(e); it != marker->previousEntries.end()) {
        snapshot = &it->second;
      }
    }
    (void)turnOffConnection(e, marker, snapshot);
  }
  settings_.NotifyChanged();
  return {};
}

Status SystemProxy::DisableSystemProxy() {
  std::lock_guard lock(systemProxyMu);
  // Without a marker nothing of ours is set: whatever proxy is on is the
  // user's own (or another program's) and stays as it is.
  if (!env_.Exists(markerPath_)) {
    logger::Infof("системный прокси не был установлен приложением, параметры не изменены");
    return {};
  }
  if (Status st = turnOffLocked(readMarker()); !st) {
    return Errorf("не удалось отключить параметры прокси: %v", st.error());
  }
  (void)env_.RemoveFile(markerPath_);
  logger::Infof("системный прокси отключён");
  return {};
}

Result<SystemProxyState> SystemProxy::GetSystemProxyState() {
  auto reg = settings_.ReadRegistry();
  if (!reg) return reg.error();
  return SystemProxyState{reg->proxyEnable != 0, reg->proxyServer};
}

Result<bool> SystemProxy::RecoverAfterUncleanExit() {
  std::lock_guard lock(systemProxyMu);
  auto exists = env_.PathExists(markerPath_);
  if (!exists) return exists.error();
  if (!*exists) return false;
  // An unreadable marker tells nothing about who set the proxy: leave it all.
  const std::optional<ownedProxyState> marker = readMarker();
  if (!marker) return false;
  auto current = settings_.Query("");
  if (!current) return current.error();
  if (!ServerIsOurs(current->server, HostPort(marker->host, marker->port))) {
    // The user has changed the setting since; the stored copy is stale.
    if (Status st = env_.RemoveFile(markerPath_); !st) return st.error();
    return false;
  }
  if (Status st = turnOffLocked(marker); !st) {
    return Errorf("не удалось отключить параметры прокси: %v", st.error());
  }
  (void)env_.RemoveFile(markerPath_);
  logger::Infof("системный прокси, оставленный прошлым запуском, отключён");
  return true;
}

}  // namespace ost::wininteg
