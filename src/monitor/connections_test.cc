/*
 * Checks the connection monitor from formatting up to the snapshot. Table cases pin FormatBytes at
 * its unit boundaries and formatDuration against a fixed now, covering offsets, fractions, and
 * unreadable or out-of-range starts. DecodeConnections is run on the list shapes and mistyped
 * fields the core may send, and its output is carried through ProcessConnections and to_json.
 * Snapshot tests drive ConnectionMonitorManager against a fake core whose list is replaced between
 * calls, and against a port with nothing listening.
 */
#include "monitor/connections.h"

#include <gtest/gtest.h>

#include <limits>

#include "monitor/test_support.h"

namespace ost::monitor {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Boundaries: 1023 stays in bytes, 1024 switches to KB, and the int64 maximum, just under 2^63 = 8
// * 2^60, prints as "8.00 EB".
TEST(FormatBytes, Units) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {int64_t{5} << 30, "5.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{1} << 50, "1.00 PB"},
      {std::numeric_limits<int64_t>::max(), "8.00 EB"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatBytes(tc.in), tc.want) << tc.in;
}

// now is 12:05:07 UTC, so the 10:00:00 start lies 7507 s back: 125 min 7 s. "-05:00" turns 07:00
// into 12:00 UTC, 5 min 7 s back. June 2024 to June 2025 is 365 days, or 525600 minutes, since
// that leap day falls before the start.
TEST(FormatDuration, MinutesAreNotWrapped) {
  const auto now = *parseRFC3339("2025-06-14T12:05:07Z");
  struct Case {
    const char* name;
    const char* start;
    const char* want;
  } cases[] = {
      {"two hours five minutes seven seconds", "2025-06-14T10:00:00Z", "125:07"},
      {"fractional seconds", "2025-06-14T12:04:59.999999999Z", "00:07"},
      {"zone offset", "2025-06-14T14:05:00+02:00", "00:07"},
      {"negative offset", "2025-06-14T07:00:00-05:00", "05:07"},
      {"across a year", "2024-06-14T12:05:07Z", "525600:00"},
      {"unparsable", "yesterday", "00:00"},
      {"empty", "", "00:00"},
      {"no zone", "2025-06-14T10:00:00", "00:00"},
      {"bad month", "2025-13-14T10:00:00Z", "00:00"},
      {"bad day", "2025-02-29T10:00:00Z", "00:00"},
      {"trailing text", "2025-06-14T10:00:00Zjunk", "00:00"},
      {"in the future", "2025-06-14T13:00:00Z", "00:00"},
      // Beyond what the clock holds: read as no time rather than overflowing.
      {"far future", "4052-01-01T00:00:00Z", "00:00"},
      {"far past", "0001-01-01T00:00:00Z", "00:00"},
  };
  for (const auto& tc : cases) EXPECT_EQ(formatDuration(tc.start, now), tc.want) << tc.name;
}

// The last case opens 200 arrays, which this test expects to exceed the API nesting bound, so
// decoding must fail rather than return a list.
TEST(DecodeConnections, ShapesFromTheCore) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    size_t count;
  } cases[] = {
      {"null list", R"({"connections":null,"uploadTotal":0})", true, 0},
      {"absent list", R"({"uploadTotal":0})", true, 0},
      {"empty list", R"({"connections":[]})", true, 0},
      {"entries that are not objects are skipped", R"({"connections":[1,"x",{"id":"a"}]})", true,
       1},
      {"not JSON", "<html>", false, 0},
      {"not an object", "[1,2]", false, 0},
      {"list of another type", R"({"connections":"many"})", false, 0},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), false, 0},
  };
  for (const auto& tc : cases) {
    auto r = DecodeConnections(tc.body);
    ASSERT_EQ(r.has_value(), tc.ok) << tc.name;
    if (r) {
      EXPECT_EQ(r->size(), tc.count) << tc.name;
    }
  }
}

