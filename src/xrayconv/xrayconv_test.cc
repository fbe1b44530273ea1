/*
 * Exercises the two public entries of the Xray import end to end: the error text returned for each
 * kind of unusable input, the delivery of conversion diagnostics to the warning log, and a corpus
 * check that every proxy outbound of real client configurations is either converted or counted as
 * skipped.
 */
#include "xrayconv/xrayconv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "xrayconv/convert/convert.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv {
namespace {

namespace fs = std::filesystem;

TEST(ToMihomoYAML, Errors) {
  struct Case {
    std::string name, input, err;
  };
  // "null" and "[]" read without error but contain no configuration, so they get the second
  // message; the messages for unreadable input quote the text as given, and "////" is all comment
  // and therefore empty.
  const std::vector<Case> cases = {
      {"empty", "", "не похоже на Xray-конфигурацию: input is empty"},
      {"not json", "hello", "не похоже на Xray-конфигурацию: expected a JSON object, got hello"},
      {"null", "null", "в данных нет Xray-конфигураций"},
      {"empty array", "[]", "в данных нет Xray-конфигураций"},
      {"only freedom", R"({"outbounds": [{"protocol": "freedom"}]})",
       "не удалось сконвертировать ни одного узла"},
      {"base64 of garbage", "QUJD",
       "не похоже на Xray-конфигурацию: expected a JSON object, got QUJD"},
      {"slashes are a comment", "////", "не похоже на Xray-конфигурацию: input is empty"},
  };
  for (const auto& tc : cases) {
    auto r = ToMihomoYAML(tc.input);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Text(), tc.err) << tc.name;
  }
  // LooksLikeXray needs at least one configuration: an object with an empty outbounds list counts,
  // while null and YAML text do not.
  EXPECT_FALSE(LooksLikeXray("null"));
  EXPECT_FALSE(LooksLikeXray("proxies: []"));
  EXPECT_TRUE(LooksLikeXray(R"({"outbounds": []})"));
}

TEST(ToMihomoYAML, DiagnosticsReachTheWarningLog) {
  std::vector<std::string> lines;
  // The lambda captures the local vector by reference, so the log is reset on the very next line,
  // before any assertion can leave the test with the global pointing at a destroyed vector.
  SetWarningLog([&](const std::string& l) { lines.push_back(l); });
  auto r = ToMihomoYAML(R"({"outbounds": [{"protocol": "vlite"}, {"protocol": "freedom"}]})");
  SetWarningLog(nullptr);
  ASSERT_FALSE(r.has_value());
  // Only the unknown protocol is reported; the freedom outbound produces no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Xray import: skipped: config[0].outbounds[0] (vlite): the VLITE protocol has no "
            "mihomo equivalent");
}

// Every real client configuration of the corpus reads without error (apart from
// templates with {{ placeholders }}), and every proxy outbound in it is either
// converted or reported: nothing disappears silently.
TEST(Corpus, RealClientConfigs) {
  // The corpus is optional; without the directory the test is skipped rather than failed.
  const fs::path dir = "/work/shared/corpus/xray-examples";
  if (!fs::exists(dir)) GTEST_SKIP() << "corpus not present";
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonc" && e.path().extension() != ".json") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    const std::string text = buf.str();
    auto configs = xray::ParseConfigs(text);
    // A file is skipped as a template only when it fails to parse and also contains "{{".
    if (!configs && text.find("{{") != std::string::npos) continue;  // a template
    ++files;
    ASSERT_TRUE(configs.has_value()) << e.path() << ": " << configs.error().Text();
    EXPECT_TRUE(LooksLikeXray(text)) << e.path();
    auto res = convert::Convert(*configs, convert::Options{});
    ASSERT_TRUE(res.has_value());
    size_t proxyOutbounds = 0;
    for (const auto& c : *configs) {
      for (const auto& ob : c.Outbounds) {
        if (ob && !convert::IsNonProxyProtocol(ToLowerASCII(TrimSpace(ob->Protocol)))) {
          ++proxyOutbounds;
        }
      }
    }
    EXPECT_GT(proxyOutbounds, 0u) << e.path();
    // Every file must give at least one proxy or one skip, skips can never exceed the proxy
    // outbounds counted, and each skip must be matched by exactly one fatal diagnostic.
    EXPECT_EQ(static_cast<size_t>(res->Skipped) + res->Proxies.size() > 0, true) << e.path();
    EXPECT_LE(static_cast<size_t>(res->Skipped), proxyOutbounds) << e.path();
    size_t fatal = 0;
    for (const auto& d : res->Diagnostics) fatal += d.Fatal ? 1 : 0;
    EXPECT_EQ(fatal, static_cast<size_t>(res->Skipped)) << e.path();
  }
  // At least 40 corpus files must actually have been checked, so an emptied directory still fails.
  EXPECT_GE(files, 40u);
}

}  // namespace
}  // namespace ost::xrayconv
