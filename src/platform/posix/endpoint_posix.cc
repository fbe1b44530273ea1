// The front-door endpoint on POSIX: a Unix-domain stream socket that only its
// owner can open (mode 0600), with the peer's user checked through SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "platform/posix/posix_env.h"

namespace ost::platform {
namespace {

using Clock = std::chrono::steady_clock;

Error SysError(std::string_view op, int err) {
  return Error(Sprintf("%s: %s", op, std::strerror(err)));
}

// Milliseconds until `deadline` for poll(): -1 without a deadline, 0 when past.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count()) + 1;
}

class UnixConnection final : public Connection {
 public:
  explicit UnixConnection(int fd) : fd_(fd) {}
  ~UnixConnection() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (auto st = WaitFor(POLLIN); !st) return st.error();
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return size_t{0};
      return SysError("read", errno);
    }
  }

  Status Write(const char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (auto st = WaitFor(POLLOUT); !st) return st;
      // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
      const ssize_t put = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return SysError("write", errno);
      }
      done += static_cast<size_t>(put);
    }
    return {};
  }

  void SetDeadline(Clock::time_point t) override { deadline_ = t; }

  Result<std::string> PeerUser() override {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return SysError("peer credentials", errno);
    }
    return std::to_string(cred.uid);
  }

  bool PeerGone() override {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  Status WaitFor(short events) {
    if (fd_ < 0) return Error(kErrClosed);
    for (;;) {
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, PollTimeout(deadline_));
      if (r > 0) return {};
      if (r == 0) return Error(kErrTimeout);
      if (errno != EINTR) return SysError("poll", errno);
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

class UnixListener final : public Listener {
 public:
  UnixListener(int fd, std::string path, int wakeRead, int wakeWrite, int lockFd)
      : fd_(fd),
        path_(std::move(path)),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        lockFd_(lockFd) {}
  ~UnixListener() override {
    Close();
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::close(lockFd_);  // releases the name for the next listener
  }

  Result<std::unique_ptr<Connection>> Accept() override {
    for (;;) {
      if (closed_) return Error(kErrClosed);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return SysError("accept", errno);
      }
      if (closed_ || (p[1].revents & POLLIN)) return Error(kErrClosed);
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<Connection>(std::make_unique<UnixConnection>(c));
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        return SysError("accept", errno);
      }
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::unlink(path_.c_str());
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &b, 1);
  }

 private:
  int fd_;
  std::string path_;
  int wakeRead_, wakeWrite_;
  int lockFd_;
  std::atomic<bool> closed_{false};
};

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The directory of the endpoint when XDG_RUNTIME_DIR is unset: a directory of
// our own inside the shared temporary directory, so no other user can take the
// lock or the socket name before us.
std::string privateRuntimeDir(PosixEnv& env, const std::string& user) {
  return JoinPath(env.TempDir(), "ostrelune-" + user);
}

// Creates `dir` with mode 0700, or accepts an existing one only when it is a
// real directory (not a link) owned by us that no one else may enter.
Status ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SysError(Sprintf("create runtime directory %s", dir), errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return SysError(Sprintf("runtime directory %s", dir), errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(Sprintf("runtime directory %s is not a directory", dir));
  }
  if (st.st_uid != ::geteuid()) {
    return Error(Sprintf("runtime directory %s belongs to another user (uid %d)", dir,
                         static_cast<int64_t>(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(
        Sprintf("runtime directory %s is open to other users (mode %s); expected 0700", dir, mode));
  }
  return {};
}

}  // namespace

std::string PosixEnv::EndpointName(const std::string& user) {
  const std::string dir = GetEnv("XDG_RUNTIME_DIR");
  return JoinPath(dir.empty() ? privateRuntimeDir(*this, user) : dir, "Ostrelune.Lite." + user);
}

Result<std::unique_ptr<Listener>> PosixEnv::Listen(const std::string& user) {
  if (GetEnv("XDG_RUNTIME_DIR").empty()) {
    if (Status st = ensurePrivateDir(privateRuntimeDir(*this, user)); !st) return st.error();
  }
  const std::string path = EndpointName(user);
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return Error(Sprintf("socket path too long: %s", path));
  // A listener holds an flock on "<path>.lock" for its whole life. Holding it is
  // what makes the name ours (the pipe's first-instance rule); probing the socket
  // by connecting would steal the live backend's one connection.
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return SysError("open " + lockPath, errno);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return Error(Sprintf("another process listens on %s", path));
  }
  auto failWith = [&](Error e) {
    ::close(lockFd);
    return e;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return failWith(Error(Sprintf("%s exists and is not a socket", path)));
    ::unlink(path.c_str());  // stale socket of a process that is gone
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failWith(SysError("socket", errno));
  // The socket file is created with mode 0600 from the start, so no other user
  // can connect even for a moment.
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return failWith(SysError("bind", bindErr));
  }
  if (::listen(fd, 4) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failWith(SysError("listen", e));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failWith(SysError("pipe", e));
  }
  return std::unique_ptr<Listener>(
      std::make_unique<UnixListener>(fd, path, wake[0], wake[1], lockFd));
}

Result<std::unique_ptr<Connection>> PosixEnv::Dial(const std::string& name,
                                                   std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (!FillAddress(name, addr)) return Error(Sprintf("socket path too long: %s", name));
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket", errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return std::unique_ptr<Connection>(std::make_unique<UnixConnection>(fd));
    }
    const int e = errno;
    ::close(fd);
    if ((e != ENOENT && e != ECONNREFUSED && e != EINTR) || Clock::now() >= deadline) {
      return SysError(Sprintf("dial %s", name), e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ost::platform
