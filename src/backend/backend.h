// The backend process: start-up in order, one verified connection, the request
// loop, and the shutdown step on every way out.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "appcore/controller.h"
#include "backend/request_loop.h"
#include "downloads/downloader.h"
#include "foundation/paths.h"
#include "lite/lite_service.h"
#include "platform/env.h"
#include "profiles/profile_store.h"
#include "profiles/subscription.h"

namespace ost::backend {

// A start-up failure after which the process must end with a non-zero status
// (the desired state could not be saved); other start-up errors end it with 0.
inline constexpr ErrorKind kErrFatalStartup{"fatal start-up failure"};

// The engine behind the front door, for the life of the process: the profile
// store, the subscription services, the controller and the lite service over
// it. While it lives, the diagnostics of Xray conversions go to the
// application log.
class LiteBackend {
 public:
  // Loads the profile index of `layout`, creates and bootstraps the controller
  // in native lite mode with `sink`, and creates the lite service. An error's
  // text is the line for standard error ("profile index invalid" for an index
  // that cannot be read or decoded); kErrFatalStartup when the desired state
  // could not be saved.
  static Result<std::unique_ptr<LiteBackend>> Open(platform::Env& env,
                                                   const foundation::Layout& layout,
                                                   EventSink& sink, const Context& root);
  ~LiteBackend();
  LiteBackend(const LiteBackend&) = delete;
  LiteBackend& operator=(const LiteBackend&) = delete;

  lite::LiteService& Service() { return lite_; }

  // The shutdown step: ends the supervisor's loop, then stops the runtime with
  // a context of its own (15 seconds), so an interrupted process still shuts
  // down cleanly.
  void Shutdown();

 private:
  LiteBackend(std::unique_ptr<profiles::ProfileStore> store,
              std::unique_ptr<downloads::Downloader> downloader,
              std::unique_ptr<profiles::SubscriptionFetcher> fetcher,
              std::unique_ptr<appcore::Controller> controller);

  std::unique_ptr<profiles::ProfileStore> store_;
  std::unique_ptr<downloads::Downloader> downloader_;
  std::unique_ptr<profiles::SubscriptionFetcher> fetcher_;
  std::unique_ptr<appcore::Controller> controller_;
  lite::LiteService lite_;
};

// Runs the process after the data directories are set up. Writes the start-up
// failure lines to `err` and returns the exit status (0 on every path but
// kErrFatalStartup).
int Run(platform::Env& env, const std::vector<std::string>& args, const foundation::Layout& layout,
        std::ostream& err, const LoopOptions& opts);

}  // namespace ost::backend