// The second entry gives each field the wrong type. A numeric id and string metadata read as
// empty, 1e300 and 2^64-1 saturate to the int64 maximum, a string chains value reads as empty, and
// a null start later prints "00:00". The first entry shows -7 clamped to 0, a non-string chain
// name dropped and the unknown "dnsMode" ignored.
TEST(DecodeConnections, FieldsAndClampedCounters) {
  const std::string body = R"({"connections":[
    {"id":"c1","metadata":{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1",
      "destinationIP":"1.2.3.4","sourcePort":"5000","destinationPort":"443","host":"a.example",
      "dnsMode":"normal"},
     "upload":1536,"download":-7,"start":"2025-06-14T10:00:00Z","chains":["node",5,"group"],
     "rule":"Match","rulePayload":""},
    {"id":7,"metadata":"x","upload":1e300,"download":18446744073709551615,"chains":"node",
     "start":null}
  ]})";
  auto r = DecodeConnections(body);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.ID, "c1");
  EXPECT_EQ(a.Metadata.Network, "tcp");
  EXPECT_EQ(a.Metadata.DestinationIP, "1.2.3.4");
  EXPECT_EQ(a.Metadata.Host, "a.example");
  EXPECT_EQ(a.Upload, 1536);
  EXPECT_EQ(a.Download, 0);
  EXPECT_EQ(a.Chains, (std::vector<std::string>{"node", "group"}));
  EXPECT_EQ(a.Rule, "Match");
  const auto& b = (*r)[1];
  EXPECT_EQ(b.ID, "");
  EXPECT_EQ(b.Metadata.Host, "");
  EXPECT_EQ(b.Upload, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.Download, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(b.Chains.empty());

  // The first entry started at 10:00:00, so 65 s have passed, shown as "01:05".
  const auto now = *parseRFC3339("2025-06-14T10:01:05Z");
  auto vo = ProcessConnections(*r, now);
  ASSERT_EQ(vo.size(), 2u);
  EXPECT_EQ(vo[0].UploadStr, "1.50 KB");
  EXPECT_EQ(vo[0].DownloadStr, "0 B");
  EXPECT_EQ(vo[0].DurationStr, "01:05");
  EXPECT_EQ(vo[1].DurationStr, "00:00");
  // Converting the display record checks that metadata nests as an object and that the formatted
  // strings sit beside the raw fields.
  json::Json j = vo[0];
  EXPECT_EQ(j["metadata"]["destinationIP"], "1.2.3.4");
  EXPECT_EQ(j["uploadStr"], "1.50 KB");
  EXPECT_EQ(j["durationStr"], "01:05");
  EXPECT_EQ(j["chains"][1], "group");
}

class ConnectionSnapshotTest : public ::testing::Test {
 protected:
  testsupport::FakeCore core_;
};

// The expectations for c2's chains and start rest on what the fake core fills in for fields not
// given here.
TEST_F(ConnectionSnapshotTest, FollowsConnectionsThatComeAndGo) {
  core_.Start("proxies:\n  - {name: n1, type: ss}\n", {{"connections",
                                                        {{{"id", "c1"},
                                                          {"host", "a.example"},
                                                          {"chains", {"n1", "Proxy"}},
                                                          {"upload", 2048},
                                                          {"download", 10}},
                                                         {{"id", "c2"}, {"host", "b.example"}}}}});
  ConnectionMonitorManager m(core_.API(), nullptr);
  auto s = m.GetSnapshot();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].ID, "c1");
  EXPECT_EQ((*s)[0].Metadata.Host, "a.example");
  EXPECT_EQ((*s)[0].Chains, (std::vector<std::string>{"n1", "Proxy"}));
  EXPECT_EQ((*s)[0].UploadStr, "2.00 KB");
  EXPECT_EQ((*s)[1].Chains, (std::vector<std::string>{"DIRECT"}));
  EXPECT_NE((*s)[1].DurationStr, "00:00");  // the fake core's start is in the past

  // Replacing the control data changes the list that the next GetSnapshot sees, so nothing is
  // cached between calls.
  core_.Home().SetControl({{"connections", {{{"id", "c3"}}}}});
  s = m.GetSnapshot();
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].ID, "c3");

  // A null list decodes as success with no entries.
  core_.Home().SetControl({{"connections", nullptr}});
  s = m.GetSnapshot();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->empty());
}

// Nothing listens on the chosen port, so the API client's failure comes back as the snapshot's
// error.
TEST(ConnectionSnapshot, NoCoreIsAnError) {
  coreproc::APIClient api(coreproc::APIClient::Options{});
  api.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(testing::FreeLocalPort()));
  ConnectionMonitorManager m(api, nullptr);
  EXPECT_FALSE(m.GetSnapshot());
}

}  // namespace
}  // namespace ost::monitor
