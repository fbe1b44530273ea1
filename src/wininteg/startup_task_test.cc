// The start-up task's judgement from a table of task facts, and the Windows
// command-line splitting it relies on.
#include "wininteg/startup_task.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ost::wininteg {
namespace {

using platform::ScheduledTaskFacts;

// Cases cover blanks and tabs, backslashes not before a quote, and even and odd runs before a
// quote. They also cover a trailing backslash before a closing quote, an empty quoted argument,
// doubled quotes inside quoting, and non-ASCII bytes passing through unchanged.
TEST(StartupTaskTest, SplitsLikeCommandLineToArgvW) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"  a\tb  ", {"a", "b"}},
      {R"("C:\Program Files\x" --silent)", {R"(C:\Program Files\x)", "--silent"}},
      {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"("a\\\"b")", {R"(a\"b)"}},
      {R"(--data-dir "C:\dir\\")", {"--data-dir", R"(C:\dir\)"}},
      {R"("" x)", {"", "x"}},
      {R"("a""b" c)", {R"(a"b c)"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {"\"Иван Петров\" ok", {"Иван Петров", "ok"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(splitCommandLineArgs(tc.in), tc.want) << tc.in;
}

TEST(StartupTaskTest, ExtractArgValue) {
  struct Case {
    const char* args;
    const char* want;
  };
  // In order: a separate value token, the "=" form, the "=" form inside quotes, and a key with
  // nothing after it. Then a longer key that must not match, and two occurrences where the first
  // wins.
  const Case cases[] = {
      {R"(--startup --data-dir "C:\Users\u\Ostrelune" --silent)", R"(C:\Users\u\Ostrelune)"},
      {R"(--data-dir=C:\data --silent)", R"(C:\data)"},
      {R"("--data-dir=C:\my data")", R"(C:\my data)"},
      {"--silent --data-dir", ""},
      {"--data-directory x", ""},
      {"--silent", ""},
      {"--data-dir=a --data-dir b", "a"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(extractArgValue(tc.args, "--data-dir"), tc.want) << tc.args;
}

#ifdef _WIN32
const std::string kExe = R"(C:\Program Files\Ostrelune\Ostrelune.exe)";
const std::string kOtherExe = R"(C:\Old\Ostrelune.exe)";
const std::string kDataDir = R"(C:\Users\u\AppData\Local\Ostrelune)";
// Differs from kDataDir only in letter case, so it must pass the ASCII case-insensitive compare.
const std::string kDataDirUpper = R"(C:\USERS\U\AppData\Local\OSTRELUNE)";
#else
// The program path contains a blank, as the Windows one does.
const std::string kExe = "/opt/Ostrelune Lite/ostrelune";
const std::string kOtherExe = "/opt/old/ostrelune";
const std::string kDataDir = "/home/u/.local/share/Ostrelune";
// The trailing separator must not matter either, as the row using it expects a healthy task.
const std::string kDataDirUpper = "/HOME/U/.local/share/OSTRELUNE/";
#endif

// Facts of an existing, enabled task whose definition was read; only the program, arguments and
// run level vary.
ScheduledTaskFacts Task(std::string path, std::string args, int runLevel = 0) {
  ScheduledTaskFacts f;
  f.exists = true;
  f.enabled = true;
  f.definitionRead = true;
  f.runLevel = runLevel;
  f.path = std::move(path);
  f.arguments = std::move(args);
  return f;
}

TEST(StartupTaskTest, Decisions) {
  // The program stored in quotes, and arguments with all three required parts.
  const std::string quoted = "\"" + kExe + "\"";
  const std::string good = "--startup --silent --data-dir \"" + kDataDir + "\"";
  struct Case {
    const char* name;
    ScheduledTaskFacts facts;
    bool wantHealthy;
    const char* wantError;
  };
  ScheduledTaskFacts disabled = Task(quoted, good);
  disabled.enabled = false;
  // Exists and is enabled, but its definition was not read, so no program path is known and the
  // path compare fails.
  ScheduledTaskFacts unreadable;
  unreadable.exists = true;
  unreadable.enabled = true;
  // Both highest-privilege rows expect that message even where the program or arguments would also
  // fail, because the run level is judged first.
  const Case cases[] = {
      {"quoted path, all arguments", Task(quoted, good), true, ""},
      {"blanks around the path", Task("  " + quoted + " ", good), true, ""},
      {"data directory in other letter case",
       Task(quoted, "--silent --startup --data-dir=\"" + kDataDirUpper + "\""), true, ""},
      {"no data directory", Task(kExe, "--startup --silent"), true, ""},
      {"highest privileges", Task(quoted, good, 1), false,
       "старая задача автозапуска с правами администратора больше не поддерживается, настройте "
       "автозапуск заново"},
      {"highest privileges and another program", Task(kOtherExe, "", 1), false,
       "старая задача автозапуска с правами администратора больше не поддерживается, настройте "
       "автозапуск заново"},
      {"another program", Task(kOtherExe, good), false, "path mismatch or incomplete arguments"},
      {"without --silent", Task(quoted, "--startup --data-dir \"" + kDataDir + "\""), false,
       "path mismatch or incomplete arguments"},
      {"--startup only as part of a word", Task(quoted, "--startupX --silent"), false,
       "path mismatch or incomplete arguments"},
      {"another data directory", Task(quoted, "--startup --silent --data-dir other"), false,
       "path mismatch or incomplete arguments"},
      {"disabled by the user", disabled, false, ""},
      {"definition unreadable", unreadable, false, "path mismatch or incomplete arguments"},
  };
  // All paths here are absolute, so the working directory does not affect the results.
  platform::Env& env = platform::Default();
  for (const auto& tc : cases) {
    const StartupTaskInfo info = DecideStartupTask(env, tc.facts, kExe, kDataDir);
    EXPECT_TRUE(info.Exists) << tc.name;
    EXPECT_EQ(info.IsHealthy, tc.wantHealthy) << tc.name;
    // Enabled tracks health in every row: each failing judgement clears it, and the disabled row
    // starts with it false.
    EXPECT_EQ(info.Enabled, tc.wantHealthy) << tc.name;
    EXPECT_EQ(info.LastError, tc.wantError) << tc.name;
    // Mode becomes "normal" only once the definition was read.
    EXPECT_EQ(info.Mode, tc.facts.definitionRead ? "normal" : "disabled") << tc.name;
  }
  // The fields of a healthy task: quotes are stripped from ActualPath, and the data directory
  // survives cleaning unchanged.
  const StartupTaskInfo info = DecideStartupTask(env, Task(quoted, good), kExe, kDataDir);
  EXPECT_EQ(info.ActualPath, kExe);
  EXPECT_EQ(info.ActualArgs, good);
  EXPECT_EQ(info.ActualDataDir, kDataDir);
  EXPECT_EQ(info.ExpectedDataDir, kDataDir);
}

TEST(StartupTaskTest, CheckReportsReadFailuresAndMissingTasks) {
  platform::Env& env = platform::Default();
  StartupTaskInfo info;
  // A reader returning default facts, which the expectations below treat as a missing task.
  Status st = CheckStartupTask(
      env, [](const std::string&) { return Result<ScheduledTaskFacts>(ScheduledTaskFacts{}); },
      kDataDir, &info);
  EXPECT_TRUE(st.has_value()) << "a missing task is no error";
  EXPECT_FALSE(info.Exists);
  EXPECT_FALSE(info.Enabled);
  EXPECT_EQ(info.LastError, "startup task not found");
  EXPECT_EQ(info.Mode, "disabled");
  // ExpectedPath is filled from the running executable even when no task exists.
  EXPECT_FALSE(info.ExpectedPath.empty());

  // Records the name CheckStartupTask asks the reader for.
  std::string asked;
  (void)CheckStartupTask(
      env,
      [&](const std::string& name) {
        asked = name;
        return Result<ScheduledTaskFacts>(ScheduledTaskFacts{});
      },
      kDataDir, &info);
  EXPECT_EQ(asked, "Ostrelune Startup");

  struct Case {
    const ErrorKind* kind;
    const char* want;
  };
  const Case cases[] = {
      {&platform::kErrComInit, "COM init failed"},
      {&platform::kErrSchedulerConnect, "TaskScheduler connect failed"},
      {&platform::kErrTaskFolder, "GetFolder failed"},
      {&platform::kErrTaskRead, "GetTask failed"},
  };
  for (const auto& tc : cases) {
    st = CheckStartupTask(
        env,
        [&](const std::string&) -> Result<ScheduledTaskFacts> {
          // Each read step fails with its own kind around a cause. The report must give that
          // step's fixed text, not the formatted message.
          return ErrorfKind(*tc.kind, "step: %w", Error("cause"));
        },
        kDataDir, &info);
    // ASSERT stops here on success, before st.error() is read.
    ASSERT_FALSE(st.has_value()) << tc.want;
    EXPECT_TRUE(st.error().Is(*tc.kind)) << tc.want;
    EXPECT_EQ(info.LastError, tc.want);
    EXPECT_FALSE(info.IsHealthy);
  }
}

// Cases are written unsigned and cast to int32_t, so codes with the high bit set reach the
// classifier as negative values.
TEST(StartupTaskTest, ComInitIsJudgedByResultCode) {
  struct Case {
    uint32_t hr;
    bool ok;
    bool uninit;
  };
  // ok and uninitAfter are independent: some rows count as success without setting uninitAfter.
  const Case cases[] = {
      {0x00000000, true, true},    // S_OK
      {0x00000001, true, true},    // S_FALSE: already initialised, still counted
      {0x80010106, true, false},   // RPC_E_CHANGED_MODE
      {0x80070001, true, false},   // ERROR_INVALID_FUNCTION
      {0x8007000E, false, false},  // E_OUTOFMEMORY
      {0x80004005, false, false},  // E_FAIL
  };
  for (const auto& tc : cases) {
    const platform::ComInitOutcome got = platform::ClassifyComInit(static_cast<int32_t>(tc.hr));
    EXPECT_EQ(got.ok, tc.ok) << std::hex << tc.hr;
    EXPECT_EQ(got.uninitAfter, tc.uninit) << std::hex << tc.hr;
  }
}

}  // namespace
}  // namespace ost::wininteg
