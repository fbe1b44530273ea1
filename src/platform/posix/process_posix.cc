// Child processes on POSIX: fork and exec on one long-lived spawner thread, a
// parent-death signal in place of the Windows job object, standard streams on
// the null device, inherited or captured through a pipe, and waits that can
// time out.
//
// Linux sends the parent-death signal when the *thread* that forked the child
// ends, not the process. A child forked on a short-lived thread would die with
// that thread, so every child is forked on the spawner thread, which lives as
// long as the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "platform/posix/posix_env.h"

extern char** environ;

namespace ost::platform {
namespace {

// Each child leads a process group of its own; these are the groups of the
// children started here and not yet reaped. The exit handler signals them, so
// a child's own children end too, while the group this process was started in
// (a shell pipeline, say) is never touched.
struct ChildGroups {
  std::mutex mu;
  std::set<pid_t> pids;
};
ChildGroups& Groups() {
  static ChildGroups* g = new ChildGroups();  // used by the exit handler: never destroyed
  return *g;
}

using Clock = std::chrono::steady_clock;

Error SysError(std::string_view op, int err) {
  return Error(Sprintf("%s: %s", op, std::strerror(err)));
}

// Milliseconds until `deadline` for poll(): -1 without a deadline, 0 when past.
int PollMillis(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() >= INT_MAX ? INT_MAX : static_cast<int>(left.count()) + 1;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs jobs on the one thread every child is forked from. The thread and its
// state are never destroyed: the thread must outlive every child (their
// parent-death signal fires when it ends), so it lives until the process exits
// and touches nothing but this object.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Runs `job` on the spawner thread and returns when it has run.
  void Run(const std::function<void()>& job) {
    Job j{&job, false};
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&j);
    wake_.notify_one();
    done_.wait(lock, [&] { return j.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done;
  };

  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  [[noreturn]] void Loop() {
    // Signals for the process go to other threads; a child starts from this
    // thread's mask (everything blocked) and clears it just before exec, so no
    // handler of ours can run in it.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* j = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*j->fn)();
      lock.lock();
      j->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

// What the forked child needs, prepared before the fork: after it, the child
// may only make async-signal-safe calls (no allocation, no locks).
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;  // null: stay
  int stdio[3] = {-1, -1, -1};    // descriptor for fd 0, 1, 2; -1 keeps this process's
  pid_t parent = 0;
};

// Where the child failed before exec, sent back over the status pipe.
enum Stage : int { kStageStreams = 1, kStageChdir = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void Fail(int statusFd, Stage stage, int err) {
  const ChildFailure f{stage, err};
  [[maybe_unused]] ssize_t n = ::write(statusFd, &f, sizeof f);
  ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const Launch& l, int statusFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != l.parent) ::_exit(127);  // the parent died before prctl
  ::setpgid(0, 0);  // a group of its own (the parent sets it too, whoever runs first)
  // exec keeps ignored signals ignored; the child starts with every default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Lift every source above 2 first, so that no dup2 overwrites a source that
  // happens to sit on a standard descriptor.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = l.stdio[i] < 0 ? -1 : ::fcntl(l.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (l.stdio[i] >= 0 && src[i] < 0) Fail(statusFd, kStageStreams, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) Fail(statusFd, kStageStreams, errno);
  }
  if (l.workDir != nullptr && ::chdir(l.workDir) != 0) Fail(statusFd, kStageChdir, errno);
#ifdef SYS_close_range
  // Only the standard streams pass: every other descriptor, whoever opened it
  // and however, closes at exec. Older kernels lack this; our own descriptors
  // are close-on-exec anyway.
  constexpr unsigned kCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  ::syscall(SYS_close_range, 3u, ~0u, kCloexec);
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  Fail(statusFd, kStageExec, errno);
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, UniqueFd pidfd, UniqueFd output, size_t limit)
      : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(output)), limit_(limit) {}

