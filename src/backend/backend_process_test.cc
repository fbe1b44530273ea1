// The real backend process over its real endpoint: start-up messages, frames,
// methods, events, shutdown and every kind of bad input.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ipc/frame.h"
#include "testing/backend_client.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::backend {
namespace {

using testing::BackendClient;
using testing::EncodeFrame;
using testing::RunCapture;
using testing::Sandbox;

// Every file under the data directory with its size and time, to show that bad
// input touches nothing.
// The shutdown step saves the desired state (switches off) on every way out;
// that file is the one left out when `skipDesired` is set.
std::string DataDirFingerprint(const std::string& dir, bool skipDesired = false) {
  std::string out;
  // Each entry adds its path, and regular files also add their size and write time. An added or
  // removed entry, or a rewritten file, changes the string.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (skipDesired && e.path().filename() == "user_user_desired_state.json") continue;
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
  // An empty argument list, a differently cased switch and a switch with a value all count as
  // missing, and each ends with status 0 and the fixed line.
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
  // Every step, failed or not, gets exactly one answer followed by one snapshot-invalidated event.
  // connect and servers.ping fail with the same ownership code that SystemProxyRuntime's refusal
  // carries, and "42" is not a valid params object.
  const Step steps[] = {
      {"unknown.method", "", "operation_failed"},
      {"connect", "", "system_proxy_ownership_not_ready"},
      {"servers.ping", "", "system_proxy_ownership_not_ready"},
      {"profiles.select", "42", "operation_failed"},
      {"servers.list", "", "operation_failed"},  // no active profile
      {"profiles.addURL", R"({"name":"n","url":"https://example.com/sub"})", "operation_failed"},
      {"snapshot", "", nullptr},
      {"stop", "", nullptr},
  };
  uint64_t lastSeq = 0;
  int n = 0;
  for (const auto& s : steps) {
    const std::string id = "req-" + std::to_string(++n);
    ASSERT_TRUE(c->Send(s.method, s.params, id));
    json::Json resp = c->Receive();
    ASSERT_TRUE(resp.is_object()) << s.method;
    EXPECT_EQ(resp["version"], 1);
    // The echoed id lets the client match each answer to its request.
    EXPECT_EQ(resp["id"], id);
    if (s.code == nullptr) {
      EXPECT_FALSE(resp.contains("error")) << s.method;
    } else {
      EXPECT_FALSE(resp.contains("result")) << s.method;
      EXPECT_EQ(resp["error"]["code"], s.code) << s.method;
    }
    json::Json ev = c->Receive();
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(ev["event"], "snapshot-invalidated");
    EXPECT_GT(ev["sequence"].get<uint64_t>(), lastSeq) << "sequence rises strictly";
    lastSeq = ev["sequence"].get<uint64_t>();
  }
  // shutdown gets its answer and its event, then the backend closes with nothing further and exits
  // 0.
  ASSERT_TRUE(c->Send("shutdown"));
  EXPECT_TRUE(c->Receive().is_object());
  EXPECT_EQ(c->Receive()["event"], "snapshot-invalidated");
  EXPECT_TRUE(c->ClosedWithoutData());
  EXPECT_EQ(c->WaitExit(), 0);
}

// One request and its answer, the raw payload kept so key order can be checked.
struct Answer {
  std::string raw;
  json::Json resp;
};

// Reads the frame directly instead of through Receive, so the raw text is kept for exact byte
// comparisons. It then consumes the event that follows every answer, so the next call starts on an
// answer. An unreadable payload leaves raw empty and resp null.
Answer Ask(BackendClient& c, const std::string& method, const std::string& params = "") {
  EXPECT_TRUE(c.Send(method, params, "x"));
  Answer a;
  auto payload = ipc::ReadFramePayload(c.Conn());
  if (payload) {
    a.raw = *payload;
    a.resp = json::Parse(a.raw).value_or(json::Json(nullptr));
  }
  EXPECT_EQ(c.Receive()["event"], "snapshot-invalidated") << method;
  return a;
}

TEST(BackendProcessTest, LocalProfileWalkThrough) {
  Sandbox sb;
  // The non-ASCII node and profile names check that such text passes through unchanged and
  // unescaped in the raw answers.
  sb.WriteFile("sample.yaml",
               "proxies:\n"
               "  - {name: 🇩🇪 Берлин, type: ss, server: a.example, port: 443, cipher: aes-128-gcm, "
               "password: x}\n"
               "  - {name: NL, type: trojan, server: b.example, port: 443, password: y}\n"
               "proxy-groups:\n"
               "  - {name: PROXY, type: select, proxies: [🇩🇪 Берлин, NL]}\n"
               "rules:\n"
               "  - MATCH,PROXY\n");
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);

  // Compared as raw text, so key order and the absence of spaces are checked as well.
  EXPECT_EQ(Ask(*c, "profiles.list").raw, R"({"version":1,"id":"x","result":[]})");
  Answer added = Ask(*c, "profiles.addLocal",
                     json::Dump(json::Json{{"path", sb.Path("sample.yaml")}, {"name", "Образец"}}));
  ASSERT_TRUE(added.resp["result"].is_string()) << added.raw;
  const std::string id = added.resp["result"];

  Answer list = Ask(*c, "profiles.list");
  // updated is taken from the answer itself because it is a time; every other field is pinned.
  EXPECT_EQ(list.raw, R"({"version":1,"id":"x","result":[{"id":")" + id +
                          R"(","name":"Образец","type":"local","updated":)" +
                          std::to_string(list.resp["result"][0]["updated"].get<int64_t>()) +
                          R"(,"upload":0,"download":0,"total":0,"expire":0}]})");

  // An id with a path component in front is refused, while the same id without it is accepted.
  EXPECT_FALSE(Ask(*c, "profiles.select", R"({"id":"../)" + id + R"("})").resp.contains("result"));
  EXPECT_FALSE(Ask(*c, "profiles.select", R"({"id":")" + id + R"("})").resp.contains("error"));

  // Before any servers.select, the selector's selected member is its first one.
  Answer servers = Ask(*c, "servers.list");
  EXPECT_EQ(servers.raw,
            R"({"version":1,"id":"x","result":{"profileId":")" + id +
                R"(","selector":"PROXY","groups":[{"name":"PROXY","type":"select",)"
                R"("members":["🇩🇪 Берлин","NL"],"providers":[],"selected":"🇩🇪 Берлин"}],)"
                R"("nodes":[{"name":"🇩🇪 Берлин","type":"ss"},{"name":"NL","type":"trojan"}]}})");

  const std::string pick =
      json::Dump(json::Json{{"profileId", id}, {"group", "PROXY"}, {"name", "NL"}});
  EXPECT_FALSE(Ask(*c, "servers.select", pick).resp.contains("error"));
  EXPECT_EQ(Ask(*c, "servers.list").resp["result"]["groups"][0]["selected"], "NL");
  const std::string wrong =
      json::Dump(json::Json{{"profileId", id}, {"group", "PROXY"}, {"name", "XX"}});
  // Selecting a name that is not a member of the group fails.
  EXPECT_EQ(Ask(*c, "servers.select", wrong).resp["error"]["code"], "operation_failed");

  Answer snap = Ask(*c, "snapshot");
  // Only the end of the snapshot is pinned. It shows the active profile, no desired or running
  // core, the system proxy off and TUN unavailable with its reason.
  const std::string tail = R"(],"activeProfile":")" + id +
                           R"(","desired":false,"running":false,"systemProxy":false,)"
                           R"("tunAvailable":false,"tunReason":"helper_security_not_ready",)"
                           R"("requiredCoreVersion":"v1.19.31"}})";
  EXPECT_TRUE(snap.raw.ends_with(tail)) << snap.raw;

  // The choice is on disk, in its own file, and goes with its profile.
  EXPECT_NE(sb.ReadFile("cache/Ostrelune.Lite/offline_nodes.json").find("\"NL\""),
            std::string::npos);
  // Profiles, settings and choices are the user's alone.
  for (const std::string& dir : {sb.NativeDataDir(), sb.Path("cache/Ostrelune.Lite")}) {
    // Every regular file in both trees must carry no group or other permission bits.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const auto perms = e.status().permissions();
      EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                std::filesystem::perms::none)
          << e.path();
    }
  }
  // Deleting the active profile clears activeProfile, and after shutdown its stored node choice is
  // gone from the choices file.
  EXPECT_FALSE(Ask(*c, "profiles.delete", R"({"id":")" + id + R"("})").resp.contains("error"));
  EXPECT_EQ(Ask(*c, "snapshot").resp["result"]["activeProfile"], "");
  ASSERT_TRUE(c->Send("shutdown"));
  EXPECT_TRUE(c->Receive().is_object());
  EXPECT_EQ(c->Receive()["event"], "snapshot-invalidated");
  EXPECT_EQ(c->WaitExit(), 0);
  const std::string data = sb.NativeDataDir();
  EXPECT_EQ(sb.ReadFile("cache/Ostrelune.Lite/offline_nodes.json").find(id), std::string::npos);
  // The desired-state file is on disk by the time the process has exited.
  EXPECT_TRUE(std::filesystem::exists(data + "/Settings/user_user_desired_state.json"));
}

