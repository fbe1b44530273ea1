// One suite for every Env implementation present in this build: the same
// behaviour is expected of the POSIX and the Windows code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/device_facts.h"
#include "platform/env.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ost::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// Name of the helper program that the child-process tests run; ChildSpecFor joins it to the
// directory holding this test binary, and on Windows it carries the executable suffix.
constexpr char kChildName[] = "platform_test_child.exe";
#else
constexpr char kChildName[] = "platform_test_child";
#endif

// Changes this process's own environment, replacing any earlier value (the 1 passed to setenv
// means overwrite), so children started afterwards see it unless their ChildSpec.env sets the same
// name.
void SetEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// A launch of the child program built beside this test binary
// (process_test_child.cc), hidden as every child of the backend is.
ChildSpec ChildSpecFor(Env& env, std::vector<std::string> args) {
  // If ExecutablePath fails, self is empty and the program path becomes just the child's name;
  // otherwise both separators are tried so Windows and POSIX paths work, e.g.
  // "/build/bin/env_test" gives the directory "/build/bin".
  const std::string self = env.ExecutablePath().value_or("");
  ChildSpec spec;
  spec.program = JoinPath(self.substr(0, self.find_last_of("/\\")), kChildName);
  spec.args = std::move(args);
  // Every spec starts in the temporary directory so the working directory exists; single tests
  // replace it to check a missing or chosen directory.
  spec.workDir = env.TempDir();
  spec.hideWindow = true;
  spec.creationFlags = kCreateNoWindow;
  return spec;
}

// The NUL-terminated fields a child wrote.
std::vector<std::string> Fields(const std::string& bytes) {
  // Splits at each NUL and keeps only terminated pieces: "a\0b\0" gives {"a","b"}, "a\0b" gives
  // {"a"} and "\0" gives {""}, so the child must end every field, the last one included.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(bytes.substr(start, end - start));
  }
  return out;
}

// Adapter for the typed suite, which reaches an Env only through T::Get(); another implementation
// would need its own struct of this shape and an entry in Implementations.
struct NativeEnv {
  static Env& Get() { return Default(); }
};

