// POSIX implementation of the platform Env: files with fsync and rename, flock
// for the single-instance lock, XDG directories, a parent-death signal in place
// of the Windows job object.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/posix/posix_env.h"

namespace ost::platform {

Error PosixError(std::string_view op, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> PosixEnv::readFile(const std::string& path, int64_t maxBytes) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device) returns at once;
  // the check below then refuses it. O_NOCTTY: a terminal never becomes ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PosixError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return ErrorfKind(kErrNotRegularFile, "read %s: %s", path,
                      S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  auto tooLarge = [&] {
    return ErrorfKind(kErrFileTooLarge, "read %s: file larger than %d bytes", path, maxBytes);
  };
  if (st.st_size > maxBytes) return tooLarge();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status PosixEnv::WriteNewFileSynced(const std::string& path, std::string_view data, uint32_t perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PosixError("open", path, errno);
  auto fail = [&](std::string_view op, int e) -> Status {
    ::close(fd);
    ::unlink(path.c_str());
    return PosixError(op, path, e);
  };
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return PosixError("close", path, e);
  }
  return {};
}

namespace {

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd, uint32_t perm)
      : path_(std::move(path)), fd_(fd), perm_(perm) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Append(std::string_view data) override {
    if (fd_ < 0) return PosixError("write", path_, EBADF);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write", path_, errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  Status Close() override {
    if (fd_ < 0) return PosixError("close", path_, EBADF);
    const int fd = std::exchange(fd_, -1);
    Status st;
    if (::fchmod(fd, static_cast<mode_t>(perm_)) != 0) {
      st = PosixError("chmod", path_, errno);
    } else if (::fsync(fd) != 0) {
      st = PosixError("sync", path_, errno);
    }
    if (::close(fd) != 0 && st) st = PosixError("close", path_, errno);
    return st;
  }

 private:
  const std::string path_;
  int fd_;
  const uint32_t perm_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> PosixEnv::NewWritableFile(const std::string& path,
                                                                uint32_t perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PosixError("open", path, errno);
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd, perm));
}

Status PosixEnv::SyncFile(const std::string& path) {
  // fsync flushes the file's data whichever descriptor it goes through, so a
  // read-only one does (and works for files without a write bit).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return PosixError("sync", path, e);
  }
  ::close(fd);
  return {};
}

Status PosixEnv::RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error(Sprintf("rename %s %s: %s", from, to, std::strerror(errno)));
  }
  return {};
}

Status PosixEnv::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("remove", path, errno);
  return {};
}

Status PosixEnv::CreateDirs(const std::string& path, uint32_t perm) {
  if (path.empty()) return Error("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      return PosixError("mkdir", cur, errno);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return PosixError("mkdir", path, ENOTDIR);
  return {};
}

Result<bool> PosixEnv::PathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return PosixError("stat", path, errno);
}

Status PosixEnv::MakeDirPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return PosixError("chmod", path, ENOTDIR);
  if (st.st_uid != ::geteuid()) return PosixError("chmod", path, EPERM);
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return PosixError("chmod", path, errno);
  return {};
}

Result<int64_t> PosixEnv::FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<std::unique_ptr<FileLock>> PosixEnv::LockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PosixError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return PosixError("lock", path, e);
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd));
}

Result<std::string> PosixEnv::ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return PosixError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> PosixEnv::WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return PosixError("getcwd", ".", errno);
  return std::string(buf);
}

std::string PosixEnv::TempDir() {
  std::string t = GetEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<std::string> PosixEnv::UserCacheDir() {
  std::string dir = GetEnv("XDG_CACHE_HOME");
  if (!dir.empty()) return dir;
  dir = GetEnv("HOME");
  if (dir.empty()) return Error("neither $XDG_CACHE_HOME nor $HOME is defined");
  return JoinPath(dir, ".cache");
}

Result<std::string> PosixEnv::CurrentUser() { return std::to_string(::getuid()); }

Status PosixEnv::OwnProcessTree() {
  // Children get PR_SET_PDEATHSIG when they are started and lead a process
  // group each (see the process launcher). On the way out the groups of the
  // children still running are ended, so what they started goes too. The
  // group this process runs in is not ours to signal: it may hold the rest of
  // a shell pipeline.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { SignalChildGroups(SIGTERM); }); });
  return {};
}

void PosixEnv::OnInterrupt(std::function<void()> fn) {
  // SIGINT is the console interrupt (Ctrl+C). A dedicated thread waits for it
  // synchronously, so `fn` runs on an ordinary thread rather than in a signal
  // handler. The signal is blocked in the calling thread, which must be the main
  // thread before others are started. SIGTERM keeps its default: it ends the
  // process, and the children follow through their parent-death signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(fn)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    fn();
  }).detach();
}

Env& Default() {
  static PosixEnv* env = new PosixEnv();  // never destroyed: used until exit
  return *env;
}

}  // namespace ost::platform
