/*
 * Tests CoreRunner, which launches the core executable from the data layout, records its id in a
 * pid file, reports exits it did not ask for through an exit callback, and can route start and
 * stop through a helper service instead. RunnerTest copies the fake core program into a sandboxed
 * layout and writes a runtime config naming a free API port. Each test builds its runners through
 * newRunner, whose callback feeds Exits. HelperRunnerTest answers helper requests in-process from
 * a Script shared under a mutex, while HelperProcessTest runs a separate helper process steered
 * through a JSON control file. Process ends and API readiness are asynchronous, so the tests poll
 * with short sleeps.
 */
#include "coreproc/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/applog.h"
#include "base/strings.h"
#include "coreproc/api_client.h"
#include "platform/native_env.h"
#include "testing/fake_core_home.h"
#include "testing/fake_helper.h"
#include "testing/sandbox.h"

namespace ost::coreproc {
namespace {

namespace fs = std::filesystem;

// Collects exit callbacks.
struct Exits {
  // Guards messages; the callback thread and the test thread both touch it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;

  void Add(const std::string& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
    cv.notify_all();
  }
  // Returns false when fewer than n messages arrived within d. The predicate also covers messages
  // added before the wait began and spurious wakeups.
  bool WaitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return messages.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

// Substring match against the payload of every entry the app log holds when called.
bool logHas(std::string_view text) {
  for (const auto& e : logger::AppLogs().Entries()) {
    if (e.Payload.find(text) != std::string::npos) return true;
  }
  return false;
}

// Image paths as the system compares them: either separator, any letter case
// (Windows reports the path of a running image in its own spelling).
bool samePath(std::string a, std::string b) {
  // Backslashes become slashes before the case-folded compare, so "C:\Core\X.exe" and
  // "c:/core/x.exe" are equal.
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '\\', '/');
  return ToLowerASCII(a) == ToLowerASCII(b);
}

// Runner options changed by `f`.
CoreRunner::Options opts(const std::function<void(CoreRunner::Options&)>& f) {
  CoreRunner::Options o;
  f(o);
  return o;
}

// A data directory with the fake core installed as the core executable.
class RunnerTest : public ::testing::Test {
 protected:
  // Directories come first because copy_file does not create parents. The runtime config points
  // the external controller at a free port so the tests can ping the core's API.
  void SetUp() override {
    layout_ = foundation::Layout(box_.Path("app"), box_.Path("data"));
    fs::create_directories(layout_.GetCoreBinDir());
    fs::copy_file(testing::FakeCoreProgram(), corePath());
    fs::create_directories(layout_.GetRuntimeDir());
    home_ = std::make_unique<testing::FakeCoreHome>(layout_.GetCoreBinDir());
    apiPort_ = testing::FreeLocalPort();
    std::ofstream(layout_.GetRuntimeConfigPath())
        << "external-controller: 127.0.0.1:" << apiPort_ << "\nmode: rule\n";
  }

  std::string corePath() const { return platform::JoinPath(layout_.GetCoreBinDir(), kCoreExeName); }

  // Every exit that reaches the callback must be unintentional, so an intentional Stop that
  // reported through it would fail the test; each reported exit is counted in exits_.
  std::unique_ptr<CoreRunner> newRunner(CoreRunner::Options opts = {}) {
    auto r = std::make_unique<CoreRunner>(env_, layout_, std::move(opts));
    r->SetOnExitCallback([this](bool intentional, const std::string& m) {
      EXPECT_FALSE(intentional);
      exits_.Add(m);
    });
    return r;
  }

  // Reads the first whitespace-separated token; a missing or empty pid file yields an empty
  // string.
  std::string pidFile() const {
    std::ifstream in(layout_.GetPidFilePath());
    std::string s;
    in >> s;
    return s;
  }