// What the tests leave in the temporary directory (folders, the endpoints'
// lock files), removed when the test program ends.
class Leftovers {
 public:
  // Runs at program exit, after all tests; the error_code overload keeps a failed removal from
  // throwing, and remove_all takes folders and single lock files alike.
  ~Leftovers() {
    std::error_code ec;
    for (const auto& d : dirs_) std::filesystem::remove_all(std::filesystem::path(d), ec);
  }
  // The lock keeps the list consistent if several threads register leftovers at once.
  void Add(std::string dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(std::move(dir));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

// A function-local static, built on first use and destroyed when the program ends, which is when
// Leftovers removes its entries.
Leftovers& TestLeftovers() {
  static Leftovers made;
  return made;
}

// The counter keeps two calls in one run from colliding, and the random_device value keeps
// concurrent runs apart; the directory is registered for removal even if its creation failed.
std::string FreshDir(Env& env) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::string dir = JoinPath(
      env.TempDir(), "ost-env-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  // EXPECT rather than ASSERT because this helper returns a value; a failed creation is reported,
  // and the calling test goes on to fail on its own operations.
  EXPECT_TRUE(env.CreateDirs(dir, 0755).has_value());
  TestLeftovers().Add(dir);
  return dir;
}

// A user name of its own for an endpoint test; the endpoint's lock file (a
// file beside a Unix-domain socket, nothing for a named pipe) goes at the end.
// Without XDG_RUNTIME_DIR the socket lives in a private directory named after
// the user, which goes as a whole.
// Kept short: a Unix socket path holds at most 107 bytes and the tests may run
// under a long temporary directory.
std::string EndpointUser(Env& env, const std::string& prefix) {
  // The numeric suffix is below 1,000,000, so for example "wake" becomes at most "wake999999",
  // keeping the socket path short.
  std::string user = prefix + std::to_string(std::random_device{}() % 1000000);
  const std::string name = env.EndpointName(user);
  // Everything up to and including the last separator; a name with no separator gives npos + 1 ==
  // 0 and so an empty dir.
  const std::string dir = name.substr(0, name.find_last_of("/\\") + 1);
  // True only when the socket sits in the per-user fallback folder; that whole folder is
  // registered, otherwise only the lock file beside the endpoint, and a path that never existed is
  // ignored at cleanup.
  const bool ownDir = dir.ends_with("ostrelune-" + user + "/");
  TestLeftovers().Add(ownDir ? dir : name + ".lock");
  return user;
}

// Typed fixture: every test reaches the Env under test through env(), which asks the
// implementation type T.
template <class T>
class EnvConformance : public ::testing::Test {
 protected:
  Env& env() { return T::Get(); }
};

using Implementations = ::testing::Types<NativeEnv>;
// Each TYPED_TEST below is instantiated once for every type listed in Implementations.
TYPED_TEST_SUITE(EnvConformance, Implementations);

TYPED_TEST(EnvConformance, FilesWriteRenameRemove) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string a = JoinPath(dir, "a.txt");
  const std::string b = JoinPath(dir, "b.txt");
  // The content mixes ASCII with a two-byte UTF-8 letter, so sizes and reads are checked in bytes,
  // not characters.
  ASSERT_TRUE(env.WriteNewFileSynced(a, "hello ж", 0644).has_value());
  EXPECT_FALSE(env.WriteNewFileSynced(a, "again", 0644).has_value()) << "creation is exclusive";
  EXPECT_EQ(env.ReadFile(a).value(), "hello ж");
  // "hello " is 6 bytes and "ж" is 2 more in UTF-8, giving 8.
  EXPECT_EQ(env.FileSize(a).value(), 8);
  ASSERT_TRUE(env.WriteNewFileSynced(b, "old", 0644).has_value());
  ASSERT_TRUE(env.SyncFile(a).has_value());
  EXPECT_EQ(env.ReadFile(a).value(), "hello ж") << "a flush leaves the content alone";
  EXPECT_FALSE(env.SyncFile(JoinPath(dir, "missing.txt")).has_value());
  // b already holds "old", so this checks that the rename replaces an existing target instead of
  // failing.
  ASSERT_TRUE(env.RenameReplace(a, b).has_value());
  EXPECT_FALSE(env.Exists(a));
  EXPECT_EQ(env.ReadFile(b).value(), "hello ж");
  EXPECT_TRUE(env.RemoveFile(b).has_value());
  EXPECT_TRUE(env.RemoveFile(b).has_value()) << "removing a missing file is no error";
  EXPECT_FALSE(env.ReadFile(b).has_value());
  // Two levels that do not exist yet, so CreateDirs must create parents too.
  const std::string deep = JoinPath(JoinPath(dir, "x"), "y");
  EXPECT_TRUE(env.CreateDirs(deep, 0755).has_value());
  EXPECT_TRUE(env.CreateDirs(deep, 0755).has_value()) << "existing directories are fine";
  EXPECT_TRUE(env.Exists(deep));
  EXPECT_FALSE(env.ReadFile(deep).has_value()) << "a directory is not a readable file";
}

// Files written and read in pieces: exclusive creation, the pieces in order,
// nothing accepted after Close, the end of a file as an empty piece.
TYPED_TEST(EnvConformance, FilesInPieces) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string f = JoinPath(dir, "pieces.bin");
  auto out = env.NewWritableFile(f, 0644);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_FALSE(env.NewWritableFile(f, 0644).has_value()) << "creation is exclusive";
  ASSERT_TRUE((*out)->Append("hello ").has_value());
  // An empty append must succeed and add nothing to the file.
  ASSERT_TRUE((*out)->Append("").has_value());
  ASSERT_TRUE((*out)->Append("ж!").has_value());
  ASSERT_TRUE((*out)->Close().has_value());
  EXPECT_FALSE((*out)->Append("late").has_value());
  EXPECT_EQ(env.ReadFile(f).value(), "hello ж!");

  auto in = env.NewSequentialFile(f);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  // The file is 9 bytes; Read(4) returns "hell", Read(100) returns the remaining 5 bytes, and a
  // further read returns an empty piece to mark the end.
  EXPECT_EQ((*in)->Read(4).value(), "hell");
  EXPECT_EQ((*in)->Read(100).value(), "o ж!");
  EXPECT_EQ((*in)->Read(100).value(), "");
  EXPECT_FALSE(env.NewSequentialFile(JoinPath(dir, "missing")).has_value());
  auto notFile = env.NewSequentialFile(dir);
  ASSERT_FALSE(notFile.has_value());
  EXPECT_TRUE(notFile.error().Is(kErrNotRegularFile)) << notFile.error().Text();
}

