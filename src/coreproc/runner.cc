/*
 * Implements CoreRunner. Start holds mu_ while it stops a core left by an earlier run (the one
 * named in the pid file, or one the helper runs), prepares the files, and launches the core either
 * directly as a hidden child or through the helper. A direct launch keeps a Child in current_ and
 * a worker thread waits for it to exit. A helper launch gets a generation number, and a worker
 * polls the helper under that number. Either worker clears the running state and calls onExit_
 * outside mu_ unless a stop was requested. The destructor wakes every nap through closing_ and
 * joins the workers. Version queries run the binary with -v and cache the result by path, size and
 * modification time.
 */
#include "coreproc/runner.h"

#include <charconv>

#include "base/applog.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "foundation/files.h"
#include "platform/file_time.h"

namespace ost::coreproc {
namespace {

// A pid file holds only a short decimal number, so reading more than 64 bytes is never needed.
constexpr int64_t kMaxPidFileBytes = 64;

// Adapts HelperClient to CoreHelper. CoreRunning passes on a status error and otherwise returns
// the status's running flag. It holds only a reference to the client.
class HelperClientCore final : public CoreHelper {
 public:
  explicit HelperClientCore(wininteg::HelperClient& c) : c_(c) {}
  Status StartCore(const wininteg::StartCoreParams& p) override { return c_.StartCore(p); }
  Status StopCore() override { return c_.StopCore(); }
  Result<bool> CoreRunning() override {
    auto st = c_.CoreStatus();
    if (!st) return st.error();
    return st->running;
  }

