// The VLESS, VMess, Trojan, Shadowsocks, SOCKS and HTTP converters.
#include "xrayconv/convert/outbound.h"

namespace ost::xrayconv::convert {
namespace {
ProxyList notYet(std::string_view p) {
  return Errorf("the %s converter is not available in this build", p);
}
}  // namespace

ProxyList convertVLESS(Converter&, const xray::Outbound&, std::string_view) { return notYet("vless"); }
ProxyList convertVMess(Converter&, const xray::Outbound&, std::string_view) { return notYet("vmess"); }
ProxyList convertTrojan(Converter&, const xray::Outbound&, std::string_view) { return notYet("trojan"); }
ProxyList convertShadowsocks(Converter&, const xray::Outbound&, std::string_view) { return notYet("ss"); }
ProxyList convertSOCKS(Converter&, const xray::Outbound&, std::string_view) { return notYet("socks"); }
ProxyList convertHTTP(Converter&, const xray::Outbound&, std::string_view) { return notYet("http"); }

}  // namespace ost::xrayconv::convert
