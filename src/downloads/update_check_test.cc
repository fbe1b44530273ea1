// Update checks: version comparison and installer choice as tables, the
// manifest fetch against local HTTPS servers, and the background flow's events.
#include "downloads/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "net/http.h"
#include "platform/native_env.h"
#include "testing/test_server.h"

namespace ost::downloads {
namespace {

using namespace std::chrono_literals;
using ost::testing::TestServer;

// Each case compares remote with current. Only versions that parse on both sides can differ from
// 0.
TEST(UpdateVersionTest, CompareAppVersion) {
  struct Case {
    const char* remote;
    const char* current;
    int want;
  };
  const Case cases[] = {
      {"v1.2.10", "1.2.9", 1},
      {"1.2.9", "v1.2.10", -1},
      {"1.2", "1.2.0", 0},
      {"1.2.3.4", "1.2.3.9", 0},
      {"V2.0", "1.9.9", 1},
      {"Ostrelune 2.0.0 (build 7)", "v1.9.9", 1},
      {"release", "1.0.0", 0},
      {"1.0.0", "", 0},
      {"7", "1.0", 0},                       // a bare number is no version
      {"99999999999999999999.1", "0.1", 0},  // out of range counts as 0
      {"1..2.3", "2.3", 0},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(CompareAppVersion(tc.remote, tc.current), tc.want)
        << tc.remote << " vs " << tc.current;
  }
  // The first run that continues as "d.d" wins, so "go1.22" is chosen before "v2.0.1".
  EXPECT_EQ(parseVersionParts("go1.22 v2.0.1"), (std::vector<int64_t>{1, 22}));
  EXPECT_EQ(parseVersionParts("v1.2.3.4.5"), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(UpdateAssetTest, SelectWindowsAsset) {
  // All addresses here use https unless a case overrides one, so the name rules decide the choice.
  const std::string base = "https://example.com/r/";
  struct Case {
    std::string name;
    std::vector<ReleaseAsset> assets;
    std::string want;  // chosen name; empty: none
  };
  // Each case covers one rule: a rank beating another, exclusion words, the product word, the
  // ".exe" suffix, and the https requirement.
  const std::vector<Case> cases = {
      {"setup beats windows, checksums never",
       {{"Ostrelune-windows.exe", base + "a"},
        {"Ostrelune-Setup.exe", base + "b"},
        {"Ostrelune-setup.exe.sha256.exe", base + "c"}},
       "Ostrelune-Setup.exe"},
      {"windows beats amd64",
       {{"ostrelune-amd64.exe", base + "a"}, {"ostrelune-win.exe", base + "b"}},
       "ostrelune-win.exe"},
      {"first among equals",
       {{"ostrelune-a.exe", base + "a"}, {"ostrelune-b.exe", base + "b"}},
       "ostrelune-a.exe"},
      {"an http address is never offered",
       {{"Ostrelune-Setup.exe", "http://example.com/r/s"}, {"ostrelune-x64.exe", base + "x"}},
       "ostrelune-x64.exe"},
      {"not an installer",
       {{"Ostrelune.zip", base + "a"},
        {"other-setup.exe", base + "b"},
        {"ostrelune-debug.exe", base + "c"},
        {"ostrelune.exe", ""}},
       ""},
  };
  for (const Case& tc : cases) {
    const ReleaseAsset got = selectWindowsAsset(tc.assets);
    EXPECT_EQ(got.Name, tc.want) << tc.name;
    EXPECT_EQ(got.URL.empty(), tc.want.empty()) << tc.name;
  }
}

// The tag and URL are pasted into the JSON text unescaped, so they must not contain quotes or
// backslashes.
std::string Manifest(const std::string& tag, const std::string& url) {
  return R"({"tag_name":")" + tag + R"(","body":"notes","html_url":"https://example.com/rel",)" +
         R"("assets":[{"name":"Ostrelune-Setup.exe","browser_download_url":")" + url + R"("}]})";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // cfg_.CAFile points the downloader at the test certificate, so the local servers' certificates
  // are accepted.
  UpdateCheckTest() : main_(true), mirror_(true) {
    cfg_.CAFile = ost::testing::GetTestCert().certFile;
  }
  // Each hit through Reply is counted, and the last User-Agent is stored under mu_ because
  // handlers run on server threads.
  void Reply(TestServer& srv, const std::string& path, int status, const std::string& body) {
    srv.Srv().Get(path, [this, status, body](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      std::lock_guard lock(mu_);
      ua_ = req.get_header_value("User-Agent");
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // A fresh Downloader and checker are built per call with an empty strategy, trying main_ first
  // and mirror_ second.
  Result<AppUpdateInfo> Check(const std::string& current) {
    Downloader dl(env_, cfg_);
    UpdateChecker checker(dl, {.ManifestURLs = {main_.URL("/ostrel/update.json"),
                                                mirror_.URL("/ostrel/update.json")}});
    return checker.CheckAppUpdate(Context(), current, {});
  }

  platform::NativeEnv env_;
  DownloaderConfig cfg_;
  TestServer main_, mirror_;
  std::atomic<int> hits_{0};
  std::mutex mu_;
  std::string ua_;  // of the last request, guarded by mu_
};

TEST_F(UpdateCheckTest, NewerOlderEqual) {
  Reply(main_, "/ostrel/update.json", 200, Manifest("v1.4.0", "https://example.com/setup.exe"));
  main_.Start();
  mirror_.Start();
  struct Case {
    const char* current;
    bool want;
  };
  // Remote "v1.4.0" is newer than "1.3.9", equal to "1.4.0", and older than "v1.5", giving true,
  // false, false.
  for (const Case& tc : {Case{"1.3.9", true}, Case{"1.4.0", false}, Case{"v1.5", false}}) {
    auto info = Check(tc.current);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->HasUpdate, tc.want) << tc.current;
    EXPECT_EQ(info->Version, "v1.4.0");
    EXPECT_EQ(info->DownloadURL, "https://example.com/setup.exe");
    EXPECT_EQ(info->AssetName, "Ostrelune-Setup.exe");
    EXPECT_EQ(info->ReleaseURL, "https://example.com/rel");
    EXPECT_EQ(info->Body, "notes");
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ua_, "Ostrelune-Updater");
  }
  // With OrderedJson, the dump follows the insertion order in ToJSON, not alphabetical order.
  EXPECT_EQ(json::Dump(AppUpdateInfo{.HasUpdate = true, .Version = "v1"}.ToJSON()),
            R"({"hasUpdate":true,"version":"v1","body":"","releaseUrl":"","downloadUrl":"",)"
            R"("assetName":""})");
}

TEST_F(UpdateCheckTest, MirrorAnswersWhenTheMainHostFails) {
  // The 503 from main_ is recorded, then the mirror's success clears it, so the check succeeds.
  Reply(main_, "/ostrel/update.json", 503, "busy");
  Reply(mirror_, "/ostrel/update.json", 200, Manifest("2.0.0", "https://example.com/s.exe"));
  main_.Start();
  mirror_.Start();
  auto info = Check("1.0.0");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->HasUpdate);
  EXPECT_EQ(info->Version, "2.0.0");
}

TEST_F(UpdateCheckTest, BadAnswers) {
  // `plain` is built without the flag that main_ and mirror_ get. It serves a valid manifest that
  // must never be fetched.
  TestServer plain;
  Reply(plain, "/ostrel/update.json", 200, Manifest("9.0.0", "https://example.com/s.exe"));
  plain.Start();
  main_.Srv().Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.URL("/ostrel/update.json"));
  });
  Reply(main_, "/malformed", 200, "{\"tag_name\": ");
  Reply(main_, "/array", 200, "[1]");
  // 100 nested arrays exceed kMaxUpdateManifestDepth of 64.
  Reply(main_, "/deep", 200, std::string(100, '[') + std::string(100, ']'));
  // 2 << 20 is 2 MiB, twice kMaxUpdateManifestBytes (1 << 20), so the body limit triggers.
  Reply(main_, "/huge", 200, "{\"body\":\"" + std::string(2 << 20, 'x') + "\"}");
  Reply(main_, "/503", 503, "");
  Reply(main_, "/notag", 200, R"({"tag_name":"","assets":[]})");
  Reply(main_, "/httpasset", 200, Manifest("9.0.0", "http://example.com/s.exe"));
  main_.Start();

