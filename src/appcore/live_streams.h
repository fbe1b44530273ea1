// The live streams that run while the user's core runs: the traffic stream
// and the proxy-state monitor. The controller starts them when its state says
// the core runs and stops them otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/applog.h"
#include "base/context.h"
#include "base/event_sink.h"
#include "coreproc/api_client.h"

namespace ost::appcore {

class LiveStreams {
 public:
  virtual ~LiveStreams() = default;
  // Starts both (or keeps them running) under `ctx`: the traffic stream reads
  // `trafficURL` (the core API's "/traffic?interval=900").
  virtual void Start(const Context& ctx, const std::string& trafficURL, bool proxyTrafficOnly) = 0;
  // Stops both; nothing is emitted afterwards.
  virtual void Stop() = 0;
  // Reads the proxy groups' state once and publishes it.
  virtual void SyncOnce(const Context& ctx) = 0;
};

// The monitor's traffic stream and proxy-state monitor over `api`;
// `coreRunning` is the runner's running flag. Every argument must outlive the
// result.
std::unique_ptr<LiveStreams> NewMonitorStreams(const coreproc::APIClient& api,
                                               std::function<bool()> coreRunning, EventSink* emit,
                                               logger::LogDispatcher* dispatcher);

}  // namespace ost::appcore
