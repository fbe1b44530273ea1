// One suite for every Env implementation present in this build: the same
// behaviour is expected of the POSIX and the Windows code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/device_facts.h"
#include "platform/env.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ost::platform {
namespace {

using namespace std::chrono_literals;

// The test binary doubles as the child program of the process tests: started
// with kChildModeVar set, it plays its part before any test runs.
//   exit7          exits with code 7
//   sleep          sleeps for a minute
//   hold-lock      locks the file kChildPathVar names, creates "<path>.ready", sleeps
//   spawn-holder   binds its own process tree, starts a hold-lock child, waits
//                  until it is ready and exits 0, leaving the child behind
constexpr char kChildModeVar[] = "OST_ENV_TEST_CHILD";
constexpr char kChildPathVar[] = "OST_ENV_TEST_PATH";

void SetEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

void SetChildMode(const std::string& mode) { SetEnvVar(kChildModeVar, mode); }

ChildSpec SelfSpec(Env& env) {
  ChildSpec spec;
  spec.program = env.ExecutablePath().value_or("");
  spec.args = {"--gtest_list_tests"};  // what a child that missed its mode would do
  spec.workDir = env.TempDir();
  spec.hideWindow = true;
  spec.creationFlags = kCreateNoWindow;
  return spec;
}

[[noreturn]] void PlayChild(const std::string& mode) {
  Env& env = Default();
  const std::string path = GetEnv(kChildPathVar);
  if (mode == "exit7") std::exit(7);
  if (mode == "sleep") {
    std::this_thread::sleep_for(60s);
    std::exit(0);
  }
  if (mode == "hold-lock") {
    auto lock = env.LockFile(path);
    if (!lock) std::exit(3);
    if (!env.WriteNewFileSynced(path + ".ready", "", 0644)) std::exit(3);
    std::this_thread::sleep_for(60s);
    std::exit(0);
  }
  if (mode == "spawn-holder") {
    if (!env.OwnProcessTree()) std::exit(4);
    SetChildMode("hold-lock");
    auto holder = env.StartProcess(SelfSpec(env));
    if (!holder) std::exit(5);
    for (int i = 0; i < 400 && !env.Exists(path + ".ready"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (!env.Exists(path + ".ready")) std::exit(6);
    (void)holder->release();  // left running: it must end with this process
    std::_Exit(0);
  }
  std::exit(2);
}

[[maybe_unused]] const bool kIsChild = [] {
  const std::string mode = GetEnv(kChildModeVar);
  if (!mode.empty()) PlayChild(mode);
  return false;
}();

struct NativeEnv {
  static Env& Get() { return Default(); }
};

// What the tests leave in the temporary directory (folders, the endpoints'
// lock files), removed when the test program ends.
class Leftovers {
 public:
  ~Leftovers() {
    std::error_code ec;
    for (const auto& d : dirs_) std::filesystem::remove_all(std::filesystem::path(d), ec);
  }
  void Add(std::string dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(std::move(dir));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

Leftovers& TestLeftovers() {
  static Leftovers made;
  return made;
}

std::string FreshDir(Env& env) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::string dir = JoinPath(
      env.TempDir(), "ost-env-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  EXPECT_TRUE(env.CreateDirs(dir, 0755).has_value());
  TestLeftovers().Add(dir);
  return dir;
}

// A user name of its own for an endpoint test; the endpoint's lock file (a
// file beside a Unix-domain socket, nothing for a named pipe) goes at the end.
std::string EndpointUser(Env& env, const std::string& prefix) {
  std::string user = prefix + std::to_string(std::random_device{}());
  TestLeftovers().Add(env.EndpointName(user) + ".lock");
  return user;
}

template <class T>
class EnvConformance : public ::testing::Test {
 protected:
  Env& env() { return T::Get(); }
};

using Implementations = ::testing::Types<NativeEnv>;
TYPED_TEST_SUITE(EnvConformance, Implementations);

TYPED_TEST(EnvConformance, FilesWriteRenameRemove) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string a = JoinPath(dir, "a.txt");
  const std::string b = JoinPath(dir, "b.txt");
  ASSERT_TRUE(env.WriteNewFileSynced(a, "hello ж", 0644).has_value());
  EXPECT_FALSE(env.WriteNewFileSynced(a, "again", 0644).has_value()) << "creation is exclusive";
  EXPECT_EQ(env.ReadFile(a).value(), "hello ж");
  EXPECT_EQ(env.FileSize(a).value(), 8);
  ASSERT_TRUE(env.WriteNewFileSynced(b, "old", 0644).has_value());
  ASSERT_TRUE(env.SyncFile(a).has_value());
  EXPECT_EQ(env.ReadFile(a).value(), "hello ж") << "a flush leaves the content alone";
  EXPECT_FALSE(env.SyncFile(JoinPath(dir, "missing.txt")).has_value());
  ASSERT_TRUE(env.RenameReplace(a, b).has_value());
  EXPECT_FALSE(env.Exists(a));
  EXPECT_EQ(env.ReadFile(b).value(), "hello ж");
  EXPECT_TRUE(env.RemoveFile(b).has_value());
  EXPECT_TRUE(env.RemoveFile(b).has_value()) << "removing a missing file is no error";
  EXPECT_FALSE(env.ReadFile(b).has_value());
  const std::string deep = JoinPath(JoinPath(dir, "x"), "y");
  EXPECT_TRUE(env.CreateDirs(deep, 0755).has_value());
  EXPECT_TRUE(env.CreateDirs(deep, 0755).has_value()) << "existing directories are fine";
  EXPECT_TRUE(env.Exists(deep));
  EXPECT_FALSE(env.ReadFile(deep).has_value()) << "a directory is not a readable file";
}

TYPED_TEST(EnvConformance, PathExistsTellsMissingFromUnknown) {
  Env& env = this->env();
  const std::string dir = FreshDir(env);
  const std::string file = JoinPath(dir, "f.txt");
  ASSERT_TRUE(env.WriteNewFileSynced(file, "x", 0644).has_value());
  EXPECT_EQ(env.PathExists(file).value(), true);
  EXPECT_EQ(env.PathExists(dir).value(), true);
  EXPECT_EQ(env.PathExists(JoinPath(dir, "missing")).value(), false);
  EXPECT_EQ(env.PathExists(JoinPath(JoinPath(dir, "no-dir"), "x")).value(), false);
#ifndef _WIN32
  EXPECT_EQ(env.PathExists(JoinPath(file, "x")).value(), false) << "a file is no directory";
  // A loop of symbolic links cannot be told present or missing: an error, and
  // Exists counts it as present so nothing is reset on its account.
  const std::string loop = JoinPath(dir, "loop");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_FALSE(env.PathExists(JoinPath(loop, "x")).has_value());
  EXPECT_TRUE(env.Exists(JoinPath(loop, "x")));
#endif

  auto names = env.ListDir(dir);
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  std::sort(names->begin(), names->end());
  std::vector<std::string> want = {"f.txt"};
#ifndef _WIN32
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
  EXPECT_NE(env.EndpointName(*user).find("Ostrelune.Lite." + *user), std::string::npos);
}

TYPED_TEST(EnvConformance, EndpointServesOneUser) {
  Env& env = this->env();
  const std::string user = EndpointUser(env, "conformance");
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();

  std::unique_ptr<Connection> server;
  std::jthread acceptor([&] {
    auto c = (*listener)->Accept();
    if (c) server = std::move(*c);
  });
  auto client = env.Dial(env.EndpointName(user), 5s);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  acceptor.join();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->PeerUser().value(), env.CurrentUser().value());

  ASSERT_TRUE((*client)->Write("ping", 4).has_value());
  char buf[8] = {};
  size_t got = 0;
  while (got < 4) {
    auto n = server->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");

  server->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  auto timedOut = server->Read(buf, sizeof buf);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(kErrTimeout));

  server->SetDeadline(std::chrono::steady_clock::time_point::max());
  (*client)->Close();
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
  EXPECT_FALSE(env.Listen(user).has_value()) << "also while the accepted connection is served";
}

TYPED_TEST(EnvConformance, ChildProcessExitAndKill) {
  Env& env = this->env();
  ChildSpec spec = SelfSpec(env);
  ASSERT_FALSE(spec.program.empty());

  SetChildMode("exit7");
  auto child = env.StartProcess(spec);
  SetChildMode("");
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_GT((*child)->Pid(), 0);
  auto code = (*child)->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().Text();
  EXPECT_EQ(*code, 7);

  SetChildMode("sleep");
  auto sleeper = env.StartProcess(spec);
  SetChildMode("");
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().Text();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*sleeper)->Kill().has_value());
  auto killed = (*sleeper)->Wait();
  ASSERT_TRUE(killed.has_value());
  EXPECT_NE(*killed, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "Kill ends the child at once";
  EXPECT_TRUE((*sleeper)->Kill().has_value()) << "killing an ended child is no error";

  spec.program =
      JoinPath(env.TempDir(), "ost-no-such-program-" + std::to_string(std::random_device{}()));
  EXPECT_FALSE(env.StartProcess(spec).has_value());
}

TYPED_TEST(EnvConformance, ChildrenEndWithTheirParent) {
  Env& env = this->env();
  const std::string lockPath = JoinPath(FreshDir(env), "holder.lock");
  SetEnvVar(kChildPathVar, lockPath);
  SetChildMode("spawn-holder");
  auto parent = env.StartProcess(SelfSpec(env));
  SetChildMode("");
  SetEnvVar(kChildPathVar, "");
  ASSERT_TRUE(parent.has_value()) << parent.error().Text();
  auto code = (*parent)->Wait();
  ASSERT_TRUE(code.has_value());
  // 4: could not bind its process tree; 5: could not start the holder;
  // 6: the holder never took the lock.
  ASSERT_EQ(*code, 0);
  ASSERT_TRUE(env.Exists(lockPath + ".ready"));
  // The holder was left running by its parent; it must have ended with it,
  // which frees the lock it held.
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    freed = env.LockFile(lockPath).has_value();
    if (!freed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(freed) << "the grandchild outlived its parent";
}

TYPED_TEST(EnvConformance, CloseWakesPendingAccept) {
  Env& env = this->env();
  const std::string user = EndpointUser(env, "wake");
  auto listener = env.Listen(user);
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> failed{false};
  std::jthread acceptor([&] { failed = !(*listener)->Accept().has_value(); });
  std::this_thread::sleep_for(30ms);
  (*listener)->Close();
  acceptor.join();
  EXPECT_TRUE(failed);
  listener->reset();
  EXPECT_TRUE(env.Listen(user).has_value()) << "the name is free again after the listener ends";
}

}  // namespace
}  // namespace ost::platform
