// The live streams that run while the user's core runs: the traffic stream
// and the proxy-state monitor. The controller starts them when its state says
// the core runs and stops them otherwise.
#pragma once

#include <string>

#include "base/context.h"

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

}  // namespace ost::appcore