TEST(BackendProcessTest, AnswerOverTheFrameLimitIsRefusedAndTheLoopGoesOn) {
  Sandbox sb;
  std::string doc = "proxies:\n";
  std::string members;
  // Twenty thousand nodes with long names make the servers.list answer larger than one frame may
  // carry.
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "node-" + std::to_string(i) + "-frankfurt-premium";
    doc += "  - {name: " + name + ", type: ss, server: h" + std::to_string(i) +
           ".example, port: 443}\n";
    members += (i ? ", " : "") + name;
  }
  doc += "proxy-groups:\n  - {name: PROXY, type: select, proxies: [" + members + "]}\n";
  sb.WriteFile("big.yaml", doc);
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  Answer added =
      Ask(*c, "profiles.addLocal", json::Dump(json::Json{{"path", sb.Path("big.yaml")}}));
  const std::string id = added.resp["result"];
  EXPECT_FALSE(Ask(*c, "profiles.select", R"({"id":")" + id + R"("})").resp.contains("error"));
  Answer big = Ask(*c, "servers.list");
  // The oversize answer becomes an operation_failed error instead of ending the connection.
  EXPECT_EQ(big.resp["error"]["code"], "operation_failed") << big.raw.substr(0, 200);
  EXPECT_EQ(Ask(*c, "snapshot").resp["result"]["activeProfile"], id) << "the loop goes on";
  ASSERT_TRUE(c->Send("shutdown"));
  EXPECT_TRUE(c->Receive().is_object());
  EXPECT_EQ(c->WaitExit(), 0);
}