  testing::Sandbox box_;
  platform::NativeEnv env_;
  foundation::Layout layout_;
  std::unique_ptr<testing::FakeCoreHome> home_;
  // Port written into the runtime config in SetUp and pinged by the API tests.
  int apiPort_ = 0;
  Exits exits_;
};

TEST_F(RunnerTest, StartServesTheAPIAndStopIsNoCrash) {
  auto runner = newRunner();
  ASSERT_TRUE(runner->Start(Context(), false));
  ASSERT_TRUE(runner->IsRunning());
  const int64_t pid = runner->Pid();
  // Start must have written the launched core's id to the pid file.
  EXPECT_EQ(pidFile(), std::to_string(pid));
  auto image = env_.ProcessImagePath(pid);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_TRUE(samePath(*image, corePath())) << *image << " vs " << corePath();

  APIClient api({});
  api.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(apiPort_));
  // Starts failed so the loop below runs at least once; it pings for up to 200 × 25 ms, about 5 s,
  // until the core's API answers.
  Status ping = Error("never");
  for (int i = 0; i < 200 && !ping; ++i) {
    ping = api.PingAPIWithContext(Context());
    if (!ping) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ping) << ping.error().Text();
  // The test expects the last request the fake core home recorded to be for /configs.
  auto reqs = home_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/configs");

  // A second start while it runs launches nothing.
  ASSERT_TRUE(runner->Start(Context(), false));
  EXPECT_EQ(runner->Pid(), pid);

