// The public Xray client examples (../shared/corpus/xray-examples, read in
// place when present): each readable file converts without a crash, and every
// outbound left out is left out for one of the converter's own reasons, never
// for a missing converter or an unexplained failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "xrayconv/convert/convert.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv {
namespace {

namespace fs = std::filesystem;

// The beginnings of the reasons for which an outbound is skipped.
constexpr std::string_view kSkipReasons[] = {
    "the outbound has no settings",
    "parsing settings: ",
    "the outbound has no server address",
    "invalid server port ",
    "the vless outbound has no ",
    "the vmess outbound has no ",
    "the trojan outbound has no ",
    "the shadowsocks outbound has no server",
    "the socks outbound has no server",
    "the http outbound has no server",
    "the wireguard outbound has no ",
    "peer endpoint: ",
    "the tuic outbound has neither a uuid nor a token",
    "hysteria v1 needs both up and down rates",
    "the hysteria2 outbound has no password",
    "mihomo only supports the xtls-rprx-vision flow",
    "unsupported vless encryption ",
    "invalid vless encryption ",
    "unsupported shadowsocks method ",
    "mihomo does not support the ",
    "mihomo has no QUIC transport",
    "the Xray Hysteria transport carries ",
    "unsupported raw header type ",
    "unsupported transport ",
    "unsupported xhttp mode ",
    "unsupported ",  // the other rejected XHTTP enumerations
    "uplink",        // XHTTP options valid only in packet-up mode
    "downloadSettings: ",
    "unsupported protocol ",
    "mihomo's ",  // a shadowsocks, socks or http proxy with a layer mihomo cannot add
    "mihomo cannot send the uTLS fingerprint ",
    "the gRPC ",
    "the 2022-blake3-",
    "the source has no TLS layer",
    "unknown security ",
    "security is REALITY but realitySettings is missing",
    "REALITY ",
    "realitySettings",
    "could not decode ",
    "the finalmask ",
    "dialer-proxy ",
    "the dialer chain ",
    "cannot read the rate ",
    "the rate ",
    "unsupported hysteria2 obfuscation ",
};

bool knownReason(std::string_view m) {
  // "the VLITE protocol has no mihomo equivalent" and the like.
  if (m.starts_with("the ") && m.ends_with(" protocol has no mihomo equivalent")) return true;
  // "the salamander obfuscation has no password".
  if (m.starts_with("the ") && m.ends_with(" obfuscation has no password")) return true;
  for (std::string_view r : kSkipReasons) {
    if (m.starts_with(r)) return true;
  }
  return false;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PublicExamples, SkippedOnlyForKnownReasons) {
  const fs::path dir = fs::path(OST_SOURCE_DIR) / "../shared/corpus/xray-examples";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  size_t files = 0, proxies = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (ext != ".json" && ext != ".jsonc") continue;
    auto configs = xray::ParseConfigs(readFile(entry.path()));
    if (!configs) continue;  // templates with placeholders that are not JSON
    ++files;
    convert::Options opts;
    auto res = convert::Convert(*configs, opts);
    ASSERT_TRUE(res.has_value()) << entry.path();
    proxies += res->Proxies.size();
    for (const auto& d : res->Diagnostics) {
      if (!d.Fatal) continue;
      EXPECT_TRUE(knownReason(d.Message)) << entry.path().filename() << ": " << d.String();
    }
  }
  EXPECT_GT(files, 40u);
  EXPECT_GT(proxies, 10u);
}

}  // namespace
}  // namespace ost::xrayconv