TEST(BackendProcessTest, DamagedIndexIsReportedAtStartUp) {
  Sandbox sb;
  // A cut-off JSON document that cannot be decoded as the index.
  sb.WriteFile("cache/Ostrelune.Lite/profiles/index.json", "[{\"id\": ");
  auto r = RunCapture(testing::BackendPath() + " --native-lite");
  // A damaged index is not the fatal kind of start-up error, so the status is 0.
  EXPECT_EQ(r.status, 0);
  // The fixed line, then the file and the cause.
  const std::string head =
      "profile index invalid: " + sb.NativeDataDir() + "/profiles/index.json: ";
  // rfind at position 0 checks that the text starts with head, and the size check requires some
  // cause after it.
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), head.size() + 1) << r.err;
  EXPECT_EQ(sb.ReadFile("cache/Ostrelune.Lite/profiles/index.json"), "[{\"id\": ")
      << "the damaged file is left for the user";
}

TEST(BackendProcessTest, DesiredStateThatCannotBeSavedEndsStartUpWithAFailure) {
  Sandbox sb;
  // A directory where the desired-state file belongs: every save of it fails.
  std::filesystem::create_directories(
      sb.Path("cache/Ostrelune.Lite/Settings/user_user_desired_state.json"));
  // Saving the desired state fails, the one start-up error that ends with a non-zero status.
  auto r = RunCapture(testing::BackendPath() + " --native-lite");
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(r.err.empty());
}

TEST(BackendProcessTest, BadInputEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // substr keeps only the first million characters, all of them opening brackets, so the payload
  // is a million unclosed arrays.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // Each case breaks the frame header, the JSON or the request envelope. In every case but the
  // truncated one, the backend closes without answering.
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
    // Each case gets a fresh sandbox and process, so one case cannot affect the next.
    Sandbox sb;
    auto c = BackendClient::Start();
    ASSERT_NE(c, nullptr) << tc.name;
    // A first answer shows that start-up, which writes the settings files, is over.
    ASSERT_TRUE(c->Send("snapshot"));
    ASSERT_TRUE(c->Receive().is_object());
    ASSERT_TRUE(c->Receive().is_object());
    // Taken after the first answer, so start-up's own writes are already part of the baseline.
    const std::string before = DataDirFingerprint(sb.NativeDataDir(), true);
    ASSERT_TRUE(c->SendRaw(tc.bytes)) << tc.name;
    // The truncated case leaves the backend waiting for the rest of its payload, so the client
    // hangs up itself.
    if (tc.name == std::string("truncated payload"))
      c->Conn().Close();
    else
      EXPECT_TRUE(c->ClosedWithoutData()) << tc.name << ": no answer, connection closed";
    EXPECT_EQ(c->WaitExit(), 0) << tc.name;
    EXPECT_EQ(DataDirFingerprint(sb.NativeDataDir(), true), before)
        << tc.name << ": nothing touched";
  }
}

