/*
 * Checks how Decode fills the xray settings structs from JSON and how each struct's Endpoints()
 * turns either a nested server list or the flat top-level fields into endpoint records. The cases
 * show trimming of padded strings, lower-casing of VMess security, null entries being passed over,
 * ports and booleans accepted in string or number form, and the fallback from per-user fields to
 * flat ones. The Hysteria cases cover every obfs form ParsedObfs accepts, and the last test shows
 * which inputs make Decode fail and with what message.
 */
#include "xrayconv/xray/settings.h"

#include <gtest/gtest.h>

namespace ost::xrayconv::xray {
namespace {

// Decodes into a default-constructed T and returns it even when decoding failed, so a test keeps
// running and reports every mismatch. The streamed message, and so st.error(), is only evaluated
// when the expectation fails.
template <class T>
T decode(const char* text) {
  T out;
  auto st = Decode(Json::parse(text), out);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().Text();
  return out;
}

TEST(Endpoints, VLESS) {
  // Port "443" is a string, the first vnext entry and the middle user are null, and the flat flow
  // and the first id carry padding that must be trimmed.
  auto s = decode<VLESSSettings>(R"({"flow": " xtls-rprx-vision ", "encryption": "none",
      "vnext": [null, {"address": "a.example", "port": "443",
                       "users": [{"id": " u1 ", "flow": ""}, null, {"id": "u2", "flow": "f2", "encryption": "e2"}]},
                {"address": "b.example", "port": 8443}]})");
  // Three endpoints: the null vnext entry is skipped, the second gives two (its null user
  // skipped), and the third, which has no users, gives one.
  auto eps = s.Endpoints();
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].Address, "a.example");
  EXPECT_EQ(eps[0].Port, 443);
  EXPECT_EQ(eps[0].ID, "u1");
  EXPECT_EQ(eps[0].Flow, "xtls-rprx-vision");  // empty flow takes the flat one
  EXPECT_EQ(eps[0].Encryption, "none");
  // A non-empty per-user flow and encryption override the flat values.
  EXPECT_EQ(eps[1].Flow, "f2");
  EXPECT_EQ(eps[1].Encryption, "e2");
  EXPECT_EQ(eps[2].Address, "b.example");  // vnext without users still counts
  EXPECT_EQ(eps[2].ID, "");

  // Without vnext the flat address, port and id form a single endpoint, while a port alone yields
  // none.
  auto flat = decode<VLESSSettings>(R"({"address": "c", "port": 1, "id": "x"})").Endpoints();
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].ID, "x");
  EXPECT_TRUE(decode<VLESSSettings>(R"({"port": 1})").Endpoints().empty());
}

// Unlike VLESS, a VMess vnext entry without users contributes no endpoint.
TEST(Endpoints, VMess) {
  auto s = decode<VMessSettings>(R"({"vnext": [{"address": "a", "port": 1},
      {"address": "b", "port": 2, "users": [{"id": "u", "alterId": 0, "alterid": 4, "security": " AES-128-GCM "}]}]})");
  auto eps = s.Endpoints();
  ASSERT_EQ(eps.size(), 1u);  // a vnext entry without users yields nothing
  EXPECT_EQ(eps[0].Address, "b");
  // Both spellings of the key are present, alterId 0 and alterid 4, and 4 is the value taken.
  EXPECT_EQ(eps[0].AlterID, 4);
  EXPECT_EQ(eps[0].Security, "aes-128-gcm");
  // The flat form yields an endpoint even without an address, with security lower-cased.
  auto flat = decode<VMessSettings>(R"({"id": "i", "alterId": 2, "security": "AUTO"})").Endpoints();
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].AlterID, 2);
  EXPECT_EQ(flat[0].Security, "auto");
}

