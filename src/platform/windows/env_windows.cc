// Win32 implementation of the platform Env: files through the W-APIs with
// FlushFileBuffers and MoveFileExW, LockFileEx for the single-instance lock,
// known folders, the process token's user SID, and a kill-on-close job object
// that binds every child to this process.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {

using win::Narrow;
using win::UniqueHandle;
using win::Widen;
using win::WinError;

std::string GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

namespace {

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  ~WindowsFileLock() override {
    // Unlocked explicitly: the system releases the locks of a closed handle only
    // "when resources permit", and a new holder may follow at once.
    OVERLAPPED ov{};
    ::UnlockFileEx(h_.Get(), 0, 1, 0, &ov);
  }

 private:
  UniqueHandle h_;
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of `p` that names a volume or share and cannot be
// created: "C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\".
size_t RootLength(const std::wstring& p) {
  size_t i = 0;
  if (p.rfind(LR"(\\?\UNC\)", 0) == 0) {
    i = 8;
  } else if (p.rfind(LR"(\\?\)", 0) == 0 || p.rfind(LR"(\\.\)", 0) == 0) {
    i = 4;
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    i = 2;
  } else if (p.size() >= 2 && p[1] == L':') {
    return p.size() >= 3 && IsSeparator(p[2]) ? 3 : 2;
  } else {
    return IsSeparator(p[0]) ? 1 : 0;
  }
  if (i == 4 && p.size() >= 6 && p[5] == L':') return p.size() >= 7 ? 7 : 6;
  // server and share
  for (int parts = 0; parts < 2 && i < p.size(); ++parts) {
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    if (i < p.size()) ++i;
  }
  return i;
}

bool IsDirectory(const std::wstring& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The job every process of this backend belongs to. Created once and never
// closed: closing it would end the children (and Wine's wineserver 8.0 crashes
// when a process closes the last handle of its own job).
std::mutex jobMu;
HANDLE processJob = nullptr;

}  // namespace

Result<std::string> WindowsEnv::readFile(const std::string& path, int64_t maxBytes) {
  // Opening a pipe or a device by name does not block; the handle's type is
  // checked before anything is read from it. FILE_FLAG_BACKUP_SEMANTICS lets a
  // directory open too, so it is refused as "not a regular file" below rather
  // than as an access error.
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return WinError("open", path, ::GetLastError());
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK) {
    return ErrorfKind(kErrNotRegularFile, "read %s: not a regular file", path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.Get(), &info)) {
    return WinError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ErrorfKind(kErrNotRegularFile, "read %s: is a directory", path);
  }
  auto tooLarge = [&] {
    return ErrorfKind(kErrFileTooLarge, "read %s: file larger than %d bytes", path, maxBytes);
  };
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > static_cast<uint64_t>(std::max<int64_t>(maxBytes, 0))) return tooLarge();
  std::string out;
  if (size > 0) out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &got, nullptr)) {
      return WinError("read", path, ::GetLastError());
    }
    if (got == 0) break;
    if (static_cast<int64_t>(out.size()) + got > maxBytes) return tooLarge();
    out.append(buf, got);
  }
  return out;
}

Status WindowsEnv::WriteNewFileSynced(const std::string& path, std::string_view data,
                                      uint32_t perm) {
  const std::wstring wpath = Widen(path);
  // Without any write bit the file is created read-only, as Go's os.OpenFile does.
  const DWORD attrs = (perm & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  UniqueHandle h(
      ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrs, nullptr));
  if (!h.Valid()) return WinError("open", path, ::GetLastError());
  auto fail = [&](std::string_view op, DWORD code) -> Status {
    h.Reset();
    if (attrs == FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wpath.c_str());
    return WinError(op, path, code);
  };
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h.Get(), data.data() + done, chunk, &put, nullptr)) {
      return fail("write", ::GetLastError());
    }
    done += put;
  }
  if (!::FlushFileBuffers(h.Get())) return fail("sync", ::GetLastError());
  if (!::CloseHandle(h.Release())) {
    const DWORD e = ::GetLastError();
    ::DeleteFileW(wpath.c_str());
    return WinError("close", path, e);
  }
  return {};
}

namespace {

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(std::string path, UniqueHandle h, uint32_t perm)
      : path_(std::move(path)), h_(std::move(h)), perm_(perm) {}
  Status Append(std::string_view data) override {
    if (!h_.Valid()) return WinError("write", path_, ERROR_INVALID_HANDLE);
    size_t done = 0;
    while (done < data.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD put = 0;
      if (!::WriteFile(h_.Get(), data.data() + done, chunk, &put, nullptr)) {
        return WinError("write", path_, ::GetLastError());
      }
      done += put;
    }
    return {};
  }
  Status Close() override {
    if (!h_.Valid()) return WinError("close", path_, ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(h_.Get())) {
      const DWORD e = ::GetLastError();
      h_.Reset();
      return WinError("sync", path_, e);
    }
    if (!::CloseHandle(h_.Release())) return WinError("close", path_, ::GetLastError());
    // Without any write bit the file becomes read-only, as Go's os.Chmod does.
    if ((perm_ & 0200) == 0 &&
        !::SetFileAttributesW(Widen(path_).c_str(), FILE_ATTRIBUTE_READONLY)) {
      return WinError("chmod", path_, ::GetLastError());
    }
    return {};
  }

