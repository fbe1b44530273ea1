// The front-door endpoint on Windows: a per-user named pipe in byte mode with
// 64 KiB buffers, created as the first instance of its name and guarded by a
// DACL that admits only LocalSystem and the user (network logons denied). All
// I/O is overlapped, so reads and writes honour a deadline (CancelIoEx on
// expiry) and a pending accept can be woken by Close from another thread.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "platform/windows/windows_env.h"

namespace ost::platform {
namespace {

using Clock = std::chrono::steady_clock;
using win::UniqueHandle;
using win::Widen;
using win::WinError;

constexpr DWORD kPipeBufferSize = 65536;

// Milliseconds to wait until `deadline`: INFINITE without one, 0 when past.
DWORD WaitMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count() + 1, INFINITE - 1));
}

class PipeConnection final : public Connection {
 public:
  PipeConnection(HANDLE h, bool server)
      : h_(h),
        server_(server),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeConnection() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!h_.Valid()) return Error(kErrClosed);
    if (n == 0) return size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, kPipeBufferSize * 16));
    for (;;) {
      DWORD got = 0;
      auto st = Transfer(
          readEvent_.Get(),
          [&](OVERLAPPED* ov) { return ::ReadFile(h_.Get(), buf, want, nullptr, ov); }, &got);
      if (!st) {
        if (st.error().Is(kErrEndOfPipe)) return size_t{0};
        return st.error();
      }
      // A zero-byte read is a peer's empty write, not the end of the stream.
      if (got > 0) return size_t{got};
    }
  }

  Status Write(const char* buf, size_t n) override {
    if (!h_.Valid()) return Error(kErrClosed);
    size_t done = 0;
    while (done < n) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, kPipeBufferSize));
      DWORD put = 0;
      auto st = Transfer(
          writeEvent_.Get(),
          [&](OVERLAPPED* ov) { return ::WriteFile(h_.Get(), buf + done, chunk, nullptr, ov); },
          &put);
      if (!st) {
        if (st.error().Is(kErrEndOfPipe)) return Error("write: the pipe has been ended");
        return st;
      }
      done += put;
    }
    return {};
  }

  void SetDeadline(Clock::time_point t) override { deadline_ = t; }

  Result<std::string> PeerUser() override {
    if (!h_.Valid()) return Error(kErrClosed);
    ULONG pid = 0;
    const BOOL ok = server_ ? ::GetNamedPipeClientProcessId(h_.Get(), &pid)
                            : ::GetNamedPipeServerProcessId(h_.Get(), &pid);
    if (!ok) {
      return WinError(server_ ? "GetNamedPipeClientProcessId" : "GetNamedPipeServerProcessId", "",
                      ::GetLastError());
    }
    return win::ProcessUserSid(pid);
  }

  bool PeerGone() override {
    if (!h_.Valid()) return true;
    DWORD avail = 0;
    if (::PeekNamedPipe(h_.Get(), nullptr, 0, nullptr, &avail, nullptr)) return false;
    const DWORD e = ::GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA;
  }

  void Close() override { h_.Reset(); }

 private:
  // Marks a broken pipe inside this file; callers turn it into their meaning.
  static constexpr ErrorKind kErrEndOfPipe{"the pipe has been ended"};

  // Runs one overlapped read or write and waits for it until the deadline; on
  // expiry the operation is cancelled and kErrTimeout returned (the pipe stays
  // usable). A broken pipe gives kErrEndOfPipe.
  template <class Start>
  Status Transfer(HANDLE event, Start start, DWORD* done) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    if (!start(&ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) {
        return Error(kErrEndOfPipe);
      }
      if (e != ERROR_IO_PENDING) return WinError("pipe i/o", "", e);
      const DWORD w = ::WaitForSingleObject(event, WaitMillis(deadline_));
      if (w == WAIT_TIMEOUT) {
        ::CancelIoEx(h_.Get(), &ov);
        // Wait for the cancellation; the operation may have completed meanwhile.
        if (::GetOverlappedResult(h_.Get(), &ov, done, TRUE)) return {};
        const DWORD ce = ::GetLastError();
        if (ce == ERROR_OPERATION_ABORTED) return Error(kErrTimeout);
        if (ce == ERROR_BROKEN_PIPE) return Error(kErrEndOfPipe);
        return WinError("pipe i/o", "", ce);
      }
      if (w != WAIT_OBJECT_0) {
        const DWORD we = ::GetLastError();
        ::CancelIoEx(h_.Get(), &ov);
        ::GetOverlappedResult(h_.Get(), &ov, done, TRUE);
        return WinError("wait", "", we);
      }
    }
    if (!::GetOverlappedResult(h_.Get(), &ov, done, TRUE)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) {
        return Error(kErrEndOfPipe);
      }
      return WinError("pipe i/o", "", e);
    }
    return {};
  }

  UniqueHandle h_;
  bool server_;
  UniqueHandle readEvent_;
  UniqueHandle writeEvent_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// The security attributes of the endpoint: a protected DACL that denies network