TEST(Endpoints, TrojanShadowsocksProxy) {
  // An empty servers array falls back to the flat fields.
  auto t = decode<TrojanSettings>(R"({"servers": [], "password": "p"})").Endpoints();
  ASSERT_EQ(t.size(), 1u);  // flat password without address still gives an endpoint
  EXPECT_EQ(t[0].Address, "");
  EXPECT_EQ(t[0].Password, "p");

  // uot is given as the string "true" and the version under the key UoTVersion; both are read.
  auto ss =
      decode<ShadowsocksSettings>(
          R"({"servers": [{"address": "s", "port": 1, "method": "aes-128-gcm", "uot": "true", "UoTVersion": 2}]})")
          .Endpoints();
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_TRUE(ss[0].UoT);
  EXPECT_EQ(ss[0].UoTVer, 2);
  // A numeric 1 for uot is also read as true.
  auto ssFlat =
      decode<ShadowsocksSettings>(R"({"address": "f", "password": "pw", "uot": 1})").Endpoints();
  ASSERT_EQ(ssFlat.size(), 1u);
  EXPECT_TRUE(ssFlat[0].UoT);

  // Two users are listed, but the single endpoint takes only the first user's trimmed name and
  // password; the second uses the alternative keys user and pass.
  auto socks = decode<ProxyServerSettings>(R"({"servers": [{"address": "h", "port": 1080,
      "users": [{"username": " alice ", "password": "pw"}, {"user": "bob", "pass": "x"}],
      "headers": {"X-A": "1"}}]})")
                   .Endpoints();
  ASSERT_EQ(socks.size(), 1u);
  EXPECT_EQ(socks[0].User, "alice");
  EXPECT_EQ(socks[0].Pass, "pw");
  EXPECT_EQ(socks[0].Headers.at("X-A"), "1");
  // The flat form accepts the user and pass spellings and trims the name.
  auto socksFlat =
      decode<ProxyServerSettings>(R"({"address": "h", "user": " u ", "pass": "p"})").Endpoints();
  ASSERT_EQ(socksFlat.size(), 1u);
  EXPECT_EQ(socksFlat[0].User, "u");
  // A null JSON value gives empty credentials.
  EXPECT_EQ(Credentials(nullptr).User, "");
}

TEST(HysteriaObfs, Forms) {
  // String form: obfs names the type and the hyphenated obfs-password, trimmed, is the password.
  auto s = decode<HysteriaSettings>(R"({"obfs": "salamander", "obfs-password": " pw "})");
  auto o = s.ParsedObfs();
  EXPECT_EQ(o.Type, "salamander");
  EXPECT_EQ(o.Password, "pw");

  // Object form: the nested salamander password wins over both the object's own password and the
  // top-level obfsPassword.
  s = decode<HysteriaSettings>(
      R"({"obfs": {"type": "salamander", "password": "outer", "salamander": {"password": "inner"}}, "obfsPassword": "top"})");
  o = s.ParsedObfs();
  EXPECT_EQ(o.Type, "salamander");
  EXPECT_EQ(o.Password, "inner");

  // A numeric type is turned into its decimal text.
  s = decode<HysteriaSettings>(
      R"({"obfs": {"type": 5, "salamander": {"password": "x"}}, "obfsPassword": "top"})");
  o = s.ParsedObfs();
  EXPECT_EQ(o.Type, "5");

  // When salamander is not an object the whole obfs object fails to decode, so the type stays
  // empty and the password falls back to the top-level obfsPassword.
  s = decode<HysteriaSettings>(
      R"({"obfs": {"type": "t", "salamander": "not an object"}, "obfsPassword": "top"})");
  o = s.ParsedObfs();
  EXPECT_EQ(o.Type, "");  // the object does not decode
  EXPECT_EQ(o.Password, "top");

  s = decode<HysteriaSettings>(R"({"obfs": null, "obfsPassword": "top"})");
  EXPECT_EQ(s.ParsedObfs().Type, "");
}

// A non-numeric port string fails with the quoted message, and vnext given as an object instead of
// an array also fails.
TEST(SettingsDecode, Errors) {
  VLESSSettings v;
  auto st = Decode(Json::parse(R"({"vnext": [{"port": "x"}]})"), v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(cannot parse "x" as an integer)");
  st = Decode(Json::parse(R"({"vnext": {"port": 1}})"), v);
  ASSERT_FALSE(st.has_value());
  WireGuardSettings w;
  // The MTU string "1420" is read as an integer, and reserved is kept as the raw JSON array.
  st = Decode(
      Json::parse(R"({"peers": [{"endpoint": "h:1"}], "reserved": [1,2,3], "mtu": "1420"})"), w);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(w.MTU, 1420);
  EXPECT_TRUE(w.Reserved.Value.is_array());
  // Both congestion-control spellings are stored in separate fields, and "on" reads as true.
  TUICSettings t;
  st = Decode(
      Json::parse(
          R"({"congestion_control": "bbr", "congestionController": "cubic", "reduceRtt": "on"})"),
      t);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(t.CongestionControl, "bbr");
  EXPECT_EQ(t.CongestionControlAlt, "cubic");
  EXPECT_TRUE(t.ReduceRTTAlt);
}

}  // namespace
}  // namespace ost::xrayconv::xray