  struct Case {
    std::string path;
    std::string wantErr;  // start of the error; "OK" for success
  };
  const std::vector<Case> cases = {
      {"/redirect", "Get "},
      {"/malformed", "[json.exception.parse_error"},
      {"/array", "манифест обновления: ожидается JSON-объект"},
      {"/deep", "JSON nesting too deep"},
      {"/huge", "ответ сервера превышает лимит размера"},
      {"/503", "GitHub API вернул HTTP 503"},
      {"/notag", "OK"},
      {"/httpasset", "OK"},
  };
  Downloader dl(env_, cfg_);
  for (const Case& tc : cases) {
    UpdateChecker checker(dl, {.ManifestURLs = {main_.URL(tc.path)}});
    auto info = checker.CheckAppUpdate(Context(), "1.0.0", {});
    const std::string got = info ? "OK" : info.error().Text();
    EXPECT_TRUE(got.starts_with(tc.wantErr)) << tc.path << ": " << got;
    if (info) {
      // A successful check here must offer no installer: "/notag" has no assets, and "/httpasset"
      // offers only http.
      EXPECT_TRUE(info->DownloadURL.empty()) << tc.path;
    }
  }
  // The https address was never followed to plain http.
  EXPECT_EQ(hits_, 7);
  UpdateChecker huge(dl, {.ManifestURLs = {main_.URL("/huge")}});
  // The second "/huge" request runs after the count is checked, so it does not change the expected
  // 7.
  EXPECT_TRUE(huge.CheckAppUpdate(Context(), "1.0.0", {}).error().Is(net::kErrBodyTooLarge));
}

// Records events; waits for a given count.
class Events : public EventSink {
 public:
  // Each event becomes "name" followed by each argument's JSON dump. Waiters are woken on every
  // append.
  void Emit(std::string_view name, const std::vector<json::Json>& args) override {
    std::lock_guard lock(mu_);
    std::string line(name);
    for (const json::Json& a : args) line += " " + a.dump();
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds and returns whatever arrived, leaving the mismatch to the
    // assertion that follows.
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(UpdateCheckTest, FlowEvents) {
  // The handler reads the mode at request time, so each case sets it before starting its check.
  std::atomic<int> mode{0};  // 0 newer with installer, 1 equal, 2 newer without, 3 failing
  main_.Srv().Get("/u", [&](const httplib::Request&, httplib::Response& res) {
    switch (mode.load()) {
      case 0:
        res.set_content(Manifest("v2.0.0", "https://example.com/s.exe"), "application/json");
        break;
      case 1:
        res.set_content(Manifest("v1.0.0", "https://example.com/s.exe"), "application/json");
        break;
      case 2:
        res.set_content(Manifest("v2.0.0", "http://example.com/s.exe"), "application/json");
        break;
      default:
        res.status = 500;
    }
  });
  main_.Start();
  Downloader dl(env_, cfg_);
  UpdateChecker checker(dl, {.ManifestURLs = {main_.URL("/u")}});

  struct Case {
    std::string name;
    int mode;
    bool manual;
    std::vector<std::string> want;
  };
  // "app-update-flow-start" is never emitted by AppUpdateFlow. It comes from the task manager,
  // which gets the same sink. The argument objects dump with keys in alphabetical order, so
  // "manual" comes before "version".
  const std::vector<Case> cases = {
      {"manual, newer",
       0,
       true,
       {"app-update-flow-start", "app-update-check-start",
        R"(app-update-available {"manual":true,"version":"v2.0.0"})"}},
      {"automatic, newer",
       0,
       false,
       {"app-update-flow-start", R"(app-update-available {"manual":false,"version":"v2.0.0"})"}},
      {"manual, none",
       1,
       true,
       {"app-update-flow-start", "app-update-check-start",
        R"(app-update-none {"message":"Установлена последняя версия."})"}},
      {"automatic, none", 1, false, {"app-update-flow-start"}},
      {"manual, no installer",
       2,
       true,
       {"app-update-flow-start", "app-update-check-start",
        R"(app-update-error "Найдена новая версия v2.0.0, но в Release нет подходящего )"
        R"(установочного пакета программы")"}},
      {"manual, failing",
       3,
       true,
       {"app-update-flow-start", "app-update-check-start",
        R"(app-update-error "Не удалось проверить обновления программы: GitHub API вернул HTTP 500")"}},
      {"automatic, failing", 3, false, {"app-update-flow-start"}},
  };
  for (const Case& tc : cases) {
    Events events;
    // The flow is declared before the manager's scope so it outlives the manager, whose
    // destruction at the closing brace joins the job.
    std::optional<AppUpdateFlow> flow;
    {
      tasks::Manager tasks(&events);
      flow.emplace(checker, tasks, events, StrategyFunc{});
      mode = tc.mode;
      flow->CheckAppUpdateAsync(Context(), "1.0.0", tc.manual);
      events.WaitFor(tc.want.size());
    }  // joins the job
    EXPECT_EQ(events.Lines(), tc.want) << tc.name;
    // Only mode 0, a newer version with an https installer, stores a pending update.
    EXPECT_EQ(flow->PendingUpdate().has_value(), tc.mode == 0) << tc.name;
  }
}

TEST_F(UpdateCheckTest, BusyWhileACheckRuns) {
  main_.Srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The one-second delay keeps the first job running while the next two calls arrive.
    main_.Nap(1s);
    res.set_content(Manifest("v1.0.0", "https://example.com/s.exe"), "application/json");
  });
  main_.Start();
  Downloader dl(env_, cfg_);
  UpdateChecker checker(dl, {.ManifestURLs = {main_.URL("/slow")}});
  Events events;
  // Declared before tasks, so tasks is destroyed first and joins the job while the flow still
  // exists.
  std::optional<AppUpdateFlow> flow;  // outlives the runner, which joins its job
  tasks::Manager tasks(&events);
  flow.emplace(checker, tasks, events, StrategyFunc{});
  flow->CheckAppUpdateAsync(Context(), "1.0.0", false);
  flow->CheckAppUpdateAsync(Context(), "1.0.0", false);  // silent: automatic
  flow->CheckAppUpdateAsync(Context(), "1.0.0", true);
  // Waits for two lines: the first job's start event and the single busy event from the manual
  // call.
  const auto lines = events.WaitFor(2);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app-update-busy"), lines.end());
  // The refused automatic call must add nothing, so exactly one busy event appears.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "app-update-busy"), 1);
}

}  // namespace
}  // namespace ost::downloads