 private:
  wininteg::HelperClient& c_;
};

// Paths compared as the system would: separators unified and, since Windows
// paths ignore case, without regard to letter case.
std::string comparablePath(std::string_view p) {
  // After the loop turns every backslash into a slash and ToLowerASCII folds the letter case, two
  // spellings that differ only in separators or ASCII case compare equal.
  std::string s = foundation::CleanPath(p, /*bothSeparators=*/true);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return ToLowerASCII(s);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at `s[i]`; returns the index after them, or npos when there are none.
size_t digits(std::string_view s, size_t i) {
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // For example, digits("12a", 0) returns 2 and digits("a", 0) returns npos.
  return i == start ? std::string_view::npos : i;
}

// The leftmost match of `v?\d+\.\d+\.\d+(?:[-+][^\s]+)?` in `s`; empty when none.
std::string_view findVersion(std::string_view s) {
  // Tries each start position in turn. For "clash v1.18.5-alpha build" the first starts fail, and
  // start 6 yields "v1.18.5-alpha". A bare "1.2.3" matches too, because the "v" is optional.
  for (size_t start = 0; start < s.size(); ++start) {
    size_t i = start;
    if (s[i] == 'v') ++i;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      if (part > 0) {
        ok = i < s.size() && s[i] == '.';
        ++i;
      }
      if (ok) {
        i = digits(s, i);
        ok = i != std::string_view::npos;
      }
    }
    if (!ok) continue;
    // The suffix is taken only when a non-space character follows the '-' or '+', so "1.2.3-" at
    // the end or "1.2.3- x" stops before the dash.
    if (i + 1 < s.size() && (s[i] == '-' || s[i] == '+') && !IsASCIISpace(s[i + 1])) {
      ++i;
      while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    }
    return s.substr(start, i - start);
  }
  return {};
}

}  // namespace

std::unique_ptr<CoreHelper> NewHelperCoreHelper(wininteg::HelperClient& client) {
  return std::make_unique<HelperClientCore>(client);
}

bool IsAccessDenied(const Error& err) {
  const std::string text = ToLowerASCII(err.Text());
  return text.find("permission denied") != std::string::npos ||
         text.find("access is denied") != std::string::npos;
}

std::string ParseCoreVersion(std::string_view output) {
  const std::string_view trimmed = TrimSpace(output);
  // Output that is empty or only whitespace gives kVersionUnknown.
  if (trimmed.empty()) return std::string(kVersionUnknown);
  std::string_view match = findVersion(trimmed);
  std::string text;
  if (!match.empty()) {
    // For example, "1.2.3" becomes "v1.2.3", while output without a version, such as "dev build",
    // is kept whole.
    text = match.starts_with('v') ? std::string(match) : "v" + std::string(match);
  } else {
    text = std::string(trimmed);
  }
  // Cut at a UTF-8 boundary to kMaxVersionText bytes, then sanitized, so the text stays bounded
  // and valid.
  return utf8::Sanitize(utf8::TruncateAtBoundary(text, kMaxVersionText));
}

std::function<CoreReadiness(const Context&)> EnsureCoreWith(downloads::RuntimeAssets& assets) {
  // Captures assets by reference, so they must outlive every call of the returned function.
  return [&assets](const Context& ctx) {
    downloads::RuntimeAssetStatus status;
    auto s = assets.EnsureReady(ctx, downloads::RequireCoreOnly, downloads::RepairMode::kInvalid,
                                &status);
    // Success yields an empty error, which PrepareEnv reads as ready.
    if (s) return CoreReadiness{};
    // Starts from the overall error text; the core entry's own error replaces it when it is
    // non-empty, and the path comes from that entry.
    CoreReadiness out{s.error().Text(), ""};
    if (auto it = status.Assets.find("core"); it != status.Assets.end()) {
      if (!it->second.Error.empty()) out.error = it->second.Error;
      out.path = it->second.Path;
    }
    return out;
  };
}

CoreRunner::CoreRunner(platform::Env& env, foundation::Layout layout, Options opts)
    : env_(env), layout_(std::move(layout)), opts_(std::move(opts)) {}

CoreRunner::~CoreRunner() {
  // Stopping first marks the stop as intentional, so the waiter that ends below raises no crash
  // callback.
  if (isRunning_) (void)Stop();
  {
    std::lock_guard lock(napMu_);
    // Makes every nap return false at once, so a helper watcher or a retry sleep ends without
    // waiting out its time.
    closing_ = true;
  }
  napCv_.notify_all();
  std::vector<Worker> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  // A waiter of a child that still runs ends when its Process is destroyed
  // below (the handle kills and reaps it); current_ keeps it until then.
  {
    std::lock_guard lock(mu_);
    // Kills a child that Stop could not reap in time, so its waiter's Wait returns and its thread
    // can be joined.
    if (current_ && current_->proc) (void)current_->proc->Kill();
  }
  // Joining happens only here, after mu_ is released, because a waiter still takes mu_ to record
  // the exit and would otherwise deadlock.
  threads.clear();
}

std::string CoreRunner::CorePath() const {
  return platform::JoinPath(layout_.GetCoreBinDir(), kCoreExeName);
}

int64_t CoreRunner::Pid() const {
  std::lock_guard lock(mu_);
  // Only a direct start sets current_, so a core started through the helper reports 0.
  return current_ ? current_->pid : 0;
}

std::shared_future<void> CoreRunner::ExitSignal() const {
  std::lock_guard lock(mu_);
  if (current_) return current_->exitedFuture;
  // With no child, the signal is an already satisfied future, so a waiter returns at once.
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

void CoreRunner::SetOnExitCallback(OnExitFunc cb) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(cb);
}

bool CoreRunner::nap(std::chrono::milliseconds d) {
  std::unique_lock lock(napMu_);
  // The predicate returns true once closing_ is set, so nap returns true only when the full time
  // passed without shutdown.
  return !napCv_.wait_for(lock, d, [this] { return closing_; });
}

void CoreRunner::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  // Erasing a finished Worker joins its jthread, which returns at once because fn has already run;
  // done is shared so the flag outlives the thread.
  std::erase_if(threads_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      })});
}

Status CoreRunner::Start(const Context& ctx, bool tun) {
  // Called before mu_ is taken, so idle API connections to a previous core are dropped before the
  // new one starts.
  if (opts_.resetAPIConnections) opts_.resetAPIConnections();
  std::lock_guard lock(mu_);
  if (isRunning_) return {};
  // A helper core this runner did not start is left over from an earlier run and must stop before
  // a new core can take its ports.
  if (opts_.helper != nullptr && !startedViaHelper_) stopLeftoverHelperCoreLocked();
  cleanupLeftover();
  if (auto s = PrepareEnv(ctx); !s) return s;
  return tun ? startViaHelper() : startDirect();
}