  ASSERT_TRUE(runner->Stop());
  EXPECT_FALSE(runner->IsRunning());
  // Windows keeps an ended process queryable until its last handle (the
  // runner's waiter holds one) is closed, a moment after the stop.
  auto after = env_.ProcessImagePath(pid);
  // Polls for up to 100 × 20 ms for the id to stop naming the core image; an id reused by another
  // program does not count.
  for (int i = 0; i < 100 && after && samePath(*after, corePath()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = env_.ProcessImagePath(pid);
  }
  EXPECT_FALSE(after && samePath(*after, corePath())) << "the core still runs";
  EXPECT_FALSE(api.PingAPIWithContext(Context())) << "the API still answers";
  // Gives a crash report wrongly raised by the stop time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exits_.Count(), 0u);
  EXPECT_FALSE(fs::exists(layout_.GetPidFilePath()));
}

// One runner serves both cases in order, so the crash callback must fire once per core, not once
// per runner.
TEST_F(RunnerTest, ExitWithoutStopCallsBackOnce) {
  auto runner = newRunner();
  struct Case {
    const char* name;
    std::function<void(int64_t pid)> end;
  } cases[] = {
      {"killed", [&](int64_t pid) { ASSERT_TRUE(env_.TerminatePid(pid)); }},
      {"exits by itself", [&](int64_t) {}},
  };
  size_t want = 0;
  for (const auto& tc : cases) {
    // Only the second case tells the fake core to end itself after 100 ms; the first case kills it
    // by id instead.
    if (std::string(tc.name) == "exits by itself") home_->SetControl({{"exitAfterMs", 100}});
    ASSERT_TRUE(runner->Start(Context(), false)) << tc.name;
    auto exited = runner->ExitSignal();
    // The exit future taken right after Start must not be ready yet.
    EXPECT_NE(exited.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    tc.end(runner->Pid());
    // want is the running count of expected callbacks, 1 after the first case and 2 after the
    // second.
    ++want;
    EXPECT_EQ(exited.wait_for(std::chrono::seconds(5)), std::future_status::ready) << tc.name;
    ASSERT_TRUE(exits_.WaitFor(want, std::chrono::seconds(5))) << tc.name;
    // Both a kill and a self-ended core are reported with the crash message.
    EXPECT_EQ(exits_.messages.back(), kCoreCrashedMessage);
    EXPECT_FALSE(runner->IsRunning()) << tc.name;
    EXPECT_FALSE(fs::exists(layout_.GetPidFilePath())) << tc.name;
  }
  // A late duplicate callback would raise the count above want.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exits_.Count(), want);
}

// The stop of one core is never taken for a crash of the next.
TEST_F(RunnerTest, StopThenStartAgainReportsNoCrash) {
  auto runner = newRunner();
  // Three start/stop cycles leave waiters of earlier cores that must not report the later core's
  // life as a crash.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runner->Start(Context(), false));
    ASSERT_TRUE(runner->Stop());
  }
  ASSERT_TRUE(runner->Start(Context(), false));
  // 200 ms for any stale waiter to fire before checking that no exit was reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exits_.Count(), 0u);
  EXPECT_TRUE(runner->IsRunning());
}

TEST_F(RunnerTest, LeftoverPidFile) {
  // A stranger behind the recorded id survives and the file goes, also when it
  // runs a program of the core's very name from another directory.
  const std::string elsewhere = box_.Path("elsewhere");
  fs::create_directories(elsewhere);
  const std::string namesake = platform::JoinPath(elsewhere, kCoreExeName);
  fs::copy_file(testing::FakeCoreProgram(), namesake);
  // The namesake gets its own config so it runs outside the runner's layout.
  std::ofstream(platform::JoinPath(elsewhere, "config.yaml")) << "mode: rule\n";
  struct Stranger {
    const char* name;
    platform::ChildSpec spec;
  };
  std::vector<Stranger> strangers(1);
  strangers[0].name = "the core's name elsewhere";
  strangers[0].spec.program = namesake;
  strangers[0].spec.args = {"-d", elsewhere, "-f", platform::JoinPath(elsewhere, "config.yaml")};
  strangers[0].spec.stdoutMode = platform::StdioMode::kNull;
#ifndef _WIN32
  strangers.push_back({"another program", {}});
  strangers.back().spec.program = "/bin/sleep";
  strangers.back().spec.args = {"30"};
#endif
  auto runner = newRunner(opts([](auto& o) { o.leftoverWait = std::chrono::milliseconds(10); }));
  for (const auto& tc : strangers) {
    auto stranger = env_.StartProcess(tc.spec);
    ASSERT_TRUE(stranger) << tc.name << ": " << stranger.error().Text();
    // Points the pid file at the stranger before the runner starts.
    std::ofstream(layout_.GetPidFilePath()) << (*stranger)->Pid();
    ASSERT_TRUE(runner->Start(Context(), false)) << tc.name;
    // A wait that fails within 200 ms means the stranger is still alive.
    auto w = (*stranger)->WaitFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(w) << tc.name << ": the unrelated process was ended";
    // The pid file must now name the runner's new core, not the stranger.
    EXPECT_EQ(pidFile(), std::to_string(runner->Pid())) << tc.name;
    ASSERT_TRUE(runner->Stop()) << tc.name;
  }

  // Our own core left behind is ended.
  platform::ChildSpec old;
  old.program = corePath();
  // Same program and arguments the runner itself uses, so this process counts as a core of this
  // layout.
  old.args = {"-d", layout_.GetCoreBinDir(), "-f", layout_.GetRuntimeConfigPath()};
  old.stdoutMode = platform::StdioMode::kNull;
  auto leftover = env_.StartProcess(old);
  ASSERT_TRUE(leftover);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(layout_.GetPidFilePath()) << (*leftover)->Pid();
  ASSERT_TRUE(runner->Start(Context(), false));
  // The leftover must end within 5 s once the runner starts over it.
  auto code = (*leftover)->WaitFor(std::chrono::seconds(5));
  EXPECT_TRUE(code) << "the leftover core still runs";
  EXPECT_NE(runner->Pid(), (*leftover)->Pid());
}

TEST_F(RunnerTest, AccessDeniedIsRetried) {
#ifdef _WIN32
  GTEST_SKIP() << "a refused start is staged by taking the execute bit, which Windows files "
                  "do not have (Windows refuses through ACLs that Wine does not enforce)";
#endif
  // Removing every execute bit makes each launch attempt be refused.
  fs::permissions(corePath(),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  {
    auto runner = newRunner(opts([](auto& o) {
      // Short retry step and a cap of three launches make the refused start give up quickly.
      o.deniedStep = std::chrono::milliseconds(5);
      o.maxLaunches = 3;
    }));
    auto s = runner->Start(Context(), false);
    ASSERT_FALSE(s);
    // The error names the core path and also carries the refused-start reason checked next.
    EXPECT_TRUE(s.error().Text().starts_with(
        "не удалось запустить ядро: Windows отказала в выполнении " + corePath()))
        << s.error().Text();
    EXPECT_NE(s.error().Text().find("система отказала в запуске ядра"), std::string::npos);
    EXPECT_FALSE(runner->IsRunning());
  }
  // Restores the owner's execute bit after one second while the second Start is retrying; the
  // jthread joins when the test body ends.
  std::jthread restore([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::permissions(corePath(), fs::perms::owner_exec, fs::perm_options::add);
  });
  auto runner = newRunner();
  // With default options this Start must keep retrying for over a second and then succeed.
  auto s = runner->Start(Context(), false);
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(runner->IsRunning());
}

// A process handle whose kill fails: Stop must end the core by its id.
class StubbornEnv : public platform::NativeEnv {
 public:
  class Proc : public platform::Process {
   public:
    explicit Proc(std::unique_ptr<platform::Process> p) : p_(std::move(p)) {}
    int64_t Pid() const override { return p_->Pid(); }
    Result<int> Wait() override { return p_->Wait(); }
    Result<int> WaitFor(std::chrono::milliseconds t) override { return p_->WaitFor(t); }
    // The only call not forwarded; it always returns the error the stop test looks for in the log.
    Status Kill() override { return Error("kill: operation not permitted"); }
    Result<platform::CapturedOutput> ReadOutput(std::chrono::steady_clock::time_point d) override {
      return p_->ReadOutput(d);
    }

   private:
    std::unique_ptr<platform::Process> p_;
  };
  Result<std::unique_ptr<platform::Process>> StartProcess(
      const platform::ChildSpec& spec) override {
    // Errors from the real start pass through unchanged; success is wrapped in Proc.
    auto p = platform::NativeEnv::StartProcess(spec);
    if (!p) return p.error();
    return std::unique_ptr<platform::Process>(std::make_unique<Proc>(std::move(*p)));
  }
};

TEST_F(RunnerTest, StopEscalatesToTheProcessId) {
  StubbornEnv env;
  CoreRunner runner(env, layout_,
                    opts([](auto& o) { o.stopWait = std::chrono::milliseconds(500); }));
  ASSERT_TRUE(runner.Start(Context(), false));
  const int64_t pid = runner.Pid();
  ASSERT_TRUE(runner.Stop());
  EXPECT_FALSE(runner.IsRunning());
  // The failed handle kill must be logged.
  EXPECT_TRUE(logHas("не удалось остановить процесс ядра: kill: operation not permitted"));
  // The real env_ checks the id, polling up to 100 × 20 ms, so the core must really have ended.
  for (int i = 0; i < 100 && env_.ProcessImagePath(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(env_.ProcessImagePath(pid)) << "the core still runs";
}

TEST_F(RunnerTest, PrepareEnv) {
  // With the config gone, PrepareEnv has to write a new one.
  fs::remove(layout_.GetRuntimeConfigPath());
  auto runner = newRunner();
  ASSERT_TRUE(runner->PrepareEnv(Context()));
  std::ifstream in(layout_.GetRuntimeConfigPath(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The rewritten config holds only the mode line; the controller line from SetUp is not kept.
  EXPECT_EQ(text, "mode: rule\n");
  EXPECT_TRUE(fs::is_directory(layout_.GetSubscriptionsDir()));

  auto broken = newRunner(opts([](auto& o) {
    // An ensureCore that reports a reason and a path makes Start fail with both in its message,
    // and no core runs.
    o.ensureCore = [](const Context&) {
      return CoreReadiness{"checksum mismatch", "/x/clash.exe"};
    };
  }));
  auto s = broken->Start(Context(), false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ядро недоступно: checksum mismatch (/x/clash.exe)");
  EXPECT_FALSE(broken->IsRunning());
}

TEST_F(RunnerTest, VersionOfTheCore) {
  auto runner = newRunner();
  // The fake core reports this version.
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), "v1.19.31");
  fs::remove(corePath());
  // A deleted executable reads as not installed instead of failing.
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), kVersionNotInstalled);
}

TEST_F(RunnerTest, VersionIsCachedByFileIdentity) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in cores that count their runs are shell scripts";
#endif
  fs::remove(corePath());
  auto runner = newRunner();
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), kVersionNotInstalled);
  // Each run of the script core appends one line to this file, so its line count is the number of
  // runs.
  const std::string counter = box_.Path("runs");
  auto writeCore = [&](const std::string& output) {
    fs::remove(corePath());
    std::ofstream(corePath()) << "#!/bin/sh\necho x >> '" << counter << "'\necho '" << output
                              << "'\n";
    // owner_all includes the execute bit so the script can be run.
    fs::permissions(corePath(), fs::perms::owner_all);
  };
  auto runs = [&] {
    std::ifstream in(counter);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  writeCore("Mihomo Meta v1.19.3 windows amd64");
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), "v1.19.3");
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), "v1.19.3");
  // Two calls and one run show the second answer came from the cache.
  EXPECT_EQ(runs(), 1);
  // Rewriting the file changes its identity, so the next call runs it again; a version without a
  // leading v gains one.
  writeCore("Mihomo Meta 1.19.40-alpha+x linux");
  EXPECT_EQ(runner->GetLocalCoreVersion(Context()), "v1.19.40-alpha+x");
  EXPECT_EQ(runs(), 2);
}

