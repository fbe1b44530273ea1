// What a POSIX child inherits: its three standard streams and nothing else,
// even descriptors opened without close-on-exec.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/env.h"

namespace ost::platform {
namespace {

TEST(PosixProcessTest, OnlyStandardStreamsReachTheChild) {
  Env& env = Default();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec: a plain exec would pass both ends on
  const std::string self = env.ExecutablePath().value_or("");
  ChildSpec spec;
  spec.program = self.substr(0, self.rfind('/')) + "/platform_test_child";
  spec.args = {"sleep", "60000"};
  auto child = env.StartProcess(spec);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ::close(p[1]);
  // With our write end closed, the read end sees the end of the stream unless
  // the child holds a copy.
  pollfd pfd{p[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the child holds the write end";
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0);
  ::close(p[0]);
  EXPECT_TRUE((*child)->Kill().has_value());
}

// A backend that leads its process group (the first command of a shell
// pipeline) ends its own children on the way out, never the other members of
// the group it leads.
TEST(PosixProcessTest, ExitEndsOurChildrenButNotOurGroup) {
  const std::string self = Default().ExecutablePath().value_or("");
  const std::string child = self.substr(0, self.rfind('/')) + "/platform_test_child";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {  // another member of the pipeline
      ::close(out[0]);
      ::close(out[1]);
      ::pause();
      _exit(0);
    }
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(child.c_str(), child.c_str(), "own-tree-exit", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(leader, &st, 0), leader);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const pid_t sleeper = static_cast<pid_t>(std::atoi(text.c_str()));
  ASSERT_GT(sleeper, 0) << text;

  // The sibling shares the leader's group; it must still be there.
  bool siblingAlive = ::kill(-leader, 0) == 0;
  EXPECT_TRUE(siblingAlive) << "the exit handler signalled the group it was started in";
  // The sleeper was ours: it goes (an orphan is reaped by init).
  bool sleeperGone = false;
  for (int i = 0; i < 200 && !sleeperGone; ++i) {
    sleeperGone = ::kill(sleeper, 0) != 0;
    if (!sleeperGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sleeperGone);
  ::kill(-leader, SIGKILL);
}

}  // namespace
}  // namespace ost::platform
