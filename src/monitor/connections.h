// The core's connection list as the engine reads and shows it: byte and
// duration formatting, the records of GET /connections, their display form
// and the one-shot snapshot of the list.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/json/json.h"
#include "coreproc/api_client.h"

namespace ost::monitor {

// "%d B" below 1024, else "%.2f %cB" with K, M, G, T, P or E: 1536 prints as
// "1.50 KB". A negative count prints as "%d B".
std::string FormatBytes(int64_t b);

// Minutes and seconds since `start` (RFC 3339 with a zone), "%02d:%02d" with
// the minutes not wrapped at 60 ("125:07"). A text that does not parse, and a
// start after `now`, give "00:00".
std::string formatDuration(std::string_view start, std::chrono::system_clock::time_point now);
std::string formatDuration(std::string_view start);

// RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00") as a point in time;
// nullopt when the text is not of that form.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

struct ConnectionMetadata {
  std::string Network;          // "network"
  std::string Type;             // "type"
  std::string SourceIP;         // "sourceIP"
  std::string DestinationIP;    // "destinationIP"
  std::string SourcePort;       // "sourcePort"
  std::string DestinationPort;  // "destinationPort"
  std::string Host;             // "host"
};

// One entry of the core's connection list.
struct RawConnection {
  std::string ID;  // "id"
  ConnectionMetadata Metadata;
  int64_t Upload = 0;               // "upload", bytes so far; never negative
  int64_t Download = 0;             // "download", bytes so far; never negative
  std::string Start;                // "start", RFC 3339
  std::vector<std::string> Chains;  // "chains", outermost proxy first
  std::string Rule;                 // "rule"
  std::string RulePayload;          // "rulePayload"
};

// A connection for display: the raw fields plus formatted figures.
struct ConnectionVO : RawConnection {
  std::string UploadStr;    // "uploadStr", FormatBytes of Upload
  std::string DownloadStr;  // "downloadStr", FormatBytes of Download
  std::string DurationStr;  // "durationStr", formatDuration of Start
};

// What the connection snapshot hands out: the same fields and keys.
using ConnectionMetadataDTO = ConnectionMetadata;
using ConnectionDTO = ConnectionVO;

void to_json(json::Json& j, const ConnectionMetadata& m);
void to_json(json::Json& j, const RawConnection& c);
void to_json(json::Json& j, const ConnectionVO& c);

// Reads the body of GET /connections: an object whose "connections" is a list
// (or null, or absent: no connection). Never throws. Fields of another type
// than expected read as empty or 0; byte counters are clamped to [0, 2^63-1];
// entries that are not objects are skipped. Errors: text that is not JSON,
// nests deeper than the API bound, is not an object, or whose "connections"
// is neither a list nor null.
Result<std::vector<RawConnection>> DecodeConnections(std::string_view body);

// The connections in the same order, with the formatted figures.
std::vector<ConnectionVO> ProcessConnections(const std::vector<RawConnection>& raw,
                                             std::chrono::system_clock::time_point now);
std::vector<ConnectionVO> ProcessConnections(const std::vector<RawConnection>& raw);

// The core's connection list on demand.
class ConnectionMonitorManager {
 public:
  // `api` must outlive the manager; `emit` may be null (the manager emits
  // nothing today).
  ConnectionMonitorManager(const coreproc::APIClient& api, EventSink* emit)
      : api_(api), emit_(emit) {}

  // Reads and decodes GET /connections and returns the list in the core's
  // order. Errors: the API client's, or DecodeConnections'.
  Result<std::vector<ConnectionDTO>> GetSnapshot() const;

 private:
  const coreproc::APIClient& api_;
  EventSink* emit_;
};

}  // namespace ost::monitor