TEST(CoreVersion, Parse) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"Mihomo Meta v1.19.3 windows amd64", "v1.19.3"},
      {"1.2.3", "v1.2.3"},
      {"vv1.2.3-rc.1+b5 x", "v1.2.3-rc.1+b5"},
      {"go1.24 then 2.3.4- x", "v2.3.4"},
      {"  weird build  \n", "weird build"},
      {"", std::string(kVersionUnknown)},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Cases cover the first version-like token gaining a single leading v, trailing hyphens being
  // trimmed, whole trimmed text when no version is found, kVersionUnknown for empty input, and
  // input that is not UTF-8.
  for (const auto& tc : cases) EXPECT_EQ(ParseCoreVersion(tc.in), tc.want) << tc.in;
  // Overlong output is cut to kMaxVersionText bytes.
  EXPECT_EQ(ParseCoreVersion(std::string(1000, 'a')).size(), kMaxVersionText);
}

// The helper path, against a helper that answers over a local socket.
class HelperRunnerTest : public RunnerTest {
 protected:
  // Shared between the FakeHelper handler thread and the test body; every access takes mu.
  struct Script {
    std::mutex mu;
    bool coreRunning = false;
    std::string startAnswer = "{\"ok\":true}\n";
    bool stopFails = false;
  };