// logons and grants all access to LocalSystem and to `sid`.
class PipeSecurity {
 public:
  static Result<std::unique_ptr<PipeSecurity>> For(const std::string& sid) {
    const std::wstring sddl = Widen("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;" + sid + ")");
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr)) {
      return WinError("security descriptor", sid, ::GetLastError());
    }
    return std::unique_ptr<PipeSecurity>(new PipeSecurity(sd));
  }
  ~PipeSecurity() { ::LocalFree(sd_); }
  SECURITY_ATTRIBUTES* Attributes() { return &sa_; }

 private:
  explicit PipeSecurity(PSECURITY_DESCRIPTOR sd) : sd_(sd) {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  PSECURITY_DESCRIPTOR sd_;
  SECURITY_ATTRIBUTES sa_{};
};

HANDLE CreatePipeInstance(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return ::CreateNamedPipeW(
      name.c_str(), openMode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, sa);
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, std::unique_ptr<PipeSecurity> security, HANDLE first)
      : name_(std::move(name)),
        security_(std::move(security)),
        pending_(first),
        closeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        connectEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeListener() override { Close(); }

  Result<std::unique_ptr<Connection>> Accept() override {
    UniqueHandle pipe;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Error(kErrClosed);
      if (accepting_) return Error("accept: another accept is in progress");
      if (pending_.Valid()) {
        pipe = std::move(pending_);
      } else {
        // Later connections get a new instance of the name we already own.
        pipe.Reset(CreatePipeInstance(name_, security_->Attributes(), false));
        if (!pipe.Valid()) return WinError("CreateNamedPipe", win::Narrow(name_), ::GetLastError());
      }
      accepting_ = true;
    }
    auto result = ConnectOne(pipe);
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    if (!result) {
      // Keep the instance (and with it the name) unless the listener closed.
      if (!closed_ && !pending_.Valid()) pending_ = std::move(pipe);
      return result.error();
    }
    return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(pipe.Release(), true));
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(closeEvent_.Get());
    pending_.Reset();  // releases the name unless an accept still holds its instance
  }

 private:
  // Waits for a client on `pipe`, or for Close.
  Status ConnectOne(const UniqueHandle& pipe) {
    OVERLAPPED ov{};
    ov.hEvent = connectEvent_.Get();
    ::ResetEvent(connectEvent_.Get());
    if (::ConnectNamedPipe(pipe.Get(), &ov)) return {};
    DWORD e = ::GetLastError();
    if (e == ERROR_PIPE_CONNECTED) return {};
    if (e != ERROR_IO_PENDING) return WinError("ConnectNamedPipe", "", e);
    HANDLE waits[2] = {connectEvent_.Get(), closeEvent_.Get()};
    const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD unused = 0;
    if (w != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe.Get(), &ov);
      ::GetOverlappedResult(pipe.Get(), &ov, &unused, TRUE);
      if (w == WAIT_OBJECT_0 + 1) return Error(kErrClosed);
      return WinError("wait", "", ::GetLastError());
    }
    if (!::GetOverlappedResult(pipe.Get(), &ov, &unused, FALSE)) {
      e = ::GetLastError();
      if (e != ERROR_PIPE_CONNECTED) return WinError("ConnectNamedPipe", "", e);
    }
    return {};
  }

  const std::wstring name_;
  std::unique_ptr<PipeSecurity> security_;
  std::mutex mu_;
  bool closed_ = false;
  bool accepting_ = false;
  UniqueHandle pending_;  // the instance the next Accept waits on
  UniqueHandle closeEvent_;
  UniqueHandle connectEvent_;
};

}  // namespace

std::string WindowsEnv::EndpointName(const std::string& user) {
  return R"(\\.\pipe\Ostrelune.Lite.)" + user;
}

Result<std::unique_ptr<Listener>> WindowsEnv::Listen(const std::string& user) {
  // The pipe is named after `user`; its DACL admits the user this process runs
  // as (the same SID in the backend), as the POSIX socket's mode admits its owner.
  auto self = CurrentUser();
  if (!self) return self.error();
  auto security = PipeSecurity::For(*self);
  if (!security) return security.error();
  const std::string name = EndpointName(user);
  const std::wstring wname = Widen(name);
  // FILE_FLAG_FIRST_PIPE_INSTANCE: creation fails while any process (another
  // backend of the same user) has an instance of this name.
  HANDLE first = CreatePipeInstance(wname, (*security)->Attributes(), true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) {
      return Error(Sprintf("another process listens on %s", name));
    }
    return WinError("CreateNamedPipe", name, e);
  }
  return std::unique_ptr<Listener>(
      std::make_unique<PipeListener>(wname, std::move(*security), first));
}

Result<std::unique_ptr<Connection>> WindowsEnv::Dial(const std::string& name,
                                                     std::chrono::milliseconds timeout) {
  const std::wstring wname = Widen(name);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who we are but cannot act as us.
    HANDLE h = ::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(h, false));
    }
    const DWORD e = ::GetLastError();
    if ((e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND) || Clock::now() >= deadline) {
      return WinError("dial", name, e);
    }
    if (e == ERROR_PIPE_BUSY) {
      // Every instance is taken: wait for the server to offer the next one.
      const DWORD ms = std::max<DWORD>(1, WaitMillis(deadline));
      if (!::WaitNamedPipeW(wname.c_str(), ms) && Clock::now() >= deadline) {
        return WinError("dial", name, ::GetLastError());
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace ost::platform
