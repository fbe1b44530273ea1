// The real backend process over its real endpoint: start-up messages, frames,
// methods, events, shutdown and every kind of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "testing/backend_client.h"
#include "testing/sandbox.h"

namespace ost::backend {
namespace {

using testing::BackendClient;
using testing::EncodeFrame;
using testing::RunCapture;
using testing::Sandbox;

// Every file under the data directory with its size and time, to show that bad
// input touches nothing.
std::string DataDirFingerprint(const std::string& dir) {
  std::string out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out += e.path().string();
    if (e.is_regular_file()) {
      out += ":" + std::to_string(e.file_size()) + ":" +
             std::to_string(e.last_write_time().time_since_epoch().count());
    }
    out += "\n";
  }
  return out;
}

TEST(BackendProcessTest, SwitchIsRequired) {
  Sandbox sb;
  for (const char* args : {"", "--Native-Lite", "--native-lite=1"}) {
    auto r = RunCapture(testing::BackendPath() + " " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.err, "--native-lite required\n") << args;
  }
}

TEST(BackendProcessTest, ServesMethodsAndShutsDown) {
  Sandbox sb;
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);

  struct Step {
    const char* method;
    const char* params;
    const char* code;  // null: success expected
  };
  // Until the lite service is wired in, every operation reports failure.
  const Step steps[] = {
      {"unknown.method", "", "operation_failed"},
      {"connect", "", "system_proxy_ownership_not_ready"},
      {"servers.ping", "", "system_proxy_ownership_not_ready"},
      {"profiles.select", "42", "operation_failed"},
      {"snapshot", "", "operation_failed"},
  };
  uint64_t lastSeq = 0;
  int n = 0;
  for (const auto& s : steps) {
    const std::string id = "req-" + std::to_string(++n);
    ASSERT_TRUE(c->Send(s.method, s.params, id));
    json::Json resp = c->Receive();
    ASSERT_TRUE(resp.is_object()) << s.method;
    EXPECT_EQ(resp["version"], 1);
    EXPECT_EQ(resp["id"], id);
    EXPECT_FALSE(resp.contains("result")) << s.method;
    EXPECT_EQ(resp["error"]["code"], s.code) << s.method;
    json::Json ev = c->Receive();
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(ev["event"], "snapshot-invalidated");
    EXPECT_GT(ev["sequence"].get<uint64_t>(), lastSeq) << "sequence rises strictly";
    lastSeq = ev["sequence"].get<uint64_t>();
  }
  ASSERT_TRUE(c->Send("shutdown"));
  EXPECT_TRUE(c->Receive().is_object());
  EXPECT_EQ(c->Receive()["event"], "snapshot-invalidated");
  EXPECT_TRUE(c->ClosedWithoutData());
  EXPECT_EQ(c->WaitExit(), 0);
}

TEST(BackendProcessTest, BadInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const Case cases[] = {
      {"zero length", std::string(4, '\0')},
      {"oversize length", std::string("\x01\x00\x10\x00", 4)},
      {"not JSON", EncodeFrame("hello")},
      {"version 2", EncodeFrame(R"({"version":2,"id":"a","method":"snapshot"})")},
      {"missing id", EncodeFrame(R"({"version":1,"method":"snapshot"})")},
      {"version as text", EncodeFrame(R"({"version":"1","id":"a","method":"snapshot"})")},
      {"deep nesting", EncodeFrame(deep.substr(0, 1000000))},
      {"truncated payload", std::string("\x20\x00\x00\x00{\"ver", 9)},
  };
  for (const auto& tc : cases) {
    Sandbox sb;
    auto c = BackendClient::Start();
    ASSERT_NE(c, nullptr) << tc.name;
    const std::string before = DataDirFingerprint(sb.NativeDataDir());
    ASSERT_TRUE(c->SendRaw(tc.bytes)) << tc.name;
    if (tc.name == std::string("truncated payload")) c->Conn().Close();
    else EXPECT_TRUE(c->ClosedWithoutData()) << tc.name << ": no answer, connection closed";
    EXPECT_EQ(c->WaitExit(), 0) << tc.name;
    EXPECT_EQ(DataDirFingerprint(sb.NativeDataDir()), before) << tc.name << ": nothing touched";
  }
}

