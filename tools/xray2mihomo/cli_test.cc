/*
 * Drives Run with in-memory streams through the `run` helper. The tests cover the help flag
 * spellings and a table of failure cases with their exit statuses and messages. They also check
 * that -q hides the diagnostics, and that every sample configuration under the source tree
 * converts into a document that passes the profile checks.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "profiles/validate.h"

namespace ost::tools::xray2mihomo {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Input is given as a string, and `{}` stands for no arguments, so standard input is then read.
Outcome run(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(Xray2Mihomo, Help) {
  // The help text must contain the usage line and the -balancer-type flag in all three spellings.
  for (const char* flag : {"-help", "--help", "-h"}) {
    auto r = run({flag}, "");
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_NE(r.out.find("Usage: xray2mihomo"), std::string::npos);
    EXPECT_NE(r.out.find("-balancer-type"), std::string::npos);
  }
}

TEST(Xray2Mihomo, ExitStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string errHas;
  };
  // Each case pairs an exit status with a fragment of standard error; the loop also requires
  // standard output to stay empty on every failure.
  const std::vector<Case> cases = {
      {"not json", {}, "hello", 2, "expected a JSON object, got hello"},
      {"truncated json", {}, R"({"outbounds": [)", 2, "not Xray configuration"},
      {"empty input", {}, "  \n", 2, "input is empty"},
      {"null holds nothing", {}, "null", 2, "no Xray configuration"},
      {"missing file", {"/nonexistent/x.json"}, "", 2, "cannot read /nonexistent/x.json"},
      {"unknown flag", {"-bogus"}, "{}", 2, "unknown flag -bogus"},
      {"flag without value", {"-name-prefix"}, "{}", 2, "needs a value"},
      {"bad boolean", {"-udp=maybe"}, "{}", 2, "invalid boolean"},
      {"only freedom",
       {},
       R"({"outbounds":[{"protocol":"freedom"}]})",
       1,
       "no proxy could be converted"},
      {"skipped outbound reported",
       {},
       R"({"outbounds":[{"protocol":"vlite","tag":"a"}]})",
       1,
       "skipped: config[0].outbounds[0] (vlite): the VLITE protocol has no mihomo equivalent"},
      {"strict stops",
       {"--strict"},
       R"({"outbounds":[{"protocol":"carrier-pigeon"}]})",
       1,
       "xray2mihomo: config[0].outbounds[0] (carrier-pigeon): unsupported protocol "
       "\"carrier-pigeon\""},
  };
  for (const auto& tc : cases) {
    auto r = run(tc.args, tc.input);
    EXPECT_EQ(r.code, tc.code) << tc.name << "\n" << r.err;
    EXPECT_NE(r.err.find(tc.errHas), std::string::npos) << tc.name << "\n" << r.err;
    // No failure path writes any part of a document.
    EXPECT_TRUE(r.out.empty()) << tc.name;
  }
}

TEST(Xray2Mihomo, QuietHidesDiagnostics) {
  // "-" selects standard input explicitly. Quiet hides only the per-outbound lines, not the final
  // status of 1.
  auto r = run({"-q", "-"}, R"({"outbounds":[{"protocol":"vlite"}]})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("skipped:"), std::string::npos) << r.err;
}

// Every outbound of the sample configurations converts, and the document they
// give passes the engine's own profile checks (names and references), so an
// imported subscription of this shape is accepted whole.
TEST(Xray2Mihomo, Examples) {
  // OST_SOURCE_DIR comes from the build, so the test finds the examples wherever it runs.
  const std::filesystem::path dir =
      std::filesystem::path(OST_SOURCE_DIR) / "tools/xray2mihomo/examples";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
    // Each example is read by path, so the empty string given as standard input is never used.
    auto r = run({e.path().string()}, "");
    ASSERT_EQ(r.code, 0) << e.path() << "\n" << r.err;
    // A successful exit still allows skipped outbounds, so this checks that every outbound of the
    // example converted.
    EXPECT_EQ(r.err.find("skipped:"), std::string::npos) << e.path() << "\n" << r.err;
    auto strict = profiles::StrictVerifyClashConfig(r.out);
    EXPECT_TRUE(strict.has_value()) << e.path() << ": " << strict.error().Text();
    auto refs = profiles::ValidateClashReferencesBytes(r.out);
    EXPECT_TRUE(refs.has_value()) << e.path() << ": " << refs.error().Text();
  }
  // Fewer than four examples fails the test, so an emptied directory cannot pass without checking
  // anything.
  EXPECT_GE(n, 4u);
}

}  // namespace
}  // namespace ost::tools::xray2mihomo
