// Child processes on Windows: CreateProcessW with the caller's creation flags
// (CREATE_NO_WINDOW for console programs) and a hidden window when asked. A
// child inherits this process's kill-on-close job, so it ends with the backend.
// It inherits exactly its three standard handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
// so a handle made inheritable for one child never leaks into another started
// at the same moment. Captured output arrives through an overlapped named pipe,
// which lets reads honour a deadline.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cwchar>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {

using win::Narrow;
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

// Milliseconds to wait for `deadline`: INFINITE without one, 0 when past.
DWORD WaitMillis(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= INFINITE - 1 ? INFINITE - 1 : static_cast<DWORD>(left.count()) + 1;
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(HANDLE process, DWORD pid, UniqueHandle output, size_t limit)
      : process_(process), pid_(pid), output_(std::move(output)), limit_(limit) {}
  ~WindowsProcess() override {
    if (::WaitForSingleObject(process_.Get(), 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.Get(), 1);
      ::WaitForSingleObject(process_.Get(), 5000);
    }
  }

  int64_t Pid() const override { return pid_; }

  Result<int> Wait() override { return WaitUpTo(INFINITE); }

  Result<int> WaitFor(std::chrono::milliseconds timeout) override {
    const auto ms = std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1);
    return WaitUpTo(static_cast<DWORD>(ms));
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

  Result<CapturedOutput> ReadOutput(std::chrono::steady_clock::time_point deadline) override {
    CapturedOutput out;
    if (!output_.Valid()) return out;
    UniqueHandle pipe = std::move(output_);
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return WinError("CreateEvent", "", ::GetLastError());
    std::vector<char> buf(16384);
    for (;;) {
      if (deadline != std::chrono::steady_clock::time_point::max() &&
          std::chrono::steady_clock::now() >= deadline) {
        out.timedOut = true;
        if (auto st = Kill(); !st) return st.error();
        return out;
      }
      OVERLAPPED ov{};
      ov.hEvent = event.Get();
      ::ResetEvent(event.Get());
      if (!::ReadFile(pipe.Get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return out;  // every writer has closed it
        if (e != ERROR_IO_PENDING) return WinError("read output", "", e);
        // At the deadline the read is cancelled; the result below waits for it.
        if (::WaitForSingleObject(event.Get(), WaitMillis(deadline)) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe.Get(), &ov);
        }
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(pipe.Get(), &ov, &got, TRUE)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return out;
        if (e == ERROR_OPERATION_ABORTED) continue;  // the deadline, handled above
        return WinError("read output", "", e);
      }
      const size_t room = limit_ - std::min(limit_, out.bytes.size());
      const size_t keep = std::min<size_t>(room, got);
      out.bytes.append(buf.data(), keep);
      if (keep < got) out.truncated = true;
    }
  }

 private:
  Result<int> WaitUpTo(DWORD ms) {
    const DWORD w = ::WaitForSingleObject(process_.Get(), ms);
    if (w == WAIT_TIMEOUT) return Error(kErrTimeout);
    if (w != WAIT_OBJECT_0) return WinError("wait", std::to_string(pid_), ::GetLastError());
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.Get(), &code)) {
      return WinError("GetExitCodeProcess", std::to_string(pid_), ::GetLastError());
    }
    return static_cast<int>(code);
  }

  UniqueHandle process_;
  const DWORD pid_;
  UniqueHandle output_;  // our end of the capture pipe, overlapped
  const size_t limit_;
};

