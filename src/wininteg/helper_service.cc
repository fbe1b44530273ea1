/*
 * Installs, configures, starts, stops, checks and recovers one Windows service through the
 * injected service manager. Every wait goes through the injected sleep, and every reachability
 * check goes through the injected ping. installOrUpdateServiceSCM creates the service or rewrites
 * only the fields that differ. InstallOrRepairHelperServiceForUser wraps it with a SID check, an
 * executable check, the registry value and the DACL. StartHelperService and StopHelperService poll
 * the manager's state up to 50 times, 200 ms apart. RecoverHelperServiceForUser chains all of
 * these: remove the legacy service, stop, repair, start with a retry and a rebuild, then wait for
 * pings.
 */
#include "wininteg/helper_service.h"

#include "base/applog.h"
#include "base/format.h"

namespace ost::wininteg {
namespace {

using platform::ServiceState;
using std::chrono::milliseconds;

constexpr milliseconds kServicePollInterval{200};
constexpr int kServicePolls = 50;  // 10 s at 200 ms

// A SID in its string form: "S-1-" and dash-separated decimal numbers. Anything
// else could change the meaning of the SDDL it is put into.
bool ValidSID(std::string_view sid) {
  if (sid.size() < 5 || sid.size() > 184 || sid.substr(0, 4) != "S-1-") return false;
  // prev starts as '-', so a dash right after the prefix, as in "S-1--5", counts as an empty
  // number and is refused.
  char prev = '-';
  for (char c : sid.substr(4)) {
    // A dash is refused when the previous character was also a dash, because that would be an
    // empty number. Any other character must be a decimal digit, so a '(' or ')' that could open
    // or close an SDDL ACE fails here.
    if (c == '-' ? prev == '-' : (c < '0' || c > '9')) return false;
    prev = c;
  }
  // A trailing dash would leave an empty last number: "S-1-5-" ends with prev '-' and is refused.
  return prev != '-';
}

// Folds a failed existence query and a missing file into one Status, so callers can wrap both with
// the path.
Status ExecutableExists(platform::Env& env, const std::string& path) {
  auto exists = env.PathExists(path);
  if (!exists) return exists.error();
  if (!*exists) return Error("file does not exist");
  return {};
}

}  // namespace

std::string QuoteCommandLineArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  // Nothing to escape and no whitespace, so the argument comes back unchanged, e.g.
  // C:\Ostrelune\OstreluneHelper.exe.
  if (!needsBackslash && !hasSpace) return std::string(s);
  // Whitespace but no quote or backslash: wrapping in quotes is enough.
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string out;
  // Surrounding quotes are added only for whitespace. A quote without blanks is escaped but left
  // unwrapped, so a\"b becomes a\\\"b.
  if (hasSpace) out += '"';
  // slashes counts the run of backslashes just before the current character. A run matters only
  // when a quote follows it or when the added closing quote follows it; elsewhere backslashes are
  // copied as they are.
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else {
      // A run of n backslashes before a quote ends up as 2n+1: the run itself was already copied,
      // and n+1 more are added, the last of which escapes the quote. For a\"b, n=1, so two
      // backslashes are added before the quote.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

// The SID is pasted into the last ACE without any check, so it has to be a string ValidSID
// accepts; InstallOrRepairHelperServiceForUser checks this before calling here.
std::string HelperServiceSDDL(std::string_view sid) {
  constexpr std::string_view kFull = "CCDCLCSWRPWPDTLOCRSDRCWDWO";
  return Sprintf("D:(A;;%s;;;SY)(A;;%s;;;BA)(A;;%s;;;%s)", kFull, kFull, "LCRPWPLOCRRC", sid);
}

// On success the Env's current-user string is returned unchanged; only a failure is wrapped.
Result<std::string> CurrentUserSID(platform::Env& env) {
  auto user = env.CurrentUser();
  if (!user) return Errorf("get current user failed: %w", user.error());
  return user;
}

// A successful QueryState means the service could be opened, and a missing service is the only
// "no". A query that fails after opening still counts as installed, and any other error is passed
// up.
Result<bool> HelperService::isServiceInstalled(const std::string& name) {
  auto state = d_.scm.QueryState(name);
  if (state) return true;
  if (state.error().Is(platform::kErrServiceDoesNotExist)) return false;
  if (state.error().Is(platform::kErrServiceQueryFailed)) return true;  // it opened
  return state.error();
}

// Unlike isServiceInstalled, a service that cannot be opened is reported as not running rather
// than as an error.
Result<bool> HelperService::isServiceRunning(const std::string& name) {
  auto state = d_.scm.QueryState(name);
  if (state) return *state == ServiceState::kRunning;
  if (state.error().Is(platform::kErrServiceCannotOpen)) return false;
  return state.error();
}

// Each stage runs only if the previous one succeeded, so a failure leaves the later flags false
// and Error set. A missing or stopped service returns with Error empty.
HelperStatusData HelperService::CheckHelperService() {
  const std::string name(kHelperServiceName);
  HelperStatusData s;
  auto installed = isServiceInstalled(name);
  if (!installed) {
    s.Error = Sprintf("не удалось проверить регистрацию службы: %v", installed.error());
    return s;
  }
  if (!*installed) return s;
  s.Installed = true;
  auto running = isServiceRunning(name);
  if (!running) {
    s.Error = Sprintf("не удалось проверить состояние службы: %v", running.error());
    return s;
  }
  if (!*running) return s;
  s.Running = true;
  if (Status st = d_.ping(); !st) {
    s.Error = Sprintf("проверка доступности службы не удалась: %v", st.error());
    return s;
  }
  s.Reachable = true;
  return s;
}

Status HelperService::installOrUpdateServiceSCM(const std::string& name, const std::string& exePath,
                                                const std::string& description) {
  platform::ServiceConfig want;
  want.binaryPathName = QuoteCommandLineArg(exePath);
  want.displayName = std::string(kHelperDisplayName);
  want.description = description;
  want.startType = platform::kServiceAutoStart;
  want.errorControl = platform::kServiceErrorNormal;
  // Create is tried first. Only "already exists" falls through to comparing the current config;
  // every other create error is returned unwrapped.
  Status created = d_.scm.Create(name, want);
  if (created) return {};
  if (!created.error().Is(platform::kErrServiceExists)) return created;

  auto have = d_.scm.QueryConfig(name);
  if (!have) return have.error();
  // A mismatch in any of the four fields triggers one ChangeConfig with the whole wanted config. A
  // difference only in the description skips ChangeConfig and reaches SetDescription alone.
  if (have->binaryPathName != want.binaryPathName || have->displayName != want.displayName ||
      have->startType != want.startType || have->errorControl != want.errorControl) {
    if (Status st = d_.scm.ChangeConfig(name, want); !st) return st;
  }
  if (have->description != want.description) {
    if (Status st = d_.scm.SetDescription(name, want.description); !st) {
      return Errorf("update service config failed: %w", st.error());
    }
  }
  return {};
}

Status HelperService::InstallOrRepairHelperServiceForUser(const std::string& exePath,
                                                          const std::string& sid) {
  // The SID is checked before any manager call, so a SID that would alter the SDDL changes
  // nothing. An empty SID is allowed and skips both the registry value and the DACL.
  if (!sid.empty() && !ValidSID(sid)) return Error(Sprintf("invalid user SID: %q", sid));
  if (Status st = ExecutableExists(d_.env, exePath); !st) {
    return Errorf("helper executable not found: %s: %w", exePath, st.error());
  }
  const std::string name(kHelperServiceName);
  if (Status st = installOrUpdateServiceSCM(name, exePath, std::string(kHelperDescription)); !st) {
    return st;
  }
  if (sid.empty()) return {};
  // The allowed user is written before the DACL. A registry failure stops the call here, while a
  // DACL failure is only logged as a warning and the call still succeeds.
  if (Status st = d_.scm.SetRegistryValue(name, std::string(kAllowedSidsValue), sid); !st) {
    return Errorf("не удалось записать AllowedSids в реестр: %w", st.error());
  }
  if (Status st = d_.scm.SetSecurity(name, HelperServiceSDDL(sid)); !st) {
    logger::Warnf("не удалось задать DACL службы, продолжаем попытку запуска: %v",
                  Errorf("set service DACL failed: %w", st.error()));
  }
  return {};
}

Status HelperService::StartHelperService(const std::string& name) {
  auto state = d_.scm.QueryState(name);
  if (!state) return state.error();
  // A service that is already running returns without a start control being sent.
  if (*state == ServiceState::kRunning) return {};
  // A start refused because the service already runs counts as sent, and the call goes on to the
  // poll loop.
  if (Status st = d_.scm.Start(name); !st && !st.error().Is(platform::kErrServiceAlreadyRunning)) {
    return st;
  }
  // Each poll queries before it sleeps, and 50 polls of 200 ms give the 10 s limit. Running ends
  // the wait. Stopped or any other state fails at once with its numeric value.
  for (int i = 0; i < kServicePolls; ++i) {
    state = d_.scm.QueryState(name);
    if (!state) return state.error();
    switch (*state) {
      case ServiceState::kRunning:
        return {};
      case ServiceState::kStartPending:
      case ServiceState::kContinuePending:
        break;
      default:
        return Error(Sprintf("service entered unexpected state: %v", static_cast<int>(*state)));
    }
    d_.sleep(kServicePollInterval);
  }
  return Error("service did not start within timeout");
}

Status HelperService::StopHelperService(const std::string& name) {
  auto state = d_.scm.QueryState(name);
  if (!state) return state.error();
  if (*state == ServiceState::kStopped) return {};
  // A service already on its way down refuses another stop control.
  if (*state != ServiceState::kStopPending) {
    if (Status st = d_.scm.Stop(name); !st) return st;
  }
  // Here the sleep comes before each query, so a stop that reaches the loop waits at least 200 ms.
  for (int i = 0; i < kServicePolls; ++i) {
    d_.sleep(kServicePollInterval);
    state = d_.scm.QueryState(name);
    // Gone (deleted meanwhile) is as stopped as it gets.
    if (!state || *state == ServiceState::kStopped) return {};
  }
  return Error("service did not stop within timeout");
}

Status HelperService::UninstallHelperService() {
  const std::string name(kHelperServiceName);
  (void)StopHelperService(name);
  return d_.scm.Delete(name);
}

Status HelperService::WaitForHelperReady(int tries, milliseconds interval) {
  for (int i = 1; i <= tries; ++i) {
    // Sleeps only between attempts, so n tries wait n-1 intervals: 30 tries of 300 ms wait 29
    // times, 8.7 s. A tries value of zero or less fails without a single ping.
    if (i > 1) d_.sleep(interval);
    if (d_.ping()) {
      logger::Infof("служба helper готова (attempt %d/%d)", i, tries);
      return {};
    }
  }
  return Error(Sprintf("служба helper не готова после %d попыток", tries));
}

Status HelperService::RecoverHelperServiceForUser(const std::string& exePath,
                                                  const std::string& sid) {
  // The elevation check comes first, so an unelevated caller gets an error before any service is
  // touched.
  if (!d_.elevated()) return Error("для исправления службы Helper требуются права администратора");
  const std::string legacy(kLegacyHelperServiceName);
  // A failed query of the legacy service counts as not installed, and its stop and delete errors
  // are ignored, so the legacy cleanup cannot stop the repair.
  if (isServiceInstalled(legacy).value_or(false)) {
    (void)StopHelperService(legacy);
    (void)d_.scm.Delete(legacy);
  }
  if (Status st = ExecutableExists(d_.env, exePath); !st) {
    return Errorf("программа helper не найдена: %s: %w", exePath, st.error());
  }
  const std::string name(kHelperServiceName);
  (void)StopHelperService(name);
  if (Status st = InstallOrRepairHelperServiceForUser(exePath, sid); !st) {
    return Errorf("не удалось установить/исправить службу Helper: %w", st.error());
  }
  // The start ladder: after a first failure, stop, wait 500 ms and retry. After a second failure,
  // delete the service, wait 1200 ms, reinstall it and start once more. Every error message
  // carries the earlier start errors.
  if (Status first = StartHelperService(name); !first) {
    (void)StopHelperService(name);
    d_.sleep(milliseconds(500));
    if (Status retry = StartHelperService(name); !retry) {
      if (Status del = UninstallHelperService(); !del) {
        return Errorf("не удалось запустить службу Helper: first=%v retry=%v deleteErr=%w",
                      first.error(), retry.error(), del.error());
      }
      d_.sleep(milliseconds(1200));
      if (Status rebuild = InstallOrRepairHelperServiceForUser(exePath, sid); !rebuild) {
        return Errorf("не удалось пересоздать службу Helper: startErr=%v retryErr=%v rebuildErr=%w",
                      first.error(), retry.error(), rebuild.error());
      }
      if (Status last = StartHelperService(name); !last) {
        return Errorf(
            "не удалось запустить службу Helper после пересоздания: first=%v retry=%v final=%w",
            first.error(), retry.error(), last.error());
      }
    }
  }
  // Reached only after one rung of the ladder started the service; then up to 30 pings, 300 ms
  // apart.
  if (Status st = WaitForHelperReady(30, milliseconds(300)); !st) {
    return Errorf("служба Helper недоступна после запуска: %w", st.error());
  }
  return {};
}

}  // namespace ost::wininteg
