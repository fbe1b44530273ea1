// What a Windows child inherits: its three standard handles and nothing else,
// even handles that are marked inheritable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/windows/win_util.h"

namespace ost::platform {
namespace {

TEST(WindowsProcessTest, OnlyStandardHandlesReachTheChild) {
  Env& env = Default();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Both ends inheritable: CreateProcess with bInheritHandles would pass them on.
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &sa, 0));
  win::UniqueHandle reader(readEnd);
  win::UniqueHandle writer(writeEnd);
  const std::string self = env.ExecutablePath().value_or("");
  ChildSpec spec;
  spec.program = self.substr(0, self.find_last_of("/\\")) + "\\platform_test_child.exe";
  spec.args = {"sleep", "60000"};
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = StdioMode::kNull;
  spec.hideWindow = true;
  spec.creationFlags = kCreateNoWindow;
  auto child = env.StartProcess(spec);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  writer.Reset();
  // With our write end closed, the pipe is broken unless the child holds a copy.
  DWORD error = 0;
  for (int i = 0; i < 200 && error == 0; ++i) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(reader.Get(), nullptr, 0, nullptr, &avail, nullptr)) {
      error = ::GetLastError();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the child holds the write end";
  EXPECT_TRUE((*child)->Kill().has_value());
}

}  // namespace
}  // namespace ost::platform