// ReadFile reads only regular files and stops at its bound: a device, a FIFO
// or a file that never ends must neither block nor exhaust memory.
TYPED_TEST(EnvConformance, ReadFileIsBounded) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string f = JoinPath(dir, "hundred.txt");
  // Exactly 100 bytes: a bound of 100 succeeds and a bound of 99 fails, so the bound is inclusive.
  ASSERT_TRUE(env.WriteNewFileSynced(f, std::string(100, 'x'), 0644).has_value());
  EXPECT_EQ(env.ReadFile(f, 100).value().size(), 100u);
  auto over = env.ReadFile(f, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge)) << over.error().Text();

  EXPECT_TRUE(env.ReadFile(dir).error().Is(kErrNotRegularFile)) << "a directory";
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/zero";
#endif
  auto dev = env.ReadFile(device);
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(dev.error().Is(kErrNotRegularFile)) << dev.error().Text();

#ifndef _WIN32
  // A "regular" file that reports size 0 and has no end within the bound.
  auto pagemap = env.ReadFile("/proc/self/pagemap", 1 << 20);
  ASSERT_FALSE(pagemap.has_value());
  EXPECT_TRUE(pagemap.error().Is(kErrFileTooLarge)) << pagemap.error().Text();

  // A FIFO without a writer: the open must not wait for one.
  const std::string fifo = JoinPath(dir, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Run on another thread so a blocking open cannot hang the test; the main thread waits at most
  // 10 seconds.
  auto read = std::async(std::launch::async, [&] { return env.ReadFile(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    // Opening the write end lets a reader stuck in open() continue; without it read.get() and the
    // future's destructor would wait forever.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // frees the blocked reader
    if (w >= 0) ::close(w);
    FAIL() << "ReadFile blocked on a FIFO";
  }
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrNotRegularFile)) << r.error().Text();
#endif
}

TYPED_TEST(EnvConformance, PathExistsTellsMissingFromUnknown) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string file = JoinPath(dir, "f.txt");
  ASSERT_TRUE(env.WriteNewFileSynced(file, "x", 0644).has_value());
  // PathExists answers true or false when it can tell and an error when it cannot, unlike Exists,
  // which gives only a bool.
  EXPECT_EQ(env.PathExists(file).value(), true);
  EXPECT_EQ(env.PathExists(dir).value(), true);
  EXPECT_EQ(env.PathExists(JoinPath(dir, "missing")).value(), false);
  // A missing parent directory counts as plainly missing, not as an error.
  EXPECT_EQ(env.PathExists(JoinPath(JoinPath(dir, "no-dir"), "x")).value(), false);
#ifndef _WIN32
  EXPECT_EQ(env.PathExists(JoinPath(file, "x")).value(), false) << "a file is no directory";
  // A loop of symbolic links cannot be told present or missing: an error, and
  // Exists counts it as present so nothing is reset on its account.
  const std::string loop = JoinPath(dir, "loop");
  // A link that points to itself, so resolving anything under it loops.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_FALSE(env.PathExists(JoinPath(loop, "x")).has_value());
  EXPECT_TRUE(env.Exists(JoinPath(loop, "x")));
#endif

  auto names = env.ListDir(dir);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  // Both lists are sorted before comparing, so the order in which ListDir returns names does not
  // matter.
  std::sort(names->begin(), names->end());
  std::vector<std::string> want = {"f.txt"};
#ifndef _WIN32
  // The self-pointing link is itself an entry of the directory and is listed like any other name.
  want.insert(want.begin(), "loop");
  std::sort(want.begin(), want.end());
#endif
  EXPECT_EQ(*names, want);
  EXPECT_FALSE(env.ListDir(JoinPath(dir, "missing")).has_value());
}

TYPED_TEST(EnvConformance, LockIsExclusiveAndReleased) {
  Env& env = this->env();
  const std::string path = JoinPath(FreshDir(env), ".owner.lock");
  auto first = env.LockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(env.LockFile(path).has_value()) << "a second holder fails at once";
  // Resetting the holder ends the lock, which lets the next LockFile succeed.
  first->reset();
  EXPECT_TRUE(env.LockFile(path).has_value()) << "released when the holder goes";
  EXPECT_TRUE(env.Exists(path)) << "the lock file is never deleted";
}