void CoreRunner::cleanupLeftover() {
  const std::string pidFile = layout_.GetPidFilePath();
  auto text = env_.ReadFile(pidFile, kMaxPidFileBytes);
  if (!text) return;
  const std::string_view t = TrimSpace(*text);
  int64_t pid = 0;
  // The whole trimmed text must be a positive decimal number: "123\n" is accepted, "12x" or "0" is
  // not.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec == std::errc() && end == t.data() + t.size() && pid > 0) {
    killProcessIfCore(pid);
    // Gives a killed leftover core up to leftoverWait to exit before the new one starts.
    nap(opts_.leftoverWait);
  }
  (void)env_.RemoveFile(pidFile);
}

void CoreRunner::StopLeftoverHelperCore() {
  std::lock_guard lock(mu_);
  if (opts_.helper == nullptr || startedViaHelper_) return;
  stopLeftoverHelperCoreLocked();
}

void CoreRunner::stopLeftoverHelperCoreLocked() {
  auto running = opts_.helper->CoreRunning();
  // An error from the helper counts as "not running", and nothing is stopped.
  if (!running || !*running) return;
  // A failure is only logged; Start goes on.
  if (auto s = opts_.helper->StopCore(); !s) {
    logger::Warnf("не удалось остановить ядро через Helper: %v", utf8::Sanitize(s.error().Text()));
    return;
  }
  logger::Infof("остановлено ядро, оставшееся от прошлого запуска");
}

Status CoreRunner::PrepareEnv(const Context& ctx) {
  CoreReadiness ready;
  if (opts_.ensureCore) {
    ready = opts_.ensureCore(ctx);
  } else {
    auto st = env_.StatFile(CorePath());
    if (!st || st->type != platform::FileType::kRegular) {
      // Without ensureCore, the core file must already exist as a regular file.
      ready = {"файл ядра не найден", CorePath()};
    }
  }
  if (!ready.error.empty()) {
    return Errorf("ядро недоступно: %s (%s)", ready.error, ready.path);
  }
  if (auto s = env_.CreateDirs(layout_.GetSubscriptionsDir(), 0755); !s) return s;
  const std::string runtimeConfig = layout_.GetRuntimeConfigPath();
  auto exists = env_.PathExists(runtimeConfig);
  if (!exists) return exists.error();
  // A missing runtime config is created with a minimal "mode: rule" body, so the -f argument
  // always names an existing file.
  if (!*exists) {
    if (auto s = env_.CreateDirs(layout_.GetRuntimeDir(), 0755); !s) return s;
    if (auto s = files::WriteFileAtomic(env_, runtimeConfig, "mode: rule\n", 0644); !s) {
      return s;
    }
  }
  return {};
}

Status CoreRunner::startDirect() {
  startedViaHelper_ = false;
  const std::string binDir = layout_.GetCoreBinDir();
  platform::ChildSpec spec;
  spec.program = CorePath();
  spec.args = {"-d", binDir, "-f", layout_.GetRuntimeConfigPath()};
  spec.workDir = binDir;
  spec.stdinMode = platform::StdioMode::kNull;
  spec.stdoutMode = platform::StdioMode::kNull;
  spec.stderrMode = platform::StdioMode::kNull;
  spec.hideWindow = true;
  spec.creationFlags = platform::kCreateNoWindow;

  // If maxLaunches is below 1 the loop never runs, and this error is the one returned.
  Result<std::unique_ptr<platform::Process>> proc = Error("not started");
  // Only access-denied failures are retried, with a pause growing by deniedStep each time. With
  // the defaults the pauses run from 250 ms to 1750 ms, 7000 ms over the seven waits before the
  // eighth attempt.
  for (int attempt = 1; attempt <= opts_.maxLaunches; ++attempt) {
    proc = env_.StartProcess(spec);
    if (proc || !IsAccessDenied(proc.error())) break;
    if (attempt == opts_.maxLaunches) {
      proc = Errorf(
          "система отказала в запуске ядра: возможно, файл ещё сканируется антивирусом или "
          "заблокирован политикой каталога: %w",
          proc.error());
      break;
    }
    nap(opts_.deniedStep * attempt);
  }
  if (!proc) {
    if (IsAccessDenied(proc.error())) {
      return Errorf(
          "не удалось запустить ядро: Windows отказала в выполнении %s. Возможные причины: ядро "
          "лежит в записываемом каталоге data, файл ещё сканируется антивирусом или заблокирован "
          "политикой прав: %w",
          spec.program, proc.error());
    }
    return Errorf("не удалось запустить ядро: %w", proc.error());
  }

  auto child = std::make_shared<Child>();
  child->proc = std::move(*proc);
  child->pid = child->proc->Pid();
  // The future is made before the waiter is spawned, so ExitSignal can hand it out as soon as
  // current_ is set.
  child->exitedFuture = child->exited.get_future().share();
  current_ = child;
  isRunning_ = true;
  isIntentionalStop_ = false;
  (void)files::WriteFileAtomic(env_, layout_.GetPidFilePath(), std::to_string(child->pid), 0644);
  spawn([this, child] { waitChild(child); });
  return {};
}

