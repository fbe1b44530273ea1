// The backend process: start-up in order, one verified connection, the request
// loop, and the shutdown step on every way out.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/request_loop.h"
#include "backend/service.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::backend {

// A start-up failure after which the process must end with a non-zero status
// (the desired state could not be saved); other factory errors end it with 0.
inline constexpr ErrorKind kErrFatalStartup{"fatal start-up failure"};

// Builds the service once the endpoint is open: loads the profile index, then
// creates the controller and the lite service behind it. An error ends the
// process like a start-up failure, its text being the line for standard error
// ("profile index invalid" for an index that cannot be read or decoded).
using ServiceFactory = std::function<Result<std::unique_ptr<Service>>(
    platform::Env& env, const foundation::Layout& layout, EventSink& sink, const Context& root)>;

// Runs the process after the data directories are set up. Writes the start-up
// failure lines to `err` and returns the exit status (0 on every path).
int Run(platform::Env& env, const std::vector<std::string>& args, const foundation::Layout& layout,
        const ServiceFactory& makeService, std::ostream& err, const LoopOptions& opts);

// A service whose every operation fails (tests of the front door).
std::unique_ptr<Service> NewUnavailableService();

// The real service: loads the profile index of `layout`, creates and
// bootstraps the controller in native lite mode with `sink`, and puts the lite
// service behind the front door's interface.
Result<std::unique_ptr<Service>> NewLiteBackendService(platform::Env& env,
                                                       const foundation::Layout& layout,
                                                       EventSink& sink, const Context& root);

}  // namespace ost::backend
