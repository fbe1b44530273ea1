// The Service Control Manager for real: a throw-away service is created,
// queried, reconfigured, given a registry value and access rules, and deleted.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/device_facts.h"
#include "platform/service_control.h"
#include "platform/windows/win_util.h"

namespace ost::platform {

// gtest uses this overload to print ServiceConfig values when EXPECT_EQ fails. It sits in
// ost::platform so argument-dependent lookup finds it.
void PrintTo(const ServiceConfig& c, std::ostream* os) {
  *os << "{" << c.binaryPathName << " | " << c.displayName << " | " << c.description << " | "
      << c.startType << " | " << c.errorControl << "}";
}

namespace {

// Reads straight from the registry, bypassing the manager. The buffer holds 256 wide chars; a
// missing value, a non-string value or a longer value returns "<unreadable>", which no expected
// value equals.
std::string ReadServiceValue(const std::string& name, const wchar_t* value) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + win::Widen(name);
  wchar_t buf[256] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return "<unreadable>";
  }
  return win::Narrow(buf);
}

TEST(ServiceManagerTest, CreateQueryChangeDelete) {
  if (!ProcessElevated()) GTEST_SKIP() << "creating a service needs administrator rights";
  // Wine 8 loses track of a new service once the manager connection that
  // created it is closed (every other OpenService then fails with 1060),
  // unless some other connection stays open; Windows does not.
  SC_HANDLE keep = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  auto scm = SystemServiceManager();
  // Process id plus the tick count modulo one million makes the name unlikely to clash with a
  // service left from an earlier run.
  const std::string name = "OstTestSvc" + std::to_string(::GetCurrentProcessId()) + "_" +
                           std::to_string(::GetTickCount64() % 1000000);
  ServiceConfig cfg;
  // A quoted path containing spaces checks that QueryConfig returns the binary path unchanged.
  cfg.binaryPathName = R"("C:\Program Files\Ost Test\svc.exe")";
  cfg.displayName = "Ost Test Service " + name;
  // Non-ASCII text checks the UTF-8 to UTF-16 round trip through Widen and Narrow.
  cfg.description = "Проверочная служба";
  auto created = scm->Create(name, cfg);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  if (RunningUnderWine()) {
    // Wine 8 adds a second service of the same name instead of failing.
    std::cout << "not checked under Wine: creating a service whose name is taken\n";
  } else {
    auto again = scm->Create(name, cfg);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(kErrServiceExists)) << again.error().Text();
  }

  auto state = scm->QueryState(name);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  // A service that was just created and never started reports the stopped state.
  EXPECT_EQ(*state, ServiceState::kStopped);
  auto got = scm->QueryConfig(name);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Compares all five fields at once; PrintTo above makes a mismatch readable.
  EXPECT_EQ(*got, cfg);

  ServiceConfig changed = cfg;
  changed.binaryPathName = R"(C:\Ost\svc2.exe)";
  changed.displayName = "Ost Test Service 2 " + name;
  changed.startType = kServiceDemandStart;
  ASSERT_TRUE(scm->ChangeConfig(name, changed).has_value());
  ASSERT_TRUE(scm->SetDescription(name, "другое").has_value());
  changed.description = "другое";
  got = scm->QueryConfig(name);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, changed);

  ASSERT_TRUE(scm->SetRegistryValue(name, "AllowedSids", "S-1-5-21-1-2-3-1001").has_value());
  EXPECT_EQ(ReadServiceValue(name, L"AllowedSids"), "S-1-5-21-1-2-3-1001");
  auto sec = scm->SetSecurity(name, "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;LCRPWPLOCRRC;;;BU)");
  if (!sec) std::cout << "service access rules not set here: " << sec.error().Text() << "\n";
  // Under Wine a failed SetSecurity is only printed; everywhere else it must succeed.
  EXPECT_TRUE(sec.has_value() || RunningUnderWine()) << sec.error().Text();

  ASSERT_TRUE(scm->Delete(name).has_value());
  state = scm->QueryState(name);
  ASSERT_FALSE(state.has_value());
  // After deletion the open step fails, and the error carries both its own kind and the system's
  // does-not-exist kind.
  EXPECT_TRUE(state.error().Is(kErrServiceCannotOpen));
  EXPECT_TRUE(state.error().Is(kErrServiceDoesNotExist)) << state.error().Text();
  for (Status st : {scm->Start(name), scm->Stop(name), scm->Delete(name)}) {
    ASSERT_FALSE(st.has_value());
    // `rfind(prefix, 0) == 0` checks that the text starts with the default open prefix. This shows
    // Start, Stop and Delete each failed at opening the service, not at their own call.
    EXPECT_EQ(st.error().Text().rfind("open service failed: ", 0), 0u) << st.error().Text();
  }
  // The extra connection is closed only after the service is deleted.
  if (keep != nullptr) ::CloseServiceHandle(keep);
}

}  // namespace
}  // namespace ost::platform
