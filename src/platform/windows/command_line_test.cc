// The command line of a child process must come back as the same arguments
// when the child's runtime splits it (CommandLineToArgvW rules).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {
namespace {

// Each argument list is joined by BuildCommandLine and split back by CommandLineToArgvW; the
// program and every argument must survive. The cases cover blanks, empty arguments, embedded
// quotes, backslash runs before quotes and at the end, and non-ASCII text.
TEST(CommandLineTest, ArgumentsSurviveQuoting) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"plain", {"-d", "C:\\data"}},
      {"blanks", {"a b", "\tx", "trailing "}},
      {"empty", {"", "x", ""}},
      {"quotes", {"say \"hi\"", "\"", "a\"b"}},
      {"backslashes", {"C:\\dir with space\\", "a\\\\b", "\\\"", "end\\\\"}},
      {"unicode", {"профиль", "日本 語"}},
  };
  const std::string program = "C:\\Program Files\\Ostrelune\\mihomo.exe";
  for (const auto& tc : cases) {
    const std::wstring line = BuildCommandLine(program, tc.args);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr) << tc.name;
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(win::Narrow(argv[i]));
    ::LocalFree(argv);
    ASSERT_EQ(got.size(), tc.args.size() + 1) << tc.name;
    EXPECT_EQ(got[0], program) << tc.name;
    for (size_t i = 0; i < tc.args.size(); ++i) EXPECT_EQ(got[i + 1], tc.args[i]) << tc.name;
  }
}

// The literal is split after \xff so that the b is not read as part of the hex escape; the invalid
// byte must become U+FFFD, three bytes in UTF-8.
TEST(Utf16Test, RoundTripsAndReplacesInvalidBytes) {
  EXPECT_EQ(win::Narrow(win::Widen("Ostrelune — профиль 🚀")), "Ostrelune — профиль 🚀");
  EXPECT_EQ(win::Widen(""), L"");
  EXPECT_EQ(win::Narrow(win::Widen("a\xff"
                                   "b")),
            "a\xef\xbf\xbd"
            "b")
      << "U+FFFD";
}

}  // namespace
}  // namespace ost::platform
