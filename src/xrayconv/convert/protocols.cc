// The protocol table of the driver. Each proxy protocol names its converter; the
// protocols mihomo cannot express carry the reason instead.
#include <array>

#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {

struct ProtocolEntry {
  std::string_view protocol;    // normalised (trimmed, lower-cased)
  ProtocolConverter converter;  // null for the refused protocols
  std::string_view refusal;     // why, for the refused protocols
};

constexpr std::array<ProtocolEntry, 17> kProtocols = {{
    {"vless", convertVLESS, ""},
    {"vmess", convertVMess, ""},
    {"trojan", convertTrojan, ""},
    {"ss", convertShadowsocks, ""},
    {"shadowsocks", convertShadowsocks, ""},
    {"socks", convertSOCKS, ""},
    {"socks5", convertSOCKS, ""},
    {"http", convertHTTP, ""},
    {"https", convertHTTP, ""},
    {"wireguard", convertWireGuard, ""},
    {"hy", convertHysteria, ""},
    {"hysteria", convertHysteria, ""},
    {"hy2", convertHysteria2, ""},
    {"hysteria2", convertHysteria2, ""},
    {"tuic", convertTUIC, ""},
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
    if (e.converter == nullptr) return Error(std::string(e.refusal));
    return e.converter;
  }
  return Errorf("unsupported protocol %q", protocol);
}

}  // namespace ost::xrayconv::convert
