// Test helper: a stand-in protocol table for driver tests. vless, vmess and
// trojan outbounds become minimal proxies (name, type, server, port, udp) built
// from the VLESS-shaped server list; every other protocol goes to the real table.
#pragma once

#include <string_view>

#include "xrayconv/convert/convert.h"

namespace ost::xrayconv::testutil {

ost::Result<convert::ProtocolConverter> FakeConverterFor(std::string_view protocol);

}  // namespace ost::xrayconv::testutil