  void SetUp() override {
    RunnerTest::SetUp();
    // The handler picks the method by substring. A start answer containing "true" marks the core
    // running, and core-status reports that flag.
    helper_ = std::make_unique<testing::FakeHelper>(env_, [this](const std::string& req) {
      std::lock_guard lock(script_.mu);
      testing::FakeHelper::Reply r;
      if (req.find("\"start-core\"") != std::string::npos) {
        r.raw = script_.startAnswer;
        // A failing start answer leaves coreRunning unchanged.
        if (script_.startAnswer.find("true") != std::string::npos) script_.coreRunning = true;
      } else if (req.find("\"stop-core\"") != std::string::npos) {
        if (script_.stopFails) {
          r.raw = "{\"ok\":false,\"error\":\"busy\"}\n";
        } else {
          script_.coreRunning = false;
          r.raw = "{\"ok\":true}\n";
        }
      } else if (req.find("\"core-status\"") != std::string::npos) {
        r.raw = std::string("{\"ok\":true,\"data\":{\"running\":") +
                (script_.coreRunning ? "true" : "false") + "}}\n";
      } else {
        r.raw = "{\"ok\":true}\n";
      }
      return r;
    });
    // The client talks to the in-process helper over its pipe; coreHelper_ is what runners get as
    // o.helper.
    client_ = std::make_unique<wininteg::HelperClient>(env_, helper_->PipeName());
    coreHelper_ = NewHelperCoreHelper(*client_);
  }

  // Methods of every request the helper received, in order; "?" marks a request that is not JSON.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : helper_->Requests()) {
      auto j = json::Parse(r);
      out.push_back(j ? j->value("method", "") : "?");
    }
    return out;
  }

  Script script_;
  std::unique_ptr<testing::FakeHelper> helper_;
  std::unique_ptr<wininteg::HelperClient> client_;
  std::unique_ptr<CoreHelper> coreHelper_;
};