TYPED_TEST(EnvConformance, ProcessAndUserFacts) {
  Env& env = this->env();
  auto exe = env.ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(env.Exists(*exe));
  auto user = env.CurrentUser();
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->empty());
  EXPECT_TRUE(env.UserCacheDir().has_value());
  // The endpoint name must contain the current user's name after the fixed prefix, so different
  // users get different names.
  EXPECT_NE(env.EndpointName(*user).find("Ostrelune.Lite." + *user), std::string::npos);
}

TYPED_TEST(EnvConformance, EndpointServesOneUser) {
  Env& env = this->env();
  const std::string user = EndpointUser(env, "conformance");
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();

  std::unique_ptr<Connection> server;
  // Accept blocks, so it runs on its own thread before Dial; the jthread is joined on scope exit
  // even if an ASSERT returns early.
  std::jthread acceptor([&] {
    auto c = (*listener)->Accept();
    if (c) server = std::move(*c);
  });
  auto client = env.Dial(env.EndpointName(user), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  acceptor.join();
  ASSERT_NE(server, nullptr);
  // The server side learns who connected; it must be the same user running the test.
  EXPECT_EQ(server->PeerUser().value(), env.CurrentUser().value());

  ASSERT_TRUE((*client)->Write("ping", 4).has_value());
  char buf[8] = {};
  size_t got = 0;
  // Read may return fewer bytes than asked, so reads repeat until the four bytes have arrived.
  while (got < 4) {
    auto n = server->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");

  // No more data will come, so a read under a 50 ms deadline must end with kErrTimeout rather than
  // block.
  server->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  auto timedOut = server->Read(buf, sizeof buf);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(kErrTimeout));

  // A time_point::max deadline removes the limit again before the later reads.
  server->SetDeadline(std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(server->PeerGone());
  (*client)->Close();
  bool gone = false;
  // Polls for up to 200 × 10 ms = 2 seconds, since the close may take a moment to reach the
  // server.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = server->PeerGone();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "a closed peer is seen without reading";
  // After the peer has closed, a read returns 0 bytes as a success, not an error.
  auto eof = server->Read(buf, sizeof buf);
  ASSERT_TRUE(eof.has_value()) << "end of stream is not an error";
  EXPECT_EQ(*eof, 0u);
}

TYPED_TEST(EnvConformance, SecondListenerOnTheNameFails) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so a second pipe of the same "
                    "name is created; only a real Windows run checks this";
  }
  Env& env = this->env();
  const std::string user = EndpointUser(env, "second");
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  // The first listener is still alive, so a second one on the same name must be refused.
  EXPECT_FALSE(env.Listen(user).has_value()) << "a second listener on the same name fails";
  std::unique_ptr<Connection> server;
  std::jthread acceptor([&] {
    auto c = (*listener)->Accept();
    if (c) server = std::move(*c);
  });
  auto client = env.Dial(env.EndpointName(user), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  acceptor.join();
  ASSERT_NE(server, nullptr);
  // Serving an accepted connection must not free the name for another listener.
  EXPECT_FALSE(env.Listen(user).has_value()) << "also while the accepted connection is served";
}

TYPED_TEST(EnvConformance, ChildExitCodes) {
  Env& env = this->env();
  // Checks that zero, a small code and a larger one all reach the parent exactly as the child
  // exited with them.
  for (const int want : {0, 7, 200}) {
    auto child = env.StartProcess(ChildSpecFor(env, {"exit", std::to_string(want)}));
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    EXPECT_GT((*child)->Pid(), 0);
    auto code = (*child)->Wait();
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, want);
    // Waiting again on an ended child must give the same code, not an error.
    EXPECT_EQ((*child)->Wait().value_or(-1), want) << "a second wait answers the same";
  }

  ChildSpec missing = ChildSpecFor(env, {});
  // A name under the temporary directory with a random suffix, so no such program exists.
  missing.program =
      JoinPath(env.TempDir(), "ost-no-such-program-" + std::to_string(std::random_device{}()));
  EXPECT_FALSE(env.StartProcess(missing).has_value());
  ChildSpec badDir = ChildSpecFor(env, {"exit", "0"});
  badDir.workDir = JoinPath(FreshDir(env), "missing");
  EXPECT_FALSE(env.StartProcess(badDir).has_value()) << "a missing working directory";
  ChildSpec captureIn = ChildSpecFor(env, {"exit", "0"});
  captureIn.stdinMode = StdioMode::kCapture;
  // Only output streams may be captured; asking for stdin capture must fail at start.
  EXPECT_FALSE(env.StartProcess(captureIn).has_value()) << "standard input cannot be captured";
}

