/*
 * Judges the Task Scheduler start-up task from facts returned by a caller-supplied reader.
 * CheckStartupTask resolves the running executable's absolute path, reads the task named
 * kStartupTaskName, and maps known read-failure kinds to fixed texts; otherwise it hands the facts
 * to DecideStartupTask. That function compares the stored program path with the expected one,
 * ignoring ASCII case, after removing quotes and making it absolute and clean. It also checks the
 * split arguments for "--startup", "--silent" and a matching "--data-dir". A highest run level or
 * any mismatch clears Enabled and sets LastError.
 */
#include "wininteg/startup_task.h"

#include <filesystem>

#include "base/strings.h"
#include "foundation/paths.h"

namespace ost::wininteg {
namespace {

constexpr bool kWindowsPaths = platform::kPathSeparator == '\\';

std::string CleanNative(std::string_view p) { return foundation::CleanPath(p, kWindowsPaths); }

// `p` made absolute against the working directory, then cleaned.
std::string CleanAbs(platform::Env& env, const std::string& p) {
  // Empty and absolute paths skip the join. A relative path is resolved against the working
  // directory, or cleaned as given when none is available.
  if (p.empty() || std::filesystem::path(p).is_absolute()) return CleanNative(p);
  auto wd = env.WorkingDir();
  return CleanNative(wd ? platform::JoinPath(*wd, p) : p);
}

// Whole-token equality, so "--startupX" does not count as "--startup".
bool HasToken(const std::vector<std::string>& tokens, std::string_view want) {
  for (const auto& t : tokens) {
    if (t == want) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitCommandLineArgs(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false;
  size_t backslashes = 0;
  // Within a run of quotes: 0 is outside quoting and 1 is inside. 2 means quoting just closed, and
  // 3 emits a literal quote and leaves quoting off.
  int quotes = 0;  // 1 while inside quotes
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      if (inArg) out.push_back(std::move(cur));
      cur.clear();
      inArg = false;
      backslashes = 0;
      ++i;
      continue;
    }
    inArg = true;
    // Backslashes are copied at once and only counted. A following quote trims half of them back
    // off, so two backslashes before a quote leave one.
    if (c == '\\') {
      cur.push_back('\\');
      ++backslashes;
      ++i;
      continue;
    }
    if (c != '"') {
      cur.push_back(c);
      backslashes = 0;
      ++i;
      continue;
    }
    if (backslashes % 2 == 0) {
      // 2n backslashes: n of them, and the quote opens or closes quoting.
      cur.resize(cur.size() - backslashes / 2);
      ++quotes;
    } else {
      // 2n+1: n of them and a literal quote.
      cur.resize(cur.size() - backslashes / 2 - 1);
      cur.push_back('"');
    }
    backslashes = 0;
    ++i;
    // A run of quotes: every third (counting the one that opened) is literal.
    while (i < s.size() && s[i] == '"') {
      // Example `"a""b" c`: the opening quote makes 1, the next 2 and the third 3. The third emits
      // a literal quote and leaves quoting off, so the quote after b reopens it and the blank
      // stays inside, giving `a"b c`.
      if (++quotes == 3) {
        cur.push_back('"');
        quotes = 0;
      }
      ++i;
    }
    if (quotes == 2) quotes = 0;
  }
  if (inArg) out.push_back(std::move(cur));
  return out;
}

// Splitting first lets a quoted `"--data-dir=C:\my data"` match. The first matching token wins, a
// bare key at the end gives empty, and the "=" in the prefix keeps "--data-directory" from
// matching.
std::string extractArgValue(std::string_view args, std::string_view key) {
  const std::vector<std::string> tokens = splitCommandLineArgs(args);
  const std::string prefix = std::string(key) + "=";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == key) return i + 1 < tokens.size() ? tokens[i + 1] : std::string();
    if (tokens[i].starts_with(prefix)) return tokens[i].substr(prefix.size());
  }
  return {};
}

StartupTaskInfo DecideStartupTask(platform::Env& env, const platform::ScheduledTaskFacts& facts,
                                  const std::string& expectedPath, const std::string& dataDir) {
  StartupTaskInfo info;
  info.ExpectedPath = expectedPath;
  if (!facts.exists) {
    info.LastError = "startup task not found";
    return info;
  }
  info.Exists = true;
  info.Enabled = facts.enabled;
  bool argsMismatch = false;
  // Without a readable definition ActualPath stays empty, so pathMatch below is false and the task
  // counts as a mismatch.
  if (facts.definitionRead) {
    info.RunLevel = facts.runLevel;
    info.Path = facts.path;
    info.Arguments = facts.arguments;
    info.Mode = std::string(kStartupModeNormal);
    // Blanks, then quotes, then blanks again: `  "C:\x" ` becomes `C:\x`.
    info.ActualPath = std::string(TrimSpace(Trim(TrimSpace(facts.path), "\"")));
    info.ActualArgs = facts.arguments;
    info.ExpectedDataDir = CleanNative(dataDir);
    const std::string value = extractArgValue(facts.arguments, "--data-dir");
    info.ActualDataDir = value.empty() ? "" : CleanNative(value);
    const std::vector<std::string> tokens = splitCommandLineArgs(facts.arguments);
    argsMismatch = (!info.ActualDataDir.empty() &&
                    !EqualFoldASCII(info.ActualDataDir, info.ExpectedDataDir)) ||
                   !HasToken(tokens, "--startup") || !HasToken(tokens, "--silent");
  }
  const bool pathMatch = !info.ActualPath.empty() &&
                         EqualFoldASCII(CleanAbs(env, info.ActualPath), CleanNative(expectedPath));
  // Checked first, so its message wins even when the path or arguments also differ.
  if (info.RunLevel == platform::kTaskRunLevelHighest) {
    info.Enabled = false;
    info.LastError =
        "старая задача автозапуска с правами администратора больше не поддерживается, настройте "
        "автозапуск заново";
  } else if (!pathMatch || argsMismatch) {
    info.Enabled = false;
    info.LastError = "path mismatch or incomplete arguments";
  }
  info.IsHealthy = info.Exists && info.Enabled && info.LastError.empty();
  return info;
}

Status CheckStartupTask(platform::Env& env, const ScheduledTaskReader& read,
                        const std::string& dataDir, StartupTaskInfo* info) {
  *info = StartupTaskInfo();
  auto exe = env.ExecutablePath();
  const std::string expected = exe ? CleanAbs(env, *exe) : std::string();
  info->ExpectedPath = expected;
  auto facts = read(std::string(kStartupTaskName));
  if (!facts) {
    const Error& e = facts.error();
    // Each known read step's kind maps to its fixed text. A later match in this list overwrites an
    // earlier one, and any other error keeps its full text.
    for (const ErrorKind* kind : {&platform::kErrComInit, &platform::kErrSchedulerConnect,
                                  &platform::kErrTaskFolder, &platform::kErrTaskRead}) {
      if (e.Is(*kind)) info->LastError = std::string(kind->text);
    }
    if (info->LastError.empty()) info->LastError = e.Text();
    return e;
  }
  *info = DecideStartupTask(env, *facts, expected, dataDir);
  return {};
}

}  // namespace ost::wininteg
