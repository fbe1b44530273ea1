// The protocol table of the driver. Each proxy protocol names its converter; the
// protocols mihomo cannot express carry the reason instead.
#include <array>

#include "xrayconv/convert/convert.h"

namespace ost::xrayconv::convert {
namespace {

struct ProtocolEntry {
  std::string_view protocol;    // normalised (trimmed, lower-cased)
  ProtocolConverter converter;  // null: no converter in this build yet
  std::string_view refusal;     // set for protocols mihomo cannot express
};

// Converters not yet linked in leave `converter` null; such outbounds are
// skipped with a notice rather than converted into something approximate.
constexpr std::array<ProtocolEntry, 17> kProtocols = {{
    {"vless", nullptr, ""},
    {"vmess", nullptr, ""},
    {"trojan", nullptr, ""},
    {"ss", nullptr, ""},
    {"shadowsocks", nullptr, ""},
    {"socks", nullptr, ""},
    {"socks5", nullptr, ""},
    {"http", nullptr, ""},
    {"https", nullptr, ""},
    {"wireguard", nullptr, ""},
    {"hy", nullptr, ""},
    {"hysteria", nullptr, ""},
    {"hy2", nullptr, ""},
    {"hysteria2", nullptr, ""},
    {"tuic", nullptr, ""},
    {"vlite", nullptr, "the VLITE protocol has no mihomo equivalent"},
    {"mtproto", nullptr, "the MTProto protocol has no mihomo equivalent"},
}};

constexpr std::array<std::string_view, 5> kNonProxy = {"", "dns", "freedom", "loopback",
                                                       "blackhole"};

}  // namespace

bool IsNonProxyProtocol(std::string_view p) {
  for (std::string_view n : kNonProxy) {
    if (p == n) return true;
  }
  return false;
}

ost::Result<ProtocolConverter> ConverterFor(std::string_view protocol) {
  for (const auto& e : kProtocols) {
    if (e.protocol != protocol) continue;
    if (!e.refusal.empty()) return Error(std::string(e.refusal));
    if (e.converter == nullptr) {
      return Errorf("the %s converter is not available in this build", protocol);
    }
    return e.converter;
  }
  return Errorf("unsupported protocol %q", protocol);
}

}  // namespace ost::xrayconv::convert
