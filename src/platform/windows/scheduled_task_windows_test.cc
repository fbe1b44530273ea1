// The Task Scheduler for real: tasks registered from XML are found and read,
// a missing one is no error.
#include "platform/windows/win_util.h"
// clang-format off
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>
// clang-format on

#include <gtest/gtest.h>

#include <iostream>

#include "platform/scheduled_task.h"

namespace ost::platform {
namespace {

// Registers (or, with an empty `xml`, deletes) a task of the root folder.
// Returns the failing HRESULT, or S_OK.
HRESULT RegisterOrDelete(const std::wstring& name, const std::wstring& xml) {
  // Both S_OK and S_FALSE count as success and each must be balanced, so the result is kept for
  // the CoUninitialize at the end.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = S_OK;
  ITaskService* service = nullptr;
  ITaskFolder* folder = nullptr;
  IRegisteredTask* task = nullptr;
  BSTR root = ::SysAllocString(L"\\");
  BSTR bname = ::SysAllocString(name.c_str());
  BSTR bxml = ::SysAllocString(xml.c_str());
  VARIANT none;
  ::VariantInit(&none);
  // Each step runs only if every earlier one succeeded, so hr ends up holding the first failure.
  hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                          reinterpret_cast<void**>(&service));
  if (SUCCEEDED(hr)) hr = service->Connect(none, none, none, none);
  if (SUCCEEDED(hr)) hr = service->GetFolder(root, &folder);
  if (SUCCEEDED(hr)) {
    // TASK_CREATE_OR_UPDATE lets every test case re-register the same name, replacing the previous
    // definition.
    hr = xml.empty() ? folder->DeleteTask(bname, 0)
                     : folder->RegisterTask(bname, bxml, TASK_CREATE_OR_UPDATE, none, none,
                                            TASK_LOGON_INTERACTIVE_TOKEN, none, &task);
  }
  // Pointers of steps that never ran are still null, so each release is checked.
  if (task) task->Release();
  if (folder) folder->Release();
  if (service) service->Release();
  ::SysFreeString(root);
  ::SysFreeString(bname);
  ::SysFreeString(bxml);
  if (SUCCEEDED(init)) ::CoUninitialize();
  return hr;
}

// True iff the Task Scheduler service runs (Wine 8 cannot start it).
bool SchedulerRunning() {
  // A failure to open either the service manager or the service counts as not running.
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? ::OpenServiceW(scm, L"Schedule", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  const bool running =
      svc && ::QueryServiceStatus(svc, &status) && status.dwCurrentState == SERVICE_RUNNING;
  if (svc) ::CloseServiceHandle(svc);
  if (scm) ::CloseServiceHandle(scm);
  return running;
}

// Splices the run level and enabled text into the XML; the Command element keeps its double
// quotes, so the path read back includes them.
std::wstring TaskXml(const wchar_t* runLevel, const wchar_t* enabled) {
  return std::wstring(
             LR"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>)") +
         runLevel +
         LR"(</RunLevel>
    </Principal>
  </Principals>
  <Settings><Enabled>)" +
         enabled +
         LR"(</Enabled></Settings>
  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
  <Actions Context="Author">
    <Exec>
      <Command>"C:\Program Files\Ostrelune\Ostrelune.exe"</Command>
      <Arguments>--startup --silent --data-dir "C:\Users\u\AppData\Local\Ostrelune"</Arguments>
    </Exec>
  </Actions>
</Task>
)";
}

TEST(ScheduledTaskTest, RegisteredTasksAreFoundAndRead) {
  struct Case {
    const char* name;
    const wchar_t* runLevel;
    const wchar_t* enabled;
    int wantRunLevel;
    bool wantEnabled;
  };
  // LeastPrivilege should read back as 0, the value of TASK_RUNLEVEL_LUA; HighestAvailable should
  // read back as kTaskRunLevelHighest.
  const Case cases[] = {
      {"least privilege", L"LeastPrivilege", L"true", 0, true},
      {"highest available", L"HighestAvailable", L"true", kTaskRunLevelHighest, true},
      {"disabled", L"LeastPrivilege", L"false", 0, false},
  };
  if (!SchedulerRunning()) {
    GTEST_SKIP() << "the Task Scheduler service does not run here (Wine 8 cannot start it); "
                    "registering and reading a task needs it";
  }
  // The process id in the name keeps test runs that happen at the same moment from using the same
  // task.
  const std::wstring name = L"Ostrelune Test " + std::to_wstring(::GetCurrentProcessId());
  for (const auto& tc : cases) {
    const HRESULT hr = RegisterOrDelete(name, TaskXml(tc.runLevel, tc.enabled));
    if (FAILED(hr)) {
      GTEST_SKIP() << "registering a task from XML failed here (" << std::hex << hr
                   << "); nothing to read";
    }
    auto facts = ReadScheduledTask(win::Narrow(name));
    ASSERT_TRUE(facts.has_value()) << tc.name << ": " << facts.error().Text();
    EXPECT_TRUE(facts->exists) << tc.name;
    EXPECT_TRUE(facts->definitionRead) << tc.name;
    EXPECT_EQ(facts->enabled, tc.wantEnabled) << tc.name;
    EXPECT_EQ(facts->runLevel, tc.wantRunLevel) << tc.name;
    EXPECT_EQ(facts->path, R"("C:\Program Files\Ostrelune\Ostrelune.exe")") << tc.name;
    EXPECT_EQ(facts->arguments,
              R"(--startup --silent --data-dir "C:\Users\u\AppData\Local\Ostrelune")")
        << tc.name;
  }
  // After the task is deleted, reading it must succeed with exists false, which exercises the
  // not-found path in ReadTask.
  EXPECT_TRUE(SUCCEEDED(RegisterOrDelete(name, L"")));
  auto missing = ReadScheduledTask(win::Narrow(name));
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_FALSE(missing->exists);
}

TEST(ScheduledTaskTest, ComAlreadyInitialisedInTheOtherMode) {
  // The calling thread may already use the multithreaded apartment; the read
  // still works and leaves that initialisation as it was.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  auto facts = ReadScheduledTask("Ostrelune No Such Task");
  // Whether the service answers is the machine's business (under Wine it
  // sometimes does and sometimes does not); either way the read got past COM.
  if (facts.has_value()) {
    EXPECT_FALSE(facts->exists);
  } else {
    std::cout
        << "the Task Scheduler service did not answer here: only COM initialisation checked\n";
    // The only failure accepted is a failure to connect, which comes after COM initialisation.
    EXPECT_TRUE(facts.error().Is(kErrSchedulerConnect)) << facts.error().Text();
  }
  // S_FALSE shows the thread is still initialised in the same mode; with this call and the earlier
  // one both successful, two CoUninitialize calls are needed to balance them.
  EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "still initialised";
  ::CoUninitialize();
  ::CoUninitialize();
}

}  // namespace
}  // namespace ost::platform
