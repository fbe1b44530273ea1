// Child processes on Windows: CreateProcessW with the caller's creation flags
// (CREATE_NO_WINDOW for console programs) and a hidden window when asked. A
// child inherits this process's kill-on-close job, so it ends with the backend.
#include <vector>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {

using win::UniqueHandle;
using win::Widen;
using win::WinError;

namespace {

// Appends `arg` quoted by the rules CommandLineToArgvW and the C runtime undo:
// backslashes are literal except before a double quote, where each is doubled
// and the quote is escaped.
void AppendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out.push_back(L'"');
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WindowsProcess() override {
    if (!waited_) {
      ::TerminateProcess(process_.Get(), 1);
      ::WaitForSingleObject(process_.Get(), 5000);
    }
  }

  int64_t Pid() const override { return pid_; }

  Result<int> Wait() override {
    if (::WaitForSingleObject(process_.Get(), INFINITE) != WAIT_OBJECT_0) {
      return WinError("wait", std::to_string(pid_), ::GetLastError());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.Get(), &code)) {
      return WinError("GetExitCodeProcess", std::to_string(pid_), ::GetLastError());
    }
    waited_ = true;
    return static_cast<int>(code);
  }

  Status Kill() override {
    if (!::TerminateProcess(process_.Get(), 1)) {
      const DWORD e = ::GetLastError();
      // A process that has already ended refuses with access denied.
      if (::WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0) return {};
      return WinError("kill", std::to_string(pid_), e);
    }
    return {};
  }

 private:
  UniqueHandle process_;
  DWORD pid_;
  bool waited_ = false;
};

}  // namespace

std::wstring BuildCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is parsed without escapes: only quoted when it has blanks
  // (a Windows file name cannot contain a double quote).
  std::wstring line;
  const std::wstring prog = Widen(program);
  if (prog.empty() || prog.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + prog + L"\"";
  } else {
    line = prog;
  }
  for (const auto& a : args) {
    line.push_back(L' ');
    AppendQuoted(line, Widen(a));
  }
  return line;
}

Result<std::unique_ptr<Process>> WindowsEnv::StartProcess(const ChildSpec& spec) {
  // Children always share our fate: the job is created on first use if the
  // process has not joined one yet.
  if (auto st = OwnProcessTree(); !st) return st.error();
  const std::wstring app = Widen(spec.program);
  std::wstring cmd = BuildCommandLine(spec.program, spec.args);
  const std::wstring dir = Widen(spec.workDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (spec.hideWindow) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        spec.creationFlags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return WinError("start", spec.program, ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(pi.hProcess, pi.dwProcessId));
}

}  // namespace ost::platform
