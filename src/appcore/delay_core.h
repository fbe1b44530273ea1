// What the controller needs to lend a core to delay tests, to make the helper
// service ready for TUN and to run its automatic schedules (delay tests and
// application update checks), as given to NewController.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "wininteg/helper_service.h"

namespace ost::appcore {

// The executable of the helper service, beside the application.
inline constexpr std::string_view kHelperExeName = "OstreluneHelper.exe";

// The key under which concurrent helper checks are merged.
inline constexpr std::string_view kHelperReadyKey = "helper-ready";

// The helper service and the facts the readiness check reads. Any part left
// empty makes the check fail (it never reports a helper it could not see).
struct HelperReadiness {
  std::function<Status()> ping;                // the helper client's Ping
  std::function<bool()> elevated;              // the process runs with administrator rights
  wininteg::HelperService* service = nullptr;  // status, start, wait, recovery
  std::function<Result<std::string>()> currentUserSID;
};

// Times of the delay-test core and the schedules; tests shorten them.
struct DelayCoreTimings {
  // The delay-test core stops this long after its last user released it.
  std::chrono::milliseconds stopAfter{15000};
  // Readiness of a freshly started delay-test core: poll interval and limit.
  std::chrono::milliseconds readyPoll{150};
  std::chrono::milliseconds readyTimeout{10000};
  // The limit of one readiness request.
  std::chrono::milliseconds readyRequest{2000};
  // A core started at most this long ago still needs a warm-up.
  std::chrono::milliseconds warmup{20000};
  // The units of the automatic delay-test schedule: its first waits are given
  // in seconds, its interval in minutes.
  std::chrono::milliseconds scheduleSecond{1000};
  std::chrono::milliseconds scheduleMinute{60000};
  // The wall clock (core start times, update schedule); empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Starts an application update check in the background with the context, the
// application's version and the "manual" flag (AppUpdateFlow's
// CheckAppUpdateAsync in the product).
using AppUpdateCheckFunc =
    std::function<void(const Context& ctx, const std::string& version, bool manual)>;

// The failure of a delay-core start (and of every borrower waiting for it)
// that the complete shutdown cancelled.
inline constexpr ErrorKind kErrDelayTestCancelled{"Тест задержки отменён"};

// The runtime state's purpose of a core started for delay tests.
inline constexpr std::string_view kDelayTestPurpose = "delay-test";

// One start of the delay-test core, shared with the borrowers waiting for it.
struct DelayCoreStart {
  Context done = Context::WithCancel(Context());  // cancelled when the start has ended
  Status result;  // its outcome; written under the controller's delayCoreMu_ before `done` ends
};

// A borrowed core: `release` gives it back (once; later calls do nothing),
// `warmup` says it started so recently that first probes may be slow.
struct DelayCoreLease {
  std::function<void()> release;
  bool warmup = false;
};

struct AutoDelayRefreshOptions {
  bool Immediate = false;  // also run one test soon
  std::string Reason;
};

// The first wait of an immediate automatic delay test, in schedule seconds:
// 3 for "enabled", 15 for "restore", 7 for "startup", 5 for anything else.
int autoDelayFirstWaitSeconds(std::string_view reason);

// True iff an application update check is due: automatic updates are on, and
// unless the method is "scheduled" with a recorded last check, always; for
// that method when at least updateInterval days (at least 1) have passed since
// the last check, or the last check lies in the future (the clock went back).
bool appUpdateCheckDue(bool autoUpdate, std::string_view updateMethod, int64_t updateInterval,
                       int64_t lastUpdateCheck, int64_t nowUnixSeconds);

}  // namespace ost::appcore
