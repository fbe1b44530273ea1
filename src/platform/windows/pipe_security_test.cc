// The front-door pipe carries the descriptor that keeps other users out: a
// protected DACL denying network logons and granting only LocalSystem and the
// user. Read back from the live pipe, as a client sees it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {
namespace {

TEST(PipeSecurityTest, DaclAdmitsOnlySystemAndTheUser) {
  WindowsEnv env;
  const std::string sid = env.CurrentUser().value();
  const std::string user = "dacl" + std::to_string(std::random_device{}());
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();

  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring name = win::Widen(env.EndpointName(user));
  const DWORD rc = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << win::SystemMessage(rc);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string got = win::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  // Windows stores GA (generic all) mapped to the file rights, FA; Wine keeps GA.
  // Either way the same three entries. (Whether the DACL is enforced, Wine
  // does not show: it admits anyone.)
  std::string normalized = got;
  for (size_t at; (at = normalized.find(";GA;")) != std::string::npos;) {
    normalized.replace(at, 4, ";FA;");
  }
  const std::string want = "D:P(D;;FA;;;NU)(A;;FA;;;SY)(A;;FA;;;" + sid + ")";
  EXPECT_EQ(normalized, want) << got;
}

}  // namespace
}  // namespace ost::platform