// A pipe for captured output: our end overlapped (reads with a deadline), the
// child's end an ordinary inheritable handle.
Status CreateCapturePipe(UniqueHandle* ours, UniqueHandle* childs) {
  static std::atomic<unsigned> counter{0};
  const std::string name = Sprintf("\\\\.\\pipe\\Ostrelune.Lite.Output.%d.%d",
                                   ::GetCurrentProcessId(), counter.fetch_add(1));
  const std::wstring wname = Widen(name);
  UniqueHandle server(::CreateNamedPipeW(
      wname.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!server.Valid()) return WinError("CreateNamedPipe", name, ::GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle client(::CreateFileW(wname.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client.Valid()) return WinError("open", name, ::GetLastError());
  OVERLAPPED ov{};
  if (!::ConnectNamedPipe(server.Get(), &ov)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_PIPE_CONNECTED) {
      DWORD unused = 0;
      ::CancelIoEx(server.Get(), &ov);
      ::GetOverlappedResult(server.Get(), &ov, &unused, TRUE);
      return WinError("ConnectNamedPipe", name, e);
    }
  }
  *ours = std::move(server);
  *childs = std::move(client);
  return {};
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of an environment entry; "=C:=C:\dir" (a drive's directory) is named "=C:".
std::wstring_view EntryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The child's environment block: ours, with the launch description's variables
// added or replacing ours of the same name (letter case ignored, as Windows
// does), sorted by name as CreateProcess expects.
Result<std::wstring> EnvironmentBlock(const ChildSpec& spec) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : spec.env) {
    const std::wstring wname = Widen(name);
    std::erase_if(entries, [&](const std::wstring& e) { return SameName(EntryName(e), wname); });
    entries.push_back(wname + L"=" + Widen(value));
  }
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view na = EntryName(a);
        const std::wstring_view nb = EntryName(b);
        return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                      static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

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
  if (spec.program.empty()) return Error("start: empty program path");
  if (spec.stdinMode == StdioMode::kCapture) {
    return Error(Sprintf("start %s: standard input cannot be captured", spec.program));
  }
  for (const auto& a : spec.args) {
    if (a.find('\0') != std::string::npos) {
      return Error(Sprintf("start %s: argument with a NUL byte", spec.program));
    }
  }
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Error(Sprintf("start %s: invalid environment variable %q", spec.program, name));
    }
  }
  // Children always share our fate: the job is created on first use if the
  // process has not joined one yet.
  if (auto st = OwnProcessTree(); !st) return st.error();

  // The child's standard handles, inheritable; ours are closed when this returns.
  UniqueHandle nul;
  UniqueHandle captureRead;
  UniqueHandle captureWrite;
  UniqueHandle inherited[3];
  HANDLE stdio[3] = {nullptr, nullptr, nullptr};
  const StdioMode modes[3] = {spec.stdinMode, spec.stdoutMode, spec.stderrMode};
  const DWORD ownStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::kNull) {
      if (!nul.Valid()) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        nul.Reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!nul.Valid()) return WinError("open", "NUL", ::GetLastError());
      }
      stdio[i] = nul.Get();
    } else if (modes[i] == StdioMode::kCapture) {
      if (!captureWrite.Valid()) {
        if (auto st = CreateCapturePipe(&captureRead, &captureWrite); !st) return st.error();
      }
      stdio[i] = captureWrite.Get();
    } else {
      // Our own stream, passed on as an inheritable duplicate; nothing when we
      // have none.
      const HANDLE own = ::GetStdHandle(ownStd[i]);
      HANDLE dup = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        inherited[i].Reset(dup);
        stdio[i] = dup;
      }
    }
  }
  std::vector<HANDLE> handles;
  for (const HANDLE h : stdio) {
    if (h != nullptr && std::find(handles.begin(), handles.end(), h) == handles.end()) {
      handles.push_back(h);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio[0];
  si.StartupInfo.hStdOutput = stdio[1];
  si.StartupInfo.hStdError = stdio[2];
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  DWORD flags = spec.creationFlags | CREATE_UNICODE_ENVIRONMENT;
  std::vector<unsigned char> attrBuf;
  struct AttrListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST l) const { ::DeleteProcThreadAttributeList(l); }
  };
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttrListDeleter> attrs;
  if (!handles.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return WinError("InitializeProcThreadAttributeList", "", ::GetLastError());
    }
    attrs.reset(list);
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return WinError("UpdateProcThreadAttribute", "", ::GetLastError());
    }
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring envBlock;
  if (!spec.env.empty()) {
    auto block = EnvironmentBlock(spec);
    if (!block) return block.error();
    envBlock = std::move(*block);
  }

  const std::wstring app = Widen(spec.program);
  std::wstring cmd = BuildCommandLine(spec.program, spec.args);
  const std::wstring dir = Widen(spec.workDir);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE,
                        flags, envBlock.empty() ? nullptr : envBlock.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return WinError("start", spec.program, ::GetLastError());
  }
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<Process>(std::make_unique<WindowsProcess>(
      pi.hProcess, pi.dwProcessId, std::move(captureRead), spec.captureLimit));
}

Result<std::string> WindowsEnv::ProcessImagePath(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return Error(Sprintf("image path %d: invalid process id", pid));
  UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.Valid()) return WinError("OpenProcess", std::to_string(pid), ::GetLastError());
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(process.Get(), 0, buf.data(), &size)) {
      return Narrow(std::wstring_view(buf.data(), size));
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) {
      return WinError("QueryFullProcessImageName", std::to_string(pid), e);
    }
    buf.resize(buf.size() * 2);
  }
}

Status WindowsEnv::TerminatePid(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return Error(Sprintf("terminate %d: invalid process id", pid));
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.Valid()) return WinError("OpenProcess", std::to_string(pid), ::GetLastError());
  if (!::TerminateProcess(process.Get(), 1)) {
    return WinError("terminate", std::to_string(pid), ::GetLastError());
  }
  return {};
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  if (wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) out.push_back(Narrow(wargv[i]));
    ::LocalFree(wargv);
    return out;
  }
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace ost::platform
