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

// Builds the service once the endpoint is open (the controller and the lite
// service behind it). An error ends the process like a start-up failure.
using ServiceFactory = std::function<Result<std::unique_ptr<Service>>(
    platform::Env& env, const foundation::Layout& layout, EventSink& sink, const Context& root)>;

// Runs the process after the data directories are set up. Writes the start-up
// failure lines to `err` and returns the exit status (0 on every path).
int Run(platform::Env& env, const std::vector<std::string>& args, const foundation::Layout& layout,
        const ServiceFactory& makeService, std::ostream& err, const LoopOptions& opts);

// A service whose every operation fails: stands in until a real one is wired.
std::unique_ptr<Service> NewUnavailableService();

}  // namespace ost::backend
