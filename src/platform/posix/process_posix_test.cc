// What a POSIX child inherits: its three standard streams and nothing else,
// even descriptors opened without close-on-exec.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace ost::platform
