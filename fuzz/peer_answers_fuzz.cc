// libFuzzer target: what the engine's peers answer, as a broken or hostile
// peer could send it. The first byte picks the decoder, the rest is the answer:
//   0  the core's proxies listing: delay topology, leaf resolution, targets,
//      the proxy-group states;
//   1  the core's connection list, decoded and formatted;
//   2  the core's traffic stream, cut into pieces as a transfer delivers them;
//   3  a release manifest and its installer choice;
//   4  the helper service's answer, read from a stream and decoded.
// Every decoder must answer with a value or an error, never crash or hang.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/json/json.h"
#include "coreproc/api_client.h"
#include "downloads/update_check.h"
#include "monitor/connections.h"
#include "monitor/delay_manager.h"
#include "monitor/proxy_state.h"
#include "monitor/traffic.h"
#include "wininteg/helper_client.h"

namespace {

using namespace ost;

void proxiesListing(std::string_view body) {
  auto j = json::Parse(body, json::ParseOptions{.maxDepth = coreproc::kMaxAPIJSONDepth});
  if (!j) return;
  // The API client hands on the "proxies" member; a bare listing tests the
  // same code with less nesting to find.
  const json::Json groups = j->is_object() && j->contains("proxies") ? (*j)["proxies"] : *j;
  (void)monitor::ProxyGroupStatesFrom(groups);
  auto topo = monitor::buildDelayTopology(groups);
  if (!topo) return;
  std::vector<std::string> names;
  for (const auto& [name, meta] : topo->Nodes) {
    names.push_back(name);
    (void)monitor::resolveSelectedLeaf(*topo, name);
  }
  (void)monitor::allLeafNodes(*topo);
  (void)monitor::normalizeTargets(*topo, names);
}

void connectionList(std::string_view body) {
  auto raw = monitor::DecodeConnections(body);
  if (!raw) return;
  (void)monitor::ProcessConnections(*raw, std::chrono::system_clock::time_point{});
  for (const auto& c : *raw) (void)monitor::isProxyConnection(c);
}

// One pass over the stream: the body arrives in pieces of `step` bytes, then
// the connection ends; the second request ends the reading.
void trafficStream(std::string_view body, size_t step) {
  Context ctx = Context::WithCancel(Context());
  monitor::StreamTrafficOptions opts;
  opts.retryWait = std::chrono::milliseconds(0);
  int requests = 0;
  opts.send = [&](const Context&, net::Request req) -> Result<net::Response> {
    if (++requests > 1) {
      ctx.Cancel();
      return Error("done");
    }
    net::Response head;
    head.StatusCode = 200;
    head.Status = "200 OK";
    if (req.OnResponse) {
      if (auto st = req.OnResponse(head); !st) return st.error();
    }
    for (size_t at = 0; at < body.size(); at += step) {
      if (auto st = req.OnBody(body.substr(at, step)); !st) return st.error();
    }
    return head;
  };
  monitor::StreamTraffic(
      ctx, "http://127.0.0.1:9/traffic",
      [](const std::string&, const std::string&, double, double) {}, [](const Error&) {}, opts);
}

void releaseManifest(std::string_view body) {
  auto m = downloads::ParseReleaseManifest(body);
  if (!m) return;
  (void)downloads::selectWindowsAsset(m->Assets);
  (void)downloads::CompareAppVersion(m->TagName, "1.2.3");
}

void helperAnswer(std::string_view body) {
  io::StringReader in{std::string(body)};
  auto text = wininteg::ReadOneValue(in);
  if (!text) return;
  auto resp = wininteg::DecodeResponse(*text);
  if (!resp) return;
  (void)wininteg::DecodeCoreStatus(resp->Data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (kind % 5) {
    case 0:
      proxiesListing(body);
      break;
    case 1:
      connectionList(body);
      break;
    case 2:
      trafficStream(body, std::max<size_t>(1, kind / 5));
      break;
    case 3:
      releaseManifest(body);
      break;
    default:
      helperAnswer(body);
      break;
  }
  return 0;
}