TEST(BackendProcessTest, SecondInstanceRefused) {
  Sandbox sb;
  auto first = BackendClient::Start();
  ASSERT_NE(first, nullptr);
  // A second start on the same data directory while the first runs is refused with status 1 and
  // the in-use line.
  auto same = RunCapture(testing::BackendPath() + " --native-lite");
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.err, "data directory is already in use or inaccessible\n");

  // Another data directory but the same user's endpoint: the pipe refuses.
  auto other = RunCapture("XDG_CACHE_HOME=" + sb.Path("other") + " " + testing::BackendPath() +
                          " --native-lite");
  // A second data directory passes the directory check but not the endpoint, which is per user, so
  // the start ends with status 0 and a line naming the endpoint.
  EXPECT_EQ(other.status, 0);
  const std::string endpoint = sb.Path("run") + "/Ostrelune.Lite." + std::to_string(::getuid());
  EXPECT_EQ(other.err.rfind("native endpoint unavailable: " + endpoint + ": ", 0), 0u) << other.err;

  // A killed backend leaves its lock file and socket behind; neither blocks a new start.
  ASSERT_TRUE(first->Proc().Kill());
  first->WaitExit();
  first.reset();
  // After a kill, the stale lock file and socket remain, and a new backend still starts and
  // serves.
  auto again = BackendClient::Start();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(std::filesystem::exists(sb.NativeDataDir() + "/.owner.lock"));
  ASSERT_TRUE(again->Send("shutdown"));
  EXPECT_TRUE(again->Receive().is_object());
  EXPECT_EQ(again->WaitExit(), 0);
}

// One process serves one front end: while it does, a second client is refused
// at once instead of being left waiting for an answer that never comes.
TEST(BackendProcessTest, SecondClientIsRefusedWhileOneIsServed) {
  Sandbox sb;
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Send("snapshot"));
  ASSERT_TRUE(c->Receive().is_object());
  ASSERT_TRUE(c->Receive().is_object());
  platform::Env& env = platform::Default();
  // While the first client is connected, a second dial to the same endpoint must fail within 300
  // ms.
  auto second =
      env.Dial(env.EndpointName(env.CurrentUser().value()), std::chrono::milliseconds(300));
  EXPECT_FALSE(second.has_value()) << "a second client got connected and would hang";
  ASSERT_TRUE(c->Send("snapshot")) << "the first client is still served";
  EXPECT_TRUE(c->Receive().is_object());
  ASSERT_TRUE(c->Send("shutdown"));
  EXPECT_TRUE(c->Receive().is_object());
  EXPECT_EQ(c->WaitExit(), 0);
}

// A request whose front end went away is cancelled with it, instead of running
// to its 60-second limit with the process (and its data directory) held.
TEST(BackendProcessTest, RequestEndsWhenItsFrontEndGoesAway) {
  Sandbox sb;
  testing::TestServer srv;
  std::atomic<bool> asked{false};
  // The handler waits two minutes, well past the 30-second bound the test checks.
  srv.Srv().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    srv.Nap(std::chrono::seconds(120));  // never answers in time
    res.set_content("proxies: []\n", "text/yaml");
  });
  srv.Start();
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Send("profiles.addURL", R"({"name":"n","url":")" + srv.URL("/sub") + R"("})"));
  // Polls up to 1000 times at 10 ms, about ten seconds, until the fetch has reached the server.
  for (int i = 0; i < 1000 && !asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  const auto gone = std::chrono::steady_clock::now();
  // Closing mid-request must cancel the fetch, so the process exits within 30 seconds.
  c->Conn().Close();
  EXPECT_EQ(c->WaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(30))
      << "the request ran on after its front end left";
}

