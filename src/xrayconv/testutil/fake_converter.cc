#include "xrayconv/testutil/fake_converter.h"

#include "xrayconv/xray/settings.h"

namespace ost::xrayconv::testutil {
namespace {

ost::Result<std::vector<yamlx::Map>> fake(convert::Converter& c, const xray::Outbound& ob,
                                          std::string_view preferred) {
  if (ob.Settings.Empty()) return Error("the outbound has no settings");
  xray::VLESSSettings s;
  if (auto st = xray::Decode(ob.Settings.Value, s); !st) {
    return Errorf("parsing settings: %w", st.error());
  }
  const auto eps = s.Endpoints();
  // The protocol is trimmed and lowercased, and it is used both in error texts and as the proxy's
  // type.
  const std::string protocol = xray::Lower(xray::TrimSpace(ob.Protocol));
  if (eps.empty()) return Errorf("the %s outbound has no server", protocol);
  std::vector<yamlx::Map> out;
  for (const auto& e : eps) {
    const std::string name = c.name(preferred, ob.Tag, protocol, e.Address, e.Port);
    const std::string server(xray::TrimSpace(e.Address));
    if (server.empty()) return Error("the outbound has no server address");
    // Valid ports are 1 to 65535, so a port of 0 or 70000 makes the whole outbound fail.
    if (e.Port < 1 || e.Port > 65535) return Errorf("invalid server port %d", e.Port);
    yamlx::Map m;
    m.Set("name", name);
    m.Set("type", protocol);
    m.Set("server", server);
    m.Set("port", e.Port);
    // The keys each type needs, so that the documents stay ones mihomo loads:
    // Trojan takes the id as its password, VMess a cipher and alterId.
    if (protocol == "trojan") {
      m.SetStr("password", e.ID);
    } else {
      m.SetStr("uuid", e.ID);
    }
    if (protocol == "vmess") {
      m.Set("alterId", 0);
      m.Set("cipher", "auto");
    }
    // Flow is not converted here. It only raises a warning, which then shows up in the golden
    // .diag files.
    if (!e.Flow.empty()) c.warn("flow %q was kept as it is", e.Flow);
    m.SetBoolTrue("udp", c.opts().UDP);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

ost::Result<convert::ProtocolConverter> FakeConverterFor(std::string_view protocol) {
  if (protocol == "vless" || protocol == "vmess" || protocol == "trojan") {
    return convert::ProtocolConverter{&fake};
  }
  return convert::ConverterFor(protocol);
}

}  // namespace ost::xrayconv::testutil
