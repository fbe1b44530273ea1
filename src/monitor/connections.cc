/*
 * Turns the core's GET /connections answer into display records. DecodeConnections reads the JSON
 * body leniently into RawConnection values, ProcessConnections adds formatted byte counts and
 * elapsed time, and GetSnapshot chains the API call with both. Byte counters pass through counter,
 * which clamps them. The start time goes through a strict RFC 3339 reader built on digits,
 * daysFromCivil and leapYear. The to_json overloads write records back under the keys they were
 * read from. The time-dependent functions take an explicit now, and the overloads without one use
 * the system clock.
 */
#include "monitor/connections.h"

#include <cmath>
#include <limits>

#include "base/format.h"

namespace ost::monitor {
namespace {

using SysClock = std::chrono::system_clock;

// A counter of the core as a non-negative int64: negative numbers and
// anything that is not a number count as 0, larger ones saturate.
int64_t counter(const json::Json& v) {
  // Checked before the signed case, so a count above the int64 range, such as
  // 18446744073709551615, saturates to the maximum instead of taking the signed path.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return std::max<int64_t>(v.get<int64_t>(), 0);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d > 0)) return 0;  // negative or NaN
    // 9.2e18 lies just below 2^63 (about 9.223e18), so every value that gets past this test
    // converts to int64 without overflow; 1e300 saturates here.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  // Strings, booleans, null, objects and arrays all read as 0.
  return 0;
}

// Empty when the key is missing or its value is not a string, so a numeric id such as 7 reads as
// "".
std::string text(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Digits of `s` at [pos, pos+n) as a number; -1 when any is not a digit.
int digits(std::string_view s, size_t pos, size_t n) {
  // The bound is checked before any indexing, which lets parseRFC3339 probe fixed positions of a
  // short text and simply get -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls at the end of a year. Tracing 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2025 are not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Picks the unit by whole-number division, then prints with two decimals, so 1048575 gives n =
// 1023, stays in KB and rounds to "1024.00 KB". The int64 maximum ends the loop at exp 5 with div
// = 2^60, giving "8.00 EB", so the index never leaves "KMGTPE".
std::string FormatBytes(int64_t b) {
  constexpr int64_t kUnit = 1024;
  if (b < kUnit) return Sprintf("%d B", b);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = b / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return Sprintf("%.2f %cB", static_cast<double>(b) / static_cast<double>(div),
                 static_cast<int>("KMGTPE"[exp]));
}

std::optional<SysClock::time_point> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+07:00|-07:00)
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The separator tests come after the digit tests: digits(s, 17, 2) fails for texts shorter than
  // 19 characters, so s[4] through s[16] are read only once the text is long enough.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day only in leap years, so "2025-02-29" is rejected while "2024-02-29"
  // passes.
  const int monthDays = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > monthDays) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  // Digits after the ninth are consumed but dropped, which truncates to nanoseconds. A dot with no
  // digit is rejected, and ".5" is scaled by the padding loop to 500000000.
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // A successful read of digits at pos+4 already means the text reaches pos+6, so reading ':' at
    // pos+3 stays in bounds.
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || pos + 3 >= s.size() || s[pos + 3] != ':') {
      return std::nullopt;
    }
    // The offset is subtracted below: "14:05:00+02:00" gives offset 7200 and the instant 12:05:00
    // UTC.
    offset = (s[pos] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, as in "...Zjunk", makes the whole text unreadable.
  if (pos != s.size()) return std::nullopt;
  const int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // Nanosecond clock values hold about ±292 years around 1970; a time that far
  // away (the core's clock or answer is broken) is treated as unreadable, and
  // the bound keeps the difference to now representable too.
  constexpr int64_t kMaxAbsSeconds = int64_t{4'500'000'000};  // ~1827..2112
  if (secs < -kMaxAbsSeconds || secs > kMaxAbsSeconds) return std::nullopt;
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string formatDuration(std::string_view start, SysClock::time_point now) {
  auto t = parseRFC3339(start);
  if (!t || *t >= now) return "00:00";
  // Truncates toward zero, so 7.000000001 s counts as 7. Minutes keep growing past 59: 7507 s
  // gives "125:07".
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return Sprintf("%02d:%02d", secs / 60, secs % 60);
}

std::string formatDuration(std::string_view start) {
  return formatDuration(start, SysClock::now());
}

void to_json(json::Json& j, const ConnectionMetadata& m) {
  j = json::Json{{"network", m.Network},
                 {"type", m.Type},
                 {"sourceIP", m.SourceIP},
                 {"destinationIP", m.DestinationIP},
                 {"sourcePort", m.SourcePort},
                 {"destinationPort", m.DestinationPort},
                 {"host", m.Host}};
}

void to_json(json::Json& j, const RawConnection& c) {
  j = json::Json{{"id", c.ID},         {"metadata", c.Metadata},
                 {"upload", c.Upload}, {"download", c.Download},
                 {"start", c.Start},   {"chains", c.Chains},
                 {"rule", c.Rule},     {"rulePayload", c.RulePayload}};
}

// Writes the base fields first, then adds the three formatted strings to the same object.
void to_json(json::Json& j, const ConnectionVO& c) {
  to_json(j, static_cast<const RawConnection&>(c));
  j["uploadStr"] = c.UploadStr;
  j["downloadStr"] = c.DownloadStr;
  j["durationStr"] = c.DurationStr;
}

Result<std::vector<RawConnection>> DecodeConnections(std::string_view body) {
  auto doc = json::Parse(body, json::ParseOptions{.maxDepth = coreproc::kMaxAPIJSONDepth});
  if (!doc) return Errorf("не удалось разобрать список соединений: %w", doc.error());
  if (!doc->is_object()) return Error("не удалось разобрать список соединений: ожидался объект");
  std::vector<RawConnection> out;
  auto list = doc->find("connections");
  // A missing or null list is a successful, empty result.
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) {
    return Error("не удалось разобрать список соединений: \"connections\" не является списком");
  }
  out.reserve(list->size());
  for (const auto& c : *list) {
    // Entries of other kinds are dropped without error, and each field inside an entry falls back
    // to "" or 0 on its own.
    if (!c.is_object()) continue;
    RawConnection r;
    r.ID = text(c, "id");
    // Metadata that is not an object leaves every metadata field empty.
    if (auto m = c.find("metadata"); m != c.end() && m->is_object()) {
      r.Metadata.Network = text(*m, "network");
      r.Metadata.Type = text(*m, "type");
      r.Metadata.SourceIP = text(*m, "sourceIP");
      r.Metadata.DestinationIP = text(*m, "destinationIP");
      r.Metadata.SourcePort = text(*m, "sourcePort");
      r.Metadata.DestinationPort = text(*m, "destinationPort");
      r.Metadata.Host = text(*m, "host");
    }
    // A missing counter keeps its default of 0; a present one goes through counter's clamping.
    if (auto v = c.find("upload"); v != c.end()) r.Upload = counter(*v);
    if (auto v = c.find("download"); v != c.end()) r.Download = counter(*v);
    r.Start = text(c, "start");
    // Chain names that are not strings are dropped and the rest keep their order, so ["node", 5,
    // "group"] gives {"node", "group"}.
    if (auto ch = c.find("chains"); ch != c.end() && ch->is_array()) {
      for (const auto& name : *ch) {
        if (name.is_string()) r.Chains.push_back(name.get<std::string>());
      }
    }
    r.Rule = text(c, "rule");
    r.RulePayload = text(c, "rulePayload");
    out.push_back(std::move(r));
  }
  return out;
}

// Every entry is formatted against the same now, so the durations in one list agree with each
// other.
std::vector<ConnectionVO> ProcessConnections(const std::vector<RawConnection>& raw,
                                             SysClock::time_point now) {
  std::vector<ConnectionVO> out;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    out.push_back(ConnectionVO{r, FormatBytes(r.Upload), FormatBytes(r.Download),
                               formatDuration(r.Start, now)});
  }
  return out;
}

std::vector<ConnectionVO> ProcessConnections(const std::vector<RawConnection>& raw) {
  return ProcessConnections(raw, SysClock::now());
}

// Each call fetches and decodes afresh; an error from the API client or the decoder is returned
// unchanged.
Result<std::vector<ConnectionDTO>> ConnectionMonitorManager::GetSnapshot() const {
  auto body = api_.GetConnectionsRaw();
  if (!body) return body.error();
  auto raw = DecodeConnections(*body);
  if (!raw) return raw.error();
  return ProcessConnections(*raw);
}

}  // namespace ost::monitor