TYPED_TEST(EnvConformance, ChildWaitTimesOutAndKillEndsIt) {
  Env& env = this->env();
  auto sleeper = env.StartProcess(ChildSpecFor(env, {"sleep", "60000"}));
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().Text();
  Process& proc = **sleeper;
  // The child is still sleeping, so a 50 ms wait must report kErrTimeout.
  auto early = proc.WaitFor(50ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(kErrTimeout));

  // The runner's pattern: one thread waits while another kills.
  const auto start = std::chrono::steady_clock::now();
  // Starts as an error so that a Wait that never ran still fails the check below.
  Result<int> waited = Error("not waited");
  std::jthread waiter([&] { waited = proc.Wait(); });
  // Gives the waiter time to block inside Wait before Kill is called, so the test exercises a kill
  // during a pending wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(proc.Kill().has_value());
  waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  EXPECT_NE(*waited, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "Kill ends the child at once";
  // Once ended, a zero-length WaitFor returns the stored exit code at once.
  EXPECT_EQ(proc.WaitFor(0ms).value_or(-1), *waited) << "the exit code is kept";
  EXPECT_TRUE(proc.Kill().has_value()) << "killing an ended child is no error";
}

TYPED_TEST(EnvConformance, ChildOutputCapturedWithinLimitAndDeadline) {
  Env& env = this->env();
  // RunCaptured takes stdout and stderr into one buffer, so the child's alternating writes must
  // appear in the order they were made.
  auto both = RunCaptured(env, ChildSpecFor(env, {"out-err"}), 60s);
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  EXPECT_EQ(both->exitCode, 0);
  EXPECT_EQ(both->output.bytes, "out1err1out2") << "both streams, in the order written";
  EXPECT_FALSE(both->output.truncated);
  EXPECT_FALSE(both->output.timedOut);

  ChildSpec outOnly = ChildSpecFor(env, {"out-err"});
  outOnly.stdoutMode = StdioMode::kCapture;
  // With stderr sent to the null device, only the two stdout writes remain.
  outOnly.stderrMode = StdioMode::kNull;
  auto child = env.StartProcess(outOnly);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto out = (*child)->ReadOutput(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->bytes, "out1out2");
  EXPECT_EQ((*child)->Wait().value_or(-1), 0);
  // The output was already consumed, so a read with a deadline of now returns empty at once.
  EXPECT_TRUE((*child)->ReadOutput(std::chrono::steady_clock::now())->bytes.empty())
      << "a second read has nothing";

  // A child that prints forever is cut off at the limit and killed at the
  // deadline (the version probe's 5 seconds: enough for a start under Wine or load).
  ChildSpec spew = ChildSpecFor(env, {"spew"});
  // With a 1000-byte limit the result must hold exactly 1000 bytes and be marked truncated; the
  // 5-second deadline must also end the child, so timedOut is set too.
  spew.captureLimit = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto endless = RunCaptured(env, spew, 5s);
  ASSERT_TRUE(endless.has_value()) << endless.error().Text();
  EXPECT_EQ(endless->output.bytes, std::string(1000, 'x'));
  EXPECT_TRUE(endless->output.truncated);
  EXPECT_TRUE(endless->output.timedOut);
  EXPECT_NE(endless->exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A quiet child that outlives the deadline is killed as well.
  auto slow = RunCaptured(env, ChildSpecFor(env, {"sleep", "60000"}), 100ms);
  ASSERT_TRUE(slow.has_value()) << slow.error().Text();
  EXPECT_TRUE(slow->output.timedOut);
  EXPECT_TRUE(slow->output.bytes.empty());

  auto quiet = env.StartProcess(ChildSpecFor(env, {"exit", "0"}));
  ASSERT_TRUE(quiet.has_value());
  // This spec captures nothing, so even a deadline of time_point::max must return at once with
  // empty output.
  auto none = (*quiet)->ReadOutput(std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(none.has_value()) << "nothing captured: nothing to read, no wait";
  EXPECT_TRUE(none->bytes.empty());

  ChildSpec missing = ChildSpecFor(env, {});
  missing.program = JoinPath(FreshDir(env), "missing");
  // RunCaptured must pass on the start failure rather than report an empty run.
  EXPECT_FALSE(RunCaptured(env, missing, 10s).has_value());
}

TYPED_TEST(EnvConformance, ChildArgumentsArriveUnchanged) {
  Env& env = this->env();
  // Covers quoting cases: spaces, an empty argument, embedded and lone quotes, backslashes before
  // quotes and at the end, a tab, non-ASCII text, environment and wildcard syntax, leading and
  // trailing spaces, and a network-style path.
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "say \"hi\"",
      "\"",
      "a\"b",
      "C:\\dir with space\\",
      "a\\\\b",
      "\\\"",
      "end\\\\",
      "tab\there",
      "профиль 日本 🚀",
      "--flag=a b",
      "%PATH%",
      "*?",
      "trailing ",
      " leading",
      "\\\\server\\share",
  };
  std::vector<std::string> childArgs{"args"};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  auto run = RunCaptured(env, ChildSpecFor(env, childArgs), 60s);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exitCode, 0);
  const std::vector<std::string> got = Fields(run->output.bytes);
  // Checking the count first catches arguments that were dropped (such as the empty one) or split
  // at spaces.
  ASSERT_EQ(got.size(), args.size()) << run->output.bytes;
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i], args[i]) << "argument " << i;
}