void CoreRunner::waitChild(std::shared_ptr<Child> child) {
  (void)child->proc->Wait();
  bool intentional = false;
  OnExitFunc cb;
  {
    std::lock_guard lock(mu_);
    // A newer child may already be current_ after a Stop and a new Start; this check keeps an old
    // waiter from clearing its state or pid file.
    if (current_ == child) {
      isRunning_ = false;
      current_.reset();
      (void)env_.RemoveFile(layout_.GetPidFilePath());
    }
    intentional = child->intentionalStop;
    cb = onExit_;
  }
  // Set before the callback and outside mu_, so ExitSignal waiters wake even if the callback
  // blocks.
  child->exited.set_value();
  if (!intentional && cb) cb(false, std::string(kCoreCrashedMessage));
}

Status CoreRunner::startViaHelper() {
  wininteg::StartCoreParams params;
  params.CorePath = CorePath();
  params.BinDir = layout_.GetCoreBinDir();
  params.RuntimeConfig = layout_.GetRuntimeConfigPath();
  params.Args = {"-d", params.BinDir, "-f", params.RuntimeConfig};
  Status s = opts_.helper != nullptr ? opts_.helper->StartCore(params)
                                     : Status(Error("helper service unavailable"));
  if (!s) {
    return Errorf("не удалось запустить ядро через Helper (режим TUN требует службу Helper): %w",
                  s.error());
  }
  startedViaHelper_ = true;
  isRunning_ = true;
  isIntentionalStop_ = false;
  logger::Infof("ядро запущено через службу Helper (TUN)");
  // A new generation makes any earlier watcher end on its next check.
  const uint64_t gen = ++helperCoreGen_;
  spawn([this, gen] { watchHelper(gen); });
  return {};
}

void CoreRunner::watchHelper(uint64_t gen) {
  int misses = 0;
  for (;;) {
    // nap returns false when the runner is being destroyed.
    if (!nap(opts_.helperPoll)) return;
    if (helperCoreGen_ != gen || !isRunning_ || isIntentionalStop_) return;
    auto running = opts_.helper->CoreRunning();
    // A poll error counts as a miss like "not running", and it takes two misses in a row to report
    // an exit. With the default 3000 ms poll, that is about 6 seconds after the core ends.
    misses = running && *running ? 0 : misses + 1;
    if (misses < 2) continue;
    OnExitFunc cb;
    {
      std::lock_guard lock(mu_);
      // Checked again under mu_, because Stop may have run between the poll and taking the lock.
      if (helperCoreGen_ != gen || isIntentionalStop_) return;
      isRunning_ = false;
      startedViaHelper_ = false;
      cb = onExit_;
    }
    logger::Warnf("ядро, запущенное через службу Helper, больше не работает");
    if (cb) cb(false, std::string(kHelperCoreCrashedMessage));
    return;
  }
}

