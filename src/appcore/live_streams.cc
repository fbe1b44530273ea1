/*
 * Implements LiveStreams by pairing the monitor's traffic stream and proxy-state monitor over one
 * API client. Start starts both under the same context. Stop stops both. SyncOnce goes to the
 * proxy-state monitor alone and ignores its context. Only the proxy-state monitor receives the
 * running flag.
 */
#include "appcore/live_streams.h"

#include "monitor/proxy_state.h"
#include "monitor/traffic.h"

namespace ost::appcore {
namespace {

class MonitorStreams final : public LiveStreams {
 public:
  MonitorStreams(const coreproc::APIClient& api, std::function<bool()> coreRunning, EventSink* emit,
                 logger::LogDispatcher* dispatcher)
      : traffic_(api, emit, dispatcher), proxyState_(api, std::move(coreRunning), emit) {}

  void Start(const Context& ctx, const std::string& trafficURL, bool proxyTrafficOnly) override {
    traffic_.Start(ctx, trafficURL, proxyTrafficOnly);
    proxyState_.Start(ctx);
  }
  void Stop() override {
    // The traffic stream's stop publishes zero speeds: only once, when one ran.
    if (traffic_.Running()) traffic_.Stop();
    proxyState_.Stop();
  }
  void SyncOnce(const Context&) override { proxyState_.SyncOnce(); }

 private:
  monitor::TrafficStreamManager traffic_;
  monitor::ProxyStateMonitor proxyState_;
};

}  // namespace

std::unique_ptr<LiveStreams> NewMonitorStreams(const coreproc::APIClient& api,
                                               std::function<bool()> coreRunning, EventSink* emit,
                                               logger::LogDispatcher* dispatcher) {
  return std::make_unique<MonitorStreams>(api, std::move(coreRunning), emit, dispatcher);
}

}  // namespace ost::appcore