TEST_F(HelperRunnerTest, StartWatchAndCrash) {
  auto runner = newRunner(opts([&](auto& o) {
    o.helper = coreHelper_.get();
    o.helperPoll = std::chrono::milliseconds(50);
  }));
  // Start with true goes through the helper, so no pid file is written locally.
  ASSERT_TRUE(runner->Start(Context(), true));
  EXPECT_TRUE(runner->IsRunning());
  EXPECT_FALSE(fs::exists(layout_.GetPidFilePath()));
  // Index 1 is the start request; index 0 is the status check Start makes first, as
  // LeftoverHelperCoreIsStopped shows.
  auto start = json::Parse(helper_->Requests().at(1));
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["params"]["corePath"], corePath());
  EXPECT_EQ((*start)["params"]["args"],
            json::Json({"-d", layout_.GetCoreBinDir(), "-f", layout_.GetRuntimeConfigPath()}));
  EXPECT_TRUE(logHas("ядро запущено через службу Helper (TUN)"));

  // About four 50 ms polls pass with the core reported running and no exit raised.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exits_.Count(), 0u);
  {
    std::lock_guard lock(script_.mu);
    // The next core-status poll reports the core gone, which the runner must report as a helper
    // crash.
    script_.coreRunning = false;
  }
  ASSERT_TRUE(exits_.WaitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(exits_.messages[0], kHelperCoreCrashedMessage);
  EXPECT_FALSE(runner->IsRunning());
}

TEST_F(HelperRunnerTest, StopAndFailures) {
  auto runner = newRunner(opts([&](auto& o) {
    o.helper = coreHelper_.get();
    o.helperPoll = std::chrono::milliseconds(50);
  }));
  ASSERT_TRUE(runner->Start(Context(), true));
  ASSERT_TRUE(runner->Stop());
  EXPECT_FALSE(runner->IsRunning());
  // Stop must end with a stop-core request to the helper.
  EXPECT_EQ(methods().back(), "stop-core");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exits_.Count(), 0u);

  {
    std::lock_guard lock(script_.mu);
    // The invalid byte in the helper's error must come back replaced in the runner's message.
    script_.startAnswer = "{\"ok\":false,\"error\":\"access \xff denied\"}\n";
  }
  auto s = runner->Start(Context(), true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "не удалось запустить ядро через Helper (режим TUN требует службу Helper): helper "
            "start-core error: access \xEF\xBF\xBD denied");
  EXPECT_FALSE(runner->IsRunning());
}

// A refused stop is tried once more; a core that still runs is logged as an error.
TEST_F(HelperRunnerTest, FailedStopIsRetriedOnce) {
  auto runner = newRunner(opts([&](auto& o) {
    o.helper = coreHelper_.get();
    // A 10 ms retry gap keeps the refused stop quick.
    o.helperStopRetry = std::chrono::milliseconds(10);
  }));
  ASSERT_TRUE(runner->Start(Context(), true));
  {
    std::lock_guard lock(script_.mu);
    script_.stopFails = true;
  }
  ASSERT_TRUE(runner->Stop());
  auto m = methods();
  ASSERT_GE(m.size(), 3u);
  // Two refused stop attempts and then one status check, no more.
  EXPECT_EQ(std::vector<std::string>(m.end() - 3, m.end()),
            (std::vector<std::string>{"stop-core", "stop-core", "core-status"}));
  bool loggedError = false;
  for (const auto& e : logger::AppLogs().Entries()) {
    // Looks for the exact error-level entry for the refused stop.
    loggedError =
        loggedError ||
        (e.Type == "error" &&
         e.Payload == "не удалось остановить ядро через Helper: helper stop-core error: busy");
  }
  EXPECT_TRUE(loggedError);
  // Stop still returns success and the runner counts as stopped even though the helper refused.
  EXPECT_FALSE(runner->IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(exits_.Count(), 0u);
}

// A core the helper runs that we did not start through it is stopped first.
TEST_F(HelperRunnerTest, LeftoverHelperCoreIsStopped) {
  {
    std::lock_guard lock(script_.mu);
    // The helper already reports a core before this runner starts anything.
    script_.coreRunning = true;
  }
  auto runner = newRunner(opts([&](auto& o) { o.helper = coreHelper_.get(); }));
  // Even a non-helper Start first asks the helper for its status and stops the core it finds, then
  // launches locally.
  ASSERT_TRUE(runner->Start(Context(), false));
  const auto m = methods();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "core-status");
  EXPECT_EQ(m[1], "stop-core");
  EXPECT_TRUE(logHas("остановлено ядро, оставшееся от прошлого запуска"));
  EXPECT_TRUE(runner->IsRunning());
}

}  // namespace
}  // namespace ost::coreproc