TEST(BackendProcessTest, SecondInstanceRefused) {
  Sandbox sb;
  auto first = BackendClient::Start();
  ASSERT_NE(first, nullptr);
  auto same = RunCapture(testing::BackendPath() + " --native-lite");
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "data directory is already in use or inaccessible\n");

  // Another data directory but the same user's endpoint: the pipe refuses.
  auto other = RunCapture("XDG_CACHE_HOME=" + sb.Path("other") + " " + testing::BackendPath() +
                          " --native-lite");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err, "native endpoint unavailable\n");

  // A killed backend leaves its lock file and socket behind; neither blocks a new start.
  ASSERT_TRUE(first->Proc().Kill());
  first->WaitExit();
  first.reset();
  auto again = BackendClient::Start();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(std::filesystem::exists(sb.NativeDataDir() + "/.owner.lock"));
  ASSERT_TRUE(again->Send("shutdown"));
  EXPECT_TRUE(again->Receive().is_object());
  EXPECT_EQ(again->WaitExit(), 0);
}

TEST(BackendProcessTest, IdleDeadlineAndPeerCloseEndTheProcess) {
  Sandbox sb;
  testing::SetEnvVar("OSTRELUNE_TEST_IO_DEADLINE_MS", "300");
  auto idle = BackendClient::Start();
  testing::SetEnvVar("OSTRELUNE_TEST_IO_DEADLINE_MS", "");
  ASSERT_NE(idle, nullptr);
  EXPECT_TRUE(idle->ClosedWithoutData());
  EXPECT_EQ(idle->WaitExit(), 0);

  auto closing = BackendClient::Start();
  ASSERT_NE(closing, nullptr);
  closing->Conn().Close();
  EXPECT_EQ(closing->WaitExit(), 0);
}

TEST(BackendProcessTest, FrontEndGoneMidAnswerDoesNotKillTheProcess) {
  Sandbox sb;
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  // Many requests, then hang up without reading: the backend's writes hit a
  // closed socket and must end the loop, not the process by SIGPIPE.
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    burst += EncodeFrame(R"({"version":1,"id":"x","method":"connect"})");
  }
  ASSERT_TRUE(c->SendRaw(burst));
  c->Conn().Close();
  EXPECT_EQ(c->WaitExit(), 0) << "a signal death would report 128+signal";
}

TEST(BackendProcessTest, PeerOfAnotherUserIsDropped) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Sandbox sb;
  platform::ChildSpec spec;
  spec.program = testing::BackendPath();
  spec.args = {"--native-lite"};
  auto proc = platform::Default().StartProcess(spec);
  ASSERT_TRUE(proc.has_value());
  const std::string sock = sb.Path("run") + "/Ostrelune.Lite.0";
  for (int i = 0; i < 400 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may connect";
  // Open it up so that another account gets past the file mode, as a client the
  // security descriptor admits would; the peer check must still refuse it.
  ::chmod(sock.c_str(), 0666);
  ::chmod(sb.Path("run").c_str(), 0755);
  ::chmod(sb.Root().c_str(), 0755);
  // A child process that drops to the "nobody" account connects and asks.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(4);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(5);
    const std::string frame = EncodeFrame(R"({"version":1,"id":"a","method":"snapshot"})");
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(0);  // already dropped
    char b;
    _exit(::read(fd, &b, 1) > 0 ? 3 : 0);  // end of stream or reset: nothing was sent
  }
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  EXPECT_TRUE(WIFEXITED(wst));
  EXPECT_EQ(WEXITSTATUS(wst), 0) << "the connection is dropped without a byte";
  auto code = (*proc)->Wait();
  EXPECT_EQ(code.value_or(-1), 0);
}

}  // namespace
}  // namespace ost::backend