 private:
  const std::string path_;
  UniqueHandle h_;
  const uint32_t perm_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> WindowsEnv::NewWritableFile(const std::string& path,
                                                                  uint32_t perm) {
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return WinError("open", path, ::GetLastError());
  return std::unique_ptr<WritableFile>(
      std::make_unique<WindowsWritableFile>(path, std::move(h), perm));
}

Status WindowsEnv::SyncFile(const std::string& path) {
  // FlushFileBuffers needs a handle with write access; the sharing flags let
  // readers and writers that still hold the file open keep it.
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return WinError("open", path, ::GetLastError());
  if (!::FlushFileBuffers(h.Get())) return WinError("sync", path, ::GetLastError());
  return {};
}

Status WindowsEnv::RenameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error(Sprintf("rename %s %s: %s", from, to, win::SystemMessage(::GetLastError())));
  }
  return {};
}

Status WindowsEnv::RemoveFile(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return WinError("remove", path, e);
  }
  return {};
}

Status WindowsEnv::CreateDirs(const std::string& path, uint32_t /*perm*/) {
  // Windows has no mode bits; a new directory inherits its parent's ACL.
  if (path.empty()) return Error("mkdir: empty path");
  const std::wstring wpath = Widen(path);
  for (size_t pos = RootLength(wpath); pos <= wpath.size(); ++pos) {
    if (pos < wpath.size() && !IsSeparator(wpath[pos])) continue;
    const std::wstring cur = wpath.substr(0, pos);
    if (cur.empty() || IsSeparator(cur.back()) || IsDirectory(cur)) continue;
    if (!::CreateDirectoryW(cur.c_str(), nullptr)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS) return WinError("mkdir", Narrow(cur), e);
    }
  }
  if (!IsDirectory(wpath)) {
    const DWORD a = ::GetFileAttributesW(wpath.c_str());
    return WinError("mkdir", path,
                    a == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY);
  }
  return {};
}

Result<bool> WindowsEnv::PathExists(const std::string& path) {
  if (::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  return WinError("stat", path, e);
}

Status WindowsEnv::MakeDirPrivate(const std::string& path) {
  if (!IsDirectory(Widen(path))) return WinError("stat", path, ERROR_DIRECTORY);
  return {};
}

Result<int64_t> WindowsEnv::FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return WinError("stat", path, ::GetLastError());
  }
  return static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

Result<std::unique_ptr<FileLock>> WindowsEnv::LockFile(const std::string& path) {
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return WinError("open", path, ::GetLastError());
  OVERLAPPED ov{};  // offset 0
  if (!::LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return WinError("lock", path, ::GetLastError());
  }
  return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(h.Release()));
}

Result<std::string> WindowsEnv::ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return WinError("GetModuleFileName", "", ::GetLastError());
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Error("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> WindowsEnv::WorkingDir() {
  const DWORD need = ::GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return WinError("getwd", "", ::GetLastError());
  std::wstring buf(need, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(need, buf.data());
  if (n == 0 || n >= need) return WinError("getwd", "", ::GetLastError());
  buf.resize(n);
  return Narrow(buf);
}

std::string WindowsEnv::TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // "C:\Users\x\AppData\Local\Temp\" → without the final separator, but keep "C:\".
  if (n > 3 && buf[n - 1] == L'\\' && buf[n - 2] != L':') --n;
  return Narrow(std::wstring_view(buf, n));
}

Result<std::string> WindowsEnv::UserCacheDir() {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return Error(Sprintf("SHGetKnownFolderPath(LocalAppData): %s",
                         win::SystemMessage(static_cast<DWORD>(hr))));
  }
  std::string out = Narrow(path);
  ::CoTaskMemFree(path);
  if (out.empty()) return Error("SHGetKnownFolderPath(LocalAppData): empty path");
  return out;
}

Result<std::string> WindowsEnv::CurrentUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return WinError("OpenProcessToken", "", ::GetLastError());
  }
  UniqueHandle token(raw);
  return win::TokenUserSid(token.Get());
}

Status WindowsEnv::OwnProcessTree() {
  std::lock_guard<std::mutex> lock(jobMu);
  if (processJob != nullptr) return {};
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return WinError("CreateJobObject", "", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
    return WinError("SetInformationJobObject", "", ::GetLastError());
  }
  if (!::AssignProcessToJobObject(job.Get(), ::GetCurrentProcess())) {
    // The job was never ours to live in, so closing it here ends nothing.
    return WinError("AssignProcessToJobObject", "", ::GetLastError());
  }
  processJob = job.Release();  // held, never closed, for the life of the process
  return {};
}

namespace {

std::mutex interruptMu;
std::function<void()>* interruptFn = nullptr;
std::atomic<bool> interrupted{false};

BOOL WINAPI ConsoleCtrlHandler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // The system calls this on a thread of its own; the first interrupt runs the
  // callback, later ones are swallowed as on POSIX (the signal stays blocked).
  if (!interrupted.exchange(true)) {
    std::function<void()>* fn;
    {
      std::lock_guard<std::mutex> lock(interruptMu);
      fn = interruptFn;
    }
    if (fn != nullptr) (*fn)();
  }
  return TRUE;
}

}  // namespace

void WindowsEnv::OnInterrupt(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(interruptMu);
    if (interruptFn != nullptr) return;                      // once per process
    interruptFn = new std::function<void()>(std::move(fn));  // lives until exit
  }
  ::SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
}

Env& Default() {
  static WindowsEnv* env = new WindowsEnv();  // never destroyed: used until exit
  return *env;
}

}  // namespace ost::platform