  ~PosixProcess() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ReapLocked();
    }
  }

  int64_t Pid() const override { return pid_; }

  Result<int> Wait() override {
    // Waits without reaping: the child is reaped only under mu_, so Kill (which
    // signals under mu_) never reaches a pid that was reaped and reused.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (reaped_) return code_;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      const int e = errno;
      std::lock_guard<std::mutex> lock(mu_);
      if (reaped_) return code_;  // another waiter reaped it meanwhile
      return SysError("wait", e);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return ReapLocked();
  }

  Result<int> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (reaped_) return code_;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid != 0) {
          std::lock_guard<std::mutex> lock(mu_);
          return ReapLocked();
        }
      } else if (errno != EINTR) {
        const int e = errno;
        std::lock_guard<std::mutex> lock(mu_);
        if (reaped_) return code_;
        return SysError("wait", e);
      }
      if (Clock::now() >= deadline) return Error(kErrTimeout);
      if (pidfd_.Get() >= 0) {
        // A process descriptor becomes readable when the process ends.
        pollfd p{pidfd_.Get(), POLLIN, 0};
        ::poll(&p, 1, PollMillis(deadline));
      } else {
        const auto left = deadline - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
      }
    }
  }

  Status Kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_ && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return SysError("kill", errno);
    return {};
  }

  Result<CapturedOutput> ReadOutput(Clock::time_point deadline) override {
    CapturedOutput out;
    if (output_.Get() < 0) return out;
    UniqueFd fd = std::move(output_);
    char buf[16384];
    for (;;) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
        out.timedOut = true;
        if (auto st = Kill(); !st) return st.error();
        return out;
      }
      pollfd p{fd.Get(), POLLIN, 0};
      const int r = ::poll(&p, 1, PollMillis(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return SysError("read output", errno);
      }
      if (r == 0) continue;  // the deadline check above ends it
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return SysError("read output", errno);
      }
      if (n == 0) return out;
      const size_t room = limit_ - std::min(limit_, out.bytes.size());
      const size_t keep = std::min(room, static_cast<size_t>(n));
      out.bytes.append(buf, keep);
      if (keep < static_cast<size_t>(n)) out.truncated = true;
    }
  }

 private:
  // Reaps the child, which has ended or been killed. Holds mu_.
  int ReapLocked() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    {
      std::lock_guard<std::mutex> groups(Groups().mu);
      Groups().pids.erase(pid_);
    }
    if (r < 0) {
      code_ = -1;  // reaped elsewhere (no child any more)
    } else if (WIFEXITED(status)) {
      code_ = WEXITSTATUS(status);
    } else {
      code_ = 128 + WTERMSIG(status);
    }
    return code_;
  }

  const pid_t pid_;
  const UniqueFd pidfd_;  // -1 when the kernel has no pidfd_open
  UniqueFd output_;       // read end of the capture pipe, or -1
  const size_t limit_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int code_ = -1;        // guarded by mu_
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The child's environment: ours, with the launch description's variables
// added or replacing ours of the same name.
Result<std::vector<std::string>> ChildEnvironment(const ChildSpec& spec) {
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name) || HasNul(value)) {
      return Error(Sprintf("start %s: invalid environment variable %q", spec.program, name));
    }
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : spec.env) replaced = replaced || kv.first == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> PosixEnv::StartProcess(const ChildSpec& spec) {
  if (spec.program.empty()) return Error("start: empty program path");
  if (spec.stdinMode == StdioMode::kCapture) {
    return Error(Sprintf("start %s: standard input cannot be captured", spec.program));
  }
  std::vector<std::string> argv{spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  for (const auto& a : argv) {
    if (HasNul(a)) return Error(Sprintf("start %s: argument with a NUL byte", spec.program));
  }
  auto envs = ChildEnvironment(spec);
  if (!envs) return envs.error();
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : *envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // The child's ends of its streams; ours closes when this function returns.
  UniqueFd devNull;
  UniqueFd captureRead;
  UniqueFd captureWrite;
  Launch l;
  const StdioMode modes[3] = {spec.stdinMode, spec.stdoutMode, spec.stderrMode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::kNull) {
      if (devNull.Get() < 0) {
        devNull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (devNull.Get() < 0) return SysError("open /dev/null", errno);
      }
      l.stdio[i] = devNull.Get();
    } else if (modes[i] == StdioMode::kCapture) {
      if (captureWrite.Get() < 0) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe", errno);
        captureRead = UniqueFd(p[0]);
        captureWrite = UniqueFd(p[1]);
      }
      l.stdio[i] = captureWrite.Get();
    }
  }
  l.program = spec.program.c_str();
  l.argv = cargv.data();
  l.envp = cenv.data();
  l.workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  l.parent = ::getpid();

  pid_t pid = -1;
  const char* failedOp = nullptr;  // "pipe" or "fork" when that call failed
  int forkErr = 0;
  ChildFailure failure{0, 0};
  Spawner::Get().Run([&] {
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
      failedOp = "pipe";
      forkErr = errno;
      return;
    }
    pid = ::fork();
    if (pid == 0) ExecChild(l, status[1]);
    if (pid < 0) {
      failedOp = "fork";
      forkErr = errno;
    } else {
      (void)::setpgid(pid, pid);  // fails harmlessly once the child has exec'd
    }
    ::close(status[1]);
    if (pid > 0) {
      // The status pipe closes at exec: nothing to read means the exec worked.
      ssize_t n;
      while ((n = ::read(status[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof failure)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else {
        failure.stage = 0;
        std::lock_guard<std::mutex> groups(Groups().mu);
        Groups().pids.insert(pid);
      }
    }
    ::close(status[0]);
  });
  if (failedOp != nullptr) return SysError(failedOp, forkErr);
  switch (failure.stage) {
    case kStageStreams:
      return SysError(Sprintf("start %s: standard streams", spec.program), failure.err);
    case kStageChdir:
      return SysError(Sprintf("start %s: chdir %s", spec.program, spec.workDir), failure.err);
    case kStageExec:
      return SysError(Sprintf("start %s", spec.program), failure.err);
    default:
      break;
  }
  // A process descriptor lets WaitFor sleep until the exit; the child is not
  // reaped yet, so the pid cannot name another process.
  UniqueFd pidfd;
#ifdef SYS_pidfd_open
  pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  return std::unique_ptr<Process>(std::make_unique<PosixProcess>(
      pid, std::move(pidfd), std::move(captureRead), spec.captureLimit));
}

void SignalChildGroups(int sig) {
  std::lock_guard<std::mutex> lock(Groups().mu);
  for (pid_t pid : Groups().pids) (void)::kill(-pid, sig);
}

Result<std::string> PosixEnv::ProcessImagePath(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return Error(Sprintf("image path %d: invalid process id", pid));
  const std::string link = Sprintf("/proc/%d/exe", pid);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return PosixError("readlink", link, errno);
  if (static_cast<size_t>(n) >= sizeof buf)
    return Error(Sprintf("readlink %s: path too long", link));
  return std::string(buf, static_cast<size_t>(n));
}

Status PosixEnv::TerminatePid(int64_t pid) {
  // 0 and negative ids name process groups (-1: every process we may signal).
  if (pid <= 0 || pid > INT_MAX) return Error(Sprintf("terminate %d: invalid process id", pid));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return SysError(Sprintf("terminate %d", pid), errno);
  }
  return {};
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace ost::platform