Status CoreRunner::Stop() {
  std::unique_lock lock(mu_);
  // Set first, so a helper watcher or a waiter that sees the exit treats it as requested and calls
  // no callback.
  isIntentionalStop_ = true;
  if (startedViaHelper_) {
    ++helperCoreGen_;  // the watcher of this core ends silently
    // The helper is called with mu_ released, as the lock order requires.
    lock.unlock();
    Status s = opts_.helper->StopCore();
    if (!s) {
      logger::Warnf("не удалось остановить ядро через Helper: %v",
                    utf8::Sanitize(s.error().Text()));
      nap(opts_.helperStopRetry);
      s = opts_.helper->StopCore();
      if (!s) {
        auto running = opts_.helper->CoreRunning();
        // After the second failure, an error is logged only when the helper cannot say or still
        // reports the core running.
        if (!running || *running) {
          logger::Errorf("не удалось остановить ядро через Helper: %v",
                         utf8::Sanitize(s.error().Text()));
        }
      }
    }
    startedViaHelper_ = false;
    isRunning_ = false;
    if (opts_.resetAPIConnections) opts_.resetAPIConnections();
    return {};
  }
  std::shared_ptr<Child> child = current_;
  // Marked under mu_, where waitChild reads it, so the exit that follows raises no crash callback.
  if (child) child->intentionalStop = true;
  lock.unlock();
  if (child) {
    if (auto s = child->proc->Kill(); !s) {
      logger::Warnf("не удалось остановить процесс ядра: %v", s.error().Text());
      // When the handle cannot kill the child, it falls back to ending the process by pid, and
      // only if that pid still runs the core executable.
      killProcessIfCore(child->pid);
    }
    // If the waiter has not seen the exit within stopWait, the process is ended by pid as well.
    if (child->exitedFuture.wait_for(opts_.stopWait) != std::future_status::ready) {
      killProcessIfCore(child->pid);
    }
  }
  isRunning_ = false;
  if (opts_.resetAPIConnections) opts_.resetAPIConnections();
  return {};
}

void CoreRunner::killProcessIfCore(int64_t pid) {
  auto image = env_.ProcessImagePath(pid);
  if (!image) return;
  // A pid from a stale pid file may now belong to another program, so only a process running this
  // core's executable is terminated.
  if (comparablePath(*image) != comparablePath(CorePath())) return;
  (void)env_.TerminatePid(pid);
}

std::string CoreRunner::GetLocalCoreVersion(const Context& ctx) {
  std::lock_guard binLock(coreBinaryMu_);
  const std::string path = CorePath();
  auto st = env_.StatFile(path);
  // A missing or non-regular file gives kVersionNotInstalled and is not cached.
  if (!st || st->type != platform::FileType::kRegular) return std::string(kVersionNotInstalled);
  // A modification time that cannot be read counts as 0 in the cache key.
  const int64_t mtime = platform::FileModTimeMs(path).value_or(0);
  {
    std::lock_guard lock(cacheMu_);
    if (cache_.path == path && cache_.size == st->size && cache_.modTimeMs == mtime &&
        !cache_.version.empty()) {
      return cache_.version;
    }
  }
  platform::ChildSpec spec;
  spec.program = path;
  spec.args = {"-v"};
  spec.workDir = layout_.GetCoreBinDir();
  spec.hideWindow = true;
  spec.creationFlags = platform::kCreateNoWindow;
  spec.captureLimit = kMaxVersionOutput;
  auto limit = opts_.versionTimeout;
  // The run is limited to the smaller of versionTimeout and the time left before the context
  // deadline. A deadline already past gives a negative limit, which the max below raises to 1 ms.
  if (auto dl = ctx.Deadline()) {
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                *dl - std::chrono::steady_clock::now()));
  }
  auto run = platform::RunCaptured(env_, spec, std::max(limit, std::chrono::milliseconds(1)));
  std::string version(kVersionUnknown);
  // Output is parsed even after a non-zero exit code when it is non-empty; a failed run or empty
  // output with an error exit gives kVersionUnknown.
  if (run && (run->exitCode == 0 || !run->output.bytes.empty())) {
    version = ParseCoreVersion(run->output.bytes);
  }
  std::lock_guard lock(cacheMu_);
  // Unknown results are cached too, so a binary that fails to report keeps answering
  // kVersionUnknown until its path, size or time changes.
  cache_ = {path, st->size, mtime, version};
  return version;
}

}  // namespace ost::coreproc