TYPED_TEST(EnvConformance, ChildEnvironmentAndWorkingDir) {
  Env& env = this->env();
  // Set in this process so that the child inherits the first name and ChildSpec.env can be seen to
  // replace the second.
  SetEnvVar("OST_PROC_TEST_INHERITED", "from parent");
  SetEnvVar("OST_PROC_TEST_REPLACED", "parent");
  ChildSpec spec = ChildSpecFor(
      env, {"env", "OST_PROC_TEST_INHERITED", "OST_PROC_TEST_REPLACED", "OST_PROC_TEST_ADDED"});
  // One entry replaces an inherited value and one adds a new variable whose value holds a space,
  // an '=' and non-ASCII text.
  spec.env = {{"OST_PROC_TEST_REPLACED", "child"}, {"OST_PROC_TEST_ADDED", "a b=ж"}};
  auto run = RunCaptured(env, spec, 60s);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(Fields(run->output.bytes), (std::vector<std::string>{"from parent", "child", "a b=ж"}));
  // The override applies only to the child; this process keeps its own value.
  EXPECT_EQ(GetEnv("OST_PROC_TEST_REPLACED"), "parent") << "ours stays as it was";

  ChildSpec badName = spec;
  // A variable name containing '=' cannot be represented, so the start must fail.
  badName.env = {{"A=B", "x"}};
  EXPECT_FALSE(env.StartProcess(badName).has_value());

  const std::string dir = FreshDir(env);
  ChildSpec inDir = ChildSpecFor(env, {"cwd"});
  inDir.workDir = dir;
  auto cwd = RunCaptured(env, inDir, 60s);
  ASSERT_TRUE(cwd.has_value()) << cwd.error().Text();
  std::error_code ec;
  // Compared as the same file rather than as strings, since the child may spell the directory
  // differently; on error equivalent returns false and the check fails.
  EXPECT_TRUE(std::filesystem::equivalent(cwd->output.bytes, dir, ec))
      << cwd->output.bytes << " vs " << dir;
}

TYPED_TEST(EnvConformance, ImagePathAndTerminateByPid) {
  Env& env = this->env();
  const ChildSpec spec = ChildSpecFor(env, {"sleep", "60000"});
  auto child = env.StartProcess(spec);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  const int64_t pid = (*child)->Pid();
  auto image = env.ProcessImagePath(pid);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
#ifdef _WIN32
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Windows paths are compared ignoring letter case.
  EXPECT_EQ(lower(*image), lower(spec.program));
#else
  EXPECT_EQ(*image, spec.program);
#endif

  const auto start = std::chrono::steady_clock::now();
  // Ending the child by id alone, not through its Process handle; Wait must then report a nonzero
  // code within 30 seconds.
  ASSERT_TRUE(env.TerminatePid(pid).has_value());
  auto code = (*child)->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // No process has this id (Windows' are multiples of 4 far below; Linux's end
  // at 4194304).
  constexpr int64_t kNoSuchPid = int64_t{1} << 30;
  // Both calls must fail for a process id that does not exist.
  EXPECT_FALSE(env.ProcessImagePath(kNoSuchPid).has_value());
  EXPECT_FALSE(env.TerminatePid(kNoSuchPid).has_value());
}