namespace ost::coreproc {
namespace {

// The helper as its own process that runs the real (fake) core as its child.
class HelperProcessTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // A free port number makes the endpoint id unique per test run.
    const std::string id = "fhs" + std::to_string(testing::FreeLocalPort());
    control_ = box_.Path("helper-control.json");
    platform::ChildSpec spec;
#ifdef _WIN32
    spec.program = std::string(OST_BINARY_DIR) + "/testing/fake_helper_service.exe";
#else
    spec.program = std::string(OST_BINARY_DIR) + "/testing/fake_helper_service";
#endif
    spec.args = {"--id", id, "--control", control_};
    spec.stdoutMode = platform::StdioMode::kNull;
    // The helper runs as its own process and launches the fake core as its child.
    auto p = env_.StartProcess(spec);
    ASSERT_TRUE(p) << p.error().Text();
    helperProc_ = std::move(*p);
    client_ = std::make_unique<wininteg::HelperClient>(env_, env_.EndpointName(id));
    // Waits up to 200 × 10 ms for the helper endpoint to answer.
    for (int i = 0; i < 200 && !client_->Ping(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(client_->Ping());
    coreHelper_ = NewHelperCoreHelper(*client_);
  }

  // Overwrites the control file the helper process reads to decide how to fail.
  void script(const json::Json& j) { std::ofstream(control_) << json::Dump(j); }

  std::string control_;
  std::unique_ptr<platform::Process> helperProc_;
  std::unique_ptr<wininteg::HelperClient> client_;
  std::unique_ptr<CoreHelper> coreHelper_;
};

TEST_F(HelperProcessTest, StartsAndStopsTheRealCore) {
  auto runner = newRunner(opts([&](auto& o) { o.helper = coreHelper_.get(); }));
  ASSERT_TRUE(runner->Start(Context(), true));
  APIClient api({});
  api.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(apiPort_));
  Status ping = Error("never");
  for (int i = 0; i < 200 && !ping; ++i) {
    ping = api.PingAPIWithContext(Context());
    if (!ping) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ping) << ping.error().Text();
  // value_or(false) makes a failed query count as not running.
  EXPECT_EQ(coreHelper_->CoreRunning().value_or(false), true);

  ASSERT_TRUE(runner->Stop());
  EXPECT_FALSE(runner->IsRunning());
  // value_or(true) makes a failed query count as still running, so only a real "not running"
  // passes.
  EXPECT_EQ(coreHelper_->CoreRunning().value_or(true), false);
  EXPECT_FALSE(api.PingAPIWithContext(Context()));
}

TEST_F(HelperProcessTest, HelperFaultsFailTheStart) {
  auto runner = newRunner(opts([&](auto& o) { o.helper = coreHelper_.get(); }));
  struct Case {
    const char* name;
    json::Json control;
    std::string want;  // part of the error
  } cases[] = {
      {"refused",
       {{"fail", {{"start-core", "service \xff stopped"}}}},
       "helper start-core error: service \xEF\xBF\xBD stopped"},
      {"malformed", {{"malformed", {"start-core"}}}, "helper start-core failed: "},
      {"oversized", {{"oversized", {"start-core"}}}, "larger than"},
      {"no answer", {{"refuse", {"start-core"}}}, "helper start-core failed: "},
  };
  // One runner goes through every fault; each start must fail with the common prefix plus the
  // case's fragment and leave nothing running.
  for (const auto& tc : cases) {
    script(tc.control);
    auto s = runner->Start(Context(), true);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_TRUE(s.error().Text().starts_with(
        "не удалось запустить ядро через Helper (режим TUN требует службу Helper): "))
        << tc.name;
    EXPECT_NE(s.error().Text().find(tc.want), std::string::npos)
        << tc.name << ": " << s.error().Text();
    EXPECT_FALSE(runner->IsRunning()) << tc.name;
  }
}

}  // namespace
}  // namespace ost::coreproc