TEST(BackendProcessTest, IdleDeadlineAndPeerCloseEndTheProcess) {
  Sandbox sb;
  // The 300 ms I/O deadline applies only to this start; clearing it right after keeps the next
  // start on the default.
  testing::SetEnvVar("OSTRELUNE_TEST_IO_DEADLINE_MS", "300");
  auto idle = BackendClient::Start();
  testing::SetEnvVar("OSTRELUNE_TEST_IO_DEADLINE_MS", "");
  ASSERT_NE(idle, nullptr);
  // With no request within the deadline, the backend closes without sending anything and exits 0.
  EXPECT_TRUE(idle->ClosedWithoutData());
  EXPECT_EQ(idle->WaitExit(), 0);

  auto closing = BackendClient::Start();
  ASSERT_NE(closing, nullptr);
  // A client that closes at once also ends the process with status 0.
  closing->Conn().Close();
  EXPECT_EQ(closing->WaitExit(), 0);
}

TEST(BackendProcessTest, InterruptBeforeConnectEndsTheProcess) {
  Sandbox sb;
  platform::ChildSpec spec;
  spec.program = testing::BackendPath();
  spec.args = {"--native-lite"};
  auto proc = platform::Default().StartProcess(spec);
  ASSERT_TRUE(proc.has_value());
  const std::string sock = sb.Path("run") + "/Ostrelune.Lite." + std::to_string(::getuid());
  // Waits up to 400 times 5 ms for the socket file to appear.
  for (int i = 0; i < 400 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(sock));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the accept
  ::kill(static_cast<pid_t>((*proc)->Pid()), SIGINT);
  // SIGINT cancels the root context, and the watcher then closes the listener, so the pending
  // accept fails and Run returns 0.
  EXPECT_EQ((*proc)->Wait().value_or(-1), 0) << "the pending accept fails and the process ends";
}

TEST(BackendProcessTest, FrontEndGoneMidAnswerDoesNotKillTheProcess) {
  Sandbox sb;
  auto c = BackendClient::Start();
  ASSERT_NE(c, nullptr);
  // Many requests, then hang up without reading: the backend's writes hit a
  // closed socket and must end the loop, not the process by SIGPIPE.
  std::string burst;
  // Each of these requests yields an answer and an event that the client never reads.
  for (int i = 0; i < 2000; ++i) {
    burst += EncodeFrame(R"({"version":1,"id":"x","method":"connect"})");
  }
  ASSERT_TRUE(c->SendRaw(burst));
  c->Conn().Close();
  EXPECT_EQ(c->WaitExit(), 0) << "a signal death would report 128+signal";
}

TEST(BackendProcessTest, PeerOfAnotherUserIsDropped) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Sandbox sb;
  platform::ChildSpec spec;
  spec.program = testing::BackendPath();
  spec.args = {"--native-lite"};
  auto proc = platform::Default().StartProcess(spec);
  ASSERT_TRUE(proc.has_value());
  const std::string sock = sb.Path("run") + "/Ostrelune.Lite." + std::to_string(::getuid());
  for (int i = 0; i < 400 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may connect";
  // Open it up so that another account gets past the file mode, as a client the
  // security descriptor admits would; the peer check must still refuse it.
  ::chmod(sock.c_str(), 0666);
  ::chmod(sb.Path("run").c_str(), 0755);
  ::chmod(sb.Root().c_str(), 0755);
  // A child process that drops to the "nobody" account connects and asks. It
  // enters the socket's directory first and connects by a relative name, so the
  // directories above (a private temporary directory, say) need not admit it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, each failure has its own exit code: 6 for chdir, 4 for dropping privileges, 5
  // for connect, and 3 if any byte is read. 0 means the backend dropped the connection.
  if (pid == 0) {
    if (::chdir(sb.Path("run").c_str()) != 0) _exit(6);
    // Supplementary groups and the group id are dropped before the user id, since after setuid the
    // process could no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(4);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = std::filesystem::path(sock).filename().string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(5);
    const std::string frame = EncodeFrame(R"({"version":1,"id":"a","method":"snapshot"})");
    // MSG_NOSIGNAL turns a write to the dropped socket into an error instead of a SIGPIPE that
    // would kill the child.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(0);  // already dropped
    char b;
    _exit(::read(fd, &b, 1) > 0 ? 3 : 0);  // end of stream or reset: nothing was sent
  }
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  EXPECT_TRUE(WIFEXITED(wst));
  EXPECT_EQ(WEXITSTATUS(wst), 0) << "the connection is dropped without a byte";
  if (WEXITSTATUS(wst) != 0) (void)(*proc)->Kill();  // no peer came to stop it
  auto code = (*proc)->Wait();
  // Dropping a peer of another user is an ordinary end of Run, so the exit status is 0.
  EXPECT_EQ(code.value_or(-1), 0);
}

}  // namespace
}  // namespace ost::backend