TYPED_TEST(EnvConformance, ChildrenEndWithTheirParent) {
  Env& env = this->env();
  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  // "thread": the grandchild is started from a thread that ends at once; it must
  // live on while its parent does.
  const Case cases[] = {{"from the main thread", {}}, {"from an ended thread", {"thread"}}};
  for (const auto& tc : cases) {
    // A fresh directory per case, so a lock left by the first case cannot affect the second.
    const std::string lockPath = JoinPath(FreshDir(env), "holder.lock");
    std::vector<std::string> args{"spawn-holder", lockPath};
    args.insert(args.end(), tc.extra.begin(), tc.extra.end());
    auto parent = env.StartProcess(ChildSpecFor(env, args));
    ASSERT_TRUE(parent.has_value()) << parent.error().Text();
    auto code = (*parent)->Wait();
    ASSERT_TRUE(code.has_value());
    // 104: could not bind its process tree; 105: could not start the holder;
    // 106: the holder never took the lock; 107: the holder died early.
    ASSERT_EQ(*code, 0) << tc.name;
    // The ready marker shows the grandchild really took the lock before its parent ended.
    ASSERT_TRUE(env.Exists(lockPath + ".ready"));
    // The holder was left running by its parent; it must have ended with it,
    // which frees the lock it held.
    bool freed = false;
    // Polls for up to 300 × 50 ms = 15 seconds for the grandchild to end and free the lock.
    for (int i = 0; i < 300 && !freed; ++i) {
      freed = env.LockFile(lockPath).has_value();
      if (!freed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(freed) << tc.name << ": the grandchild outlived its parent";
  }
}

#ifndef _WIN32
// Without XDG_RUNTIME_DIR the endpoint lives in a directory of its own under
// the temporary directory, created private; one that others may enter (or a
// link planted in its place) is refused rather than used.
TYPED_TEST(EnvConformance, EndpointDirectoryIsPrivate) {
  Env& env = this->env();
  // Both variables are saved because the test changes them for this process and sets them back at
  // the end.
  const std::string savedRuntime = GetEnv("XDG_RUNTIME_DIR");
  const std::string savedTmp = GetEnv("TMPDIR");
  const std::string tmp = FreshDir(env);
  // With XDG_RUNTIME_DIR empty the endpoint falls back to a folder under TMPDIR, here a fresh
  // directory of the test.
  SetEnvVar("XDG_RUNTIME_DIR", "");
  SetEnvVar("TMPDIR", tmp);
  const std::string user = EndpointUser(env, "p");
  const std::string dir = JoinPath(tmp, "ostrelune-" + user);
  {
    auto listener = env.Listen(user);
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    // rfind with a start of 0 matches only at the beginning, so this checks that the endpoint name
    // lies inside dir.
    EXPECT_EQ(env.EndpointName(user).rfind(dir + "/", 0), 0u) << env.EndpointName(user);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be 0700, accessible to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The listener above has already ended with its block; widening the folder to 0755 must make the
  // next Listen refuse it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto open = env.Listen(user);
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().Text().find("open to other users"), std::string::npos)
      << open.error().Text();
  std::filesystem::remove_all(dir);
  // The folder is replaced by a link to another directory, and Listen must refuse it instead of
  // following the link.
  ASSERT_EQ(::symlink(tmp.c_str(), dir.c_str()), 0);
  auto link = env.Listen(user);
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().Text().find("not a directory"), std::string::npos) << link.error().Text();
  SetEnvVar("XDG_RUNTIME_DIR", savedRuntime);
  SetEnvVar("TMPDIR", savedTmp);
}
#endif

TYPED_TEST(EnvConformance, CloseWakesPendingAccept) {
  Env& env = this->env();
  const std::string user = EndpointUser(env, "wake");
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> failed{false};
  // Accept runs on a thread and blocks; failed records whether it returned an error.
  std::jthread acceptor([&] { failed = !(*listener)->Accept().has_value(); });
  // Gives Accept time to start waiting before Close is called.
  std::this_thread::sleep_for(30ms);
  (*listener)->Close();
  acceptor.join();
  EXPECT_TRUE(failed);
  // Destroying the listener must free the name, so a new Listen on the same user succeeds.
  listener->reset();
  EXPECT_TRUE(env.Listen(user).has_value()) << "the name is free again after the listener ends";
}

}  // namespace
}  // namespace ost::platform
