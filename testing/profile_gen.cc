/*
 * Builds a synthetic YAML proxy profile of a chosen size for tests. Gen wraps one mt19937_64
 * seeded from ProfileShape::seed, and every random choice in the file is drawn from it, so adding,
 * removing or reordering a draw changes everything drawn after it. GenerateProfile writes a fixed
 * header and picks every proxy name first. It then writes each proxy through ProxyFields and
 * WriteProxy and builds groups over those names with WriteGroup. Last come three rule providers
 * and the Rule lines, closed by two fixed rules. Scalar quotes names wherever plain YAML would
 * misread them.
 */
#include "testing/profile_gen.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <vector>

namespace ost::testing {
namespace {

// flag and group together name a region's group and begin each of its node names; city follows
// them in node names only.
struct Region {
  std::string_view flag, group, city;
};

// City names in Cyrillic and Latin, as providers mix them.
constexpr std::array<Region, 16> kRegions = {{
    {"🇳🇱", "Нидерланды", "Амстердам"},
    {"🇩🇪", "Германия", "Франкфурт"},
    {"🇫🇮", "Финляндия", "Хельсинки"},
    {"🇺🇸", "США", "Нью-Йорк"},
    {"🇯🇵", "Япония", "Токио"},
    {"🇸🇬", "Сингапур", "Singapore"},
    {"🇬🇧", "Великобритания", "London"},
    {"🇫🇷", "Франция", "Париж"},
    {"🇹🇷", "Турция", "Стамбул"},
    {"🇰🇿", "Казахстан", "Алматы"},
    {"🇷🇺", "Россия", "Москва"},
    {"🇵🇱", "Польша", "Warsaw"},
    {"🇸🇪", "Швеция", "Stockholm"},
    {"🇨🇦", "Канада", "Toronto"},
    {"🇭🇰", "Гонконг", "Hong Kong"},
    {"🇦🇪", "ОАЭ", "Dubai"},
}};

// Each entry becomes a select group and a rule target. GenerateProfile compares two of these
// strings exactly, so editing them changes which nodes those groups list.
constexpr std::array<std::string_view, 29> kServices = {
    "📺 YouTube",     "🎬 Netflix",      "🎵 Spotify",         "💬 Telegram",       "🤖 ChatGPT",
    "🍎 Apple",       "🪟 Microsoft", "🎮 Steam",           "📘 Facebook",       "🐦 Twitter",
    "📷 Instagram",   "🎥 TikTok",       "🔍 Google",          "📦 GitHub",         "☁️ Cloudflare",
    "💳 PayPal",      "🛒 Amazon",    "🎧 SoundCloud",      "📰 Новости",        "🏦 Банки",
    "🎓 Учёба",       "🧩 Discord",   "🟣 Twitch",       "🎞️ Disney+",  "🎬 HBO",
    "🔒 Приватность", "📡 Speedtest",    "🧭 Яндекс", "🌐 Заблокированные"};

// First member of every service group and of the final group, and one of the rule targets.
constexpr std::string_view kMain = "🚀 Выбор узла";
constexpr std::string_view kAuto = "♻️ Автовыбор";
constexpr std::string_view kFallback = "🔯 Резерв";
constexpr std::string_view kBalance = "⚖️ Балансировка";
// Target of the closing MATCH rule.
constexpr std::string_view kFinal = "🐟 Прочее";

// Word joins two to four of these.
constexpr std::array<std::string_view, 12> kSyllables = {"ka", "ro",  "mi", "net", "lo",  "tra",
                                                         "vi", "zen", "pa", "do",  "cor", "su"};
constexpr std::array<std::string_view, 8> kTlds = {"com", "net", "org", "ru",
                                                   "io",  "de",  "app", "co.uk"};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t Next() { return rng_(); }
  // Returns a value in [0, n) by taking the generator output modulo n; n must be positive, because
  // modulo by zero is undefined.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // True when Below(100) falls under percent; for example, Chance(30) holds for draws 0 to 29.
  bool Chance(int percent) { return Below(100) < percent; }
  template <class C>
  const auto& Pick(const C& c) {
    // Draws a uniform index into c, so c must not be empty.
    return c[static_cast<size_t>(Below(static_cast<int>(c.size())))];
  }

  std::string Chars(std::string_view alphabet, int n) {
    std::string s;
    s.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s.push_back(Pick(alphabet));
    return s;
  }
  std::string Hex(int n) { return Chars("0123456789abcdef", n); }
  std::string Base64(int n) {
    return Chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", n);
  }
  // Gives the 8-4-4-4-12 hex layout, with the third group starting with 4 and the fourth with a,
  // as a version-4 UUID has.
  std::string UUID() {
    return Hex(8) + "-" + Hex(4) + "-4" + Hex(3) + "-a" + Hex(3) + "-" + Hex(12);
  }
  std::string Word() {
    std::string w;
    // Below(3) gives 0 to 2, so n is 2 to 4; for example, 1 gives three syllables, such as "ka" +
    // "net" + "su".
    const int n = 2 + Below(3);
    for (int i = 0; i < n; ++i) w += Pick(kSyllables);
    return w;
  }
  std::string Domain() { return Word() + "." + std::string(Pick(kTlds)); }
  // The first octet is kept in 1..223 and the last in 1..254.
  std::string IPv4() {
    return std::to_string(1 + Below(223)) + "." + std::to_string(Below(256)) + "." +
           std::to_string(Below(256)) + "." + std::to_string(1 + Below(254));
  }

 private:
  std::mt19937_64 rng_;
};

// A scalar for a YAML document: plain when that reads back as the same string
// in block and flow context, double-quoted otherwise.
std::string Scalar(std::string_view s) {
  // For example, a name ending in " #VIP" or " [Netflix]" is quoted for the '#' or '[', while a
  // hyphen inside a name keeps it plain as long as it is not the first character.
  const bool plain = !s.empty() &&
                     s.find_first_of(":#,[]{}\"'&*!|>%@`\\") == std::string_view::npos &&
                     s.front() != '-' && s.front() != '?' && s.front() != ' ' && s.back() != ' ';
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped; every other byte, multi-byte text included, is
    // copied as it is.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Kept for every node after its name is chosen, so the groups can select nodes by region and tag.
struct Proxy {
  std::string name;
  int region = 0;
  bool streaming = false;  // tagged [Netflix]
};

// Keys of one proxy in order; a value is written as given (already a scalar
// or a nested flow collection), a nested block is a list of sub-keys.
struct Field {
  std::string key;
  std::string value;
  // Used only by the block form of WriteProxy; the flow form writes value instead.
  std::vector<std::pair<std::string, std::string>> nested;
};

// index % 5 picks one of five node types in switch order; for example, index 7 gives case 2. The
// server name embeds index when it is not an IPv4, which keeps host names distinct.
std::vector<Field> ProxyFields(Gen& g, const std::string& name, int index) {
  std::vector<Field> f;
  f.push_back({"name", Scalar(name), {}});
  const std::string server =
      g.Chance(40) ? g.IPv4() : "n" + std::to_string(index) + "." + g.Word() + ".net";
  switch (index % 5) {
    case 0: {  // ss
      static constexpr std::array<std::string_view, 4> ciphers = {
          "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
      f.push_back({"type", "ss", {}});
      f.push_back({"server", server, {}});
      f.push_back({"port", std::to_string(8000 + g.Below(2000)), {}});
      f.push_back({"cipher", std::string(g.Pick(ciphers)), {}});
      // Field values bypass Scalar, so the quotes are written here.
      f.push_back({"password", "\"" + g.Base64(24) + "\"", {}});
      f.push_back({"udp", "true", {}});
      if (g.Chance(30)) {
        const std::string host = g.Domain();
        f.push_back({"plugin", "obfs", {}});
        f.push_back(
            {"plugin-opts", "{mode: tls, host: " + host + "}", {{"mode", "tls"}, {"host", host}}});
      }
      break;
    }
    case 1: {  // vmess over WebSocket with TLS
      const std::string host = "cdn" + std::to_string(g.Below(50)) + "." + g.Domain();
      f.push_back({"type", "vmess", {}});
      f.push_back({"server", server, {}});
      f.push_back({"port", "443", {}});
      f.push_back({"uuid", g.UUID(), {}});
      f.push_back({"alterId", "0", {}});
      f.push_back({"cipher", "auto", {}});
      f.push_back({"udp", "true", {}});
      f.push_back({"tls", "true", {}});
      f.push_back({"servername", host, {}});
      f.push_back({"packet-encoding", "packetaddr", {}});
      f.push_back({"global-padding", "false", {}});
      f.push_back({"authenticated-length", "false", {}});
      f.push_back({"client-fingerprint", "chrome", {}});
      f.push_back({"network", "ws", {}});
      f.push_back({"ws-opts",
                   "{path: /" + g.Word() + "?ed=2048, headers: {Host: " + host + "}}",
                   {{"path", "/" + g.Word() + "?ed=2048"}, {"headers", "{Host: " + host + "}"}}});
      break;
    }
    case 2: {  // vless with REALITY
      static constexpr std::array<std::string_view, 4> sni = {"www.microsoft.com", "www.apple.com",
                                                              "dl.google.com", "www.samsung.com"};
      f.push_back({"type", "vless", {}});
      f.push_back({"server", server, {}});
      f.push_back({"port", "443", {}});
      f.push_back({"uuid", g.UUID(), {}});
      f.push_back({"network", "tcp", {}});
      f.push_back({"tls", "true", {}});
      f.push_back({"udp", "true", {}});
      f.push_back({"flow", "xtls-rprx-vision", {}});
      f.push_back({"packet-encoding", "xudp", {}});
      f.push_back({"skip-cert-verify", "false", {}});
      f.push_back({"servername", std::string(g.Pick(sni)), {}});
      // One fixed character plus 42 random ones from the URL-safe alphabet, 43 characters in all.
      const std::string key =
          "A" + g.Chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-", 42);
      // Eight or sixteen hex digits, quoted so that an id made only of digits still reads back as
      // a string.
      const std::string sid = "\"" + g.Hex(g.Chance(50) ? 8 : 16) + "\"";
      f.push_back({"reality-opts",
                   "{public-key: " + key + ", short-id: " + sid + "}",
                   {{"public-key", key}, {"short-id", sid}}});
      f.push_back({"client-fingerprint", g.Chance(70) ? "chrome" : "firefox", {}});
      break;
    }
    case 3: {  // trojan, some over gRPC
      f.push_back({"type", "trojan", {}});
      f.push_back({"server", server, {}});
      f.push_back({"port", "443", {}});
      f.push_back({"password", "\"" + g.Base64(20) + "\"", {}});
      f.push_back({"sni", g.Domain(), {}});
      f.push_back({"skip-cert-verify", "false", {}});
      f.push_back({"udp", "true", {}});
      f.push_back({"client-fingerprint", g.Chance(70) ? "chrome" : "safari", {}});
      f.push_back({"alpn", "[h2, http/1.1]", {}});
      if (g.Chance(40)) {
        f.push_back({"network", "grpc", {}});
        const std::string svc = g.Word() + "-grpc";
        f.push_back(
            {"grpc-opts", "{grpc-service-name: " + svc + "}", {{"grpc-service-name", svc}}});
      }
      break;
    }
    default: {  // hysteria2 with port hopping and obfuscation
      f.push_back({"type", "hysteria2", {}});
      f.push_back({"server", server, {}});
      f.push_back({"port", "443", {}});
      f.push_back({"ports", "20000-50000", {}});
      f.push_back({"password", "\"" + g.Base64(22) + "\"", {}});
      f.push_back({"up", "\"50 Mbps\"", {}});
      f.push_back({"down", "\"200 Mbps\"", {}});
      f.push_back({"obfs", "salamander", {}});
      f.push_back({"obfs-password", "\"" + g.Base64(16) + "\"", {}});
      f.push_back({"sni", g.Domain(), {}});
      f.push_back({"skip-cert-verify", "false", {}});
      f.push_back({"alpn", "[h3]", {}});
      break;
    }
  }
  // Multiplexing on some of the stream protocols, and the dialer options many
  // providers write out on every node.
  if (index % 5 != 4 && g.Chance(40)) {
    // Only the first four node types (index % 5 from 0 to 3) can get this, each with 40% chance.
    f.push_back(
        {"smux",
         "{enabled: true, protocol: h2mux, max-connections: 4, min-streams: 4, padding: true}",
         {{"enabled", "true"},
          {"protocol", "h2mux"},
          {"max-connections", "4"},
          {"min-streams", "4"},
          {"padding", "true"}}});
  }
  // These two keys close every node's field list.
  f.push_back({"tfo", "false", {}});
  f.push_back({"ip-version", g.Chance(80) ? "dual" : "ipv4-prefer", {}});
  return f;
}

// The flow form writes one line "  - {k: v, ...}". The block form puts the first key after "  - ",
// indents the other keys by four spaces and nested sub-keys by six.
void WriteProxy(std::string& out, const std::vector<Field>& fields, bool flow) {
  if (flow) {
    out += "  - {";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields[i].key + ": " + fields[i].value;
    }
    out += "}\n";
    return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    out += i == 0 ? "  - " : "    ";
    const Field& f = fields[i];
    if (f.nested.empty()) {
      out += f.key + ": " + f.value + "\n";
      continue;
    }
    out += f.key + ":\n";
    for (const auto& [k, v] : f.nested) out += "      " + k + ": " + v + "\n";
  }
}

// tested adds the health-check keys; tolerance is added only for url-test and strategy only for
// load-balance. flowMembers chooses an inline member list over a block list.
void WriteGroup(std::string& out, std::string_view name, std::string_view type,
                const std::vector<std::string>& members, bool flowMembers, bool tested) {
  out += "  - name: " + Scalar(name) + "\n    type: " + std::string(type) + "\n";
  if (tested) {
    out += "    url: https://www.gstatic.com/generate_204\n    interval: 300\n";
    if (type == "url-test") out += "    tolerance: 50\n";
    if (type == "load-balance") out += "    strategy: consistent-hashing\n";
    out += "    lazy: true\n";
  }
  if (flowMembers) {
    out += "    proxies: [";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + Scalar(members[i]);
    out += "]\n";
    return;
  }
  out += "    proxies:\n";
  for (const std::string& m : members) out += "      - " + Scalar(m) + "\n";
}

// The same flag-and-group prefix the region's node names start with.
std::string RegionGroup(int region) {
  const Region& r = kRegions[static_cast<size_t>(region)];
  return std::string(r.flag) + " " + std::string(r.group);
}

// kind chooses the rule type by cumulative thresholds: 30% suffix, 18% two-level suffix, 15% full
// domain, 9% keyword, 10% IPv4 /24, 2% IPv6 /32, 4% each geosite and process, 2% port, 3% rule
// set, and 3% compound rules. The target is drawn first, even for the compound case, which always
// ends in REJECT.
std::string Rule(Gen& g, const std::vector<std::string>& targets) {
  const std::string& target = g.Pick(targets);
  const int kind = g.Below(100);
  if (kind < 30) return "DOMAIN-SUFFIX," + g.Domain() + "," + target;
  if (kind < 48) return "DOMAIN-SUFFIX," + g.Word() + "." + g.Domain() + "," + target;
  if (kind < 63) return "DOMAIN," + g.Word() + "." + g.Domain() + "," + target;
  if (kind < 72) return "DOMAIN-KEYWORD," + g.Word() + "," + target;
  if (kind < 82) {
    return "IP-CIDR," + std::to_string(1 + g.Below(223)) + "." + std::to_string(g.Below(256)) +
           "." + std::to_string(g.Below(256)) + ".0/24," + target + ",no-resolve";
  }
  if (kind < 84)
    return "IP-CIDR6,2a0" + std::to_string(g.Below(10)) + ":" + g.Hex(4) + "::/32," + target +
           ",no-resolve";
  if (kind < 88) return "GEOSITE," + g.Word() + "," + target;
  if (kind < 92) return "PROCESS-NAME," + g.Word() + ".exe," + target;
  if (kind < 94) return "DST-PORT," + std::to_string(1024 + g.Below(60000)) + "," + target;
  // list-0 to list-2 match the three rule providers that GenerateProfile writes.
  if (kind < 97) return "RULE-SET,list-" + std::to_string(g.Below(3)) + "," + target;
  return "AND,((DOMAIN-SUFFIX," + g.Domain() + "),(NETWORK,UDP)),REJECT";
}

}  // namespace

ProfileShape Profile4MB() { return ProfileShape{}; }

// Only these three members differ from the default shape; seed and the rest keep their defaults.
ProfileShape Profile17MB() {
  ProfileShape s;
  s.proxies = 20000;
  s.rules = 150000;
  s.autoTestMembers = 2000;
  return s;
}

std::string GenerateProfile(const ProfileShape& shape) {
  Gen g(shape.seed);
  std::string out;
  // Only a capacity hint, at about 450 bytes a proxy and 50 a rule; for the 17MB shape that is
  // 9,000,000 + 7,500,000 bytes.
  out.reserve(static_cast<size_t>(shape.proxies) * 450 + static_cast<size_t>(shape.rules) * 50);
  out +=
      "mixed-port: 7890\n"
      "allow-lan: false\n"
      "mode: rule\n"
      "log-level: info\n"
      "ipv6: true\n"
      "unified-delay: true\n"
      "tcp-concurrent: true\n"
      "external-controller: 127.0.0.1:9090\n"
      "profile:\n  store-selected: true\n  store-fake-ip: true\n"
      "dns:\n"
      "  enable: true\n"
      "  ipv6: true\n"
      "  enhanced-mode: fake-ip\n"
      "  fake-ip-range: 198.18.0.1/16\n"
      "  nameserver:\n    - https://dns.google/dns-query\n    - https://1.1.1.1/dns-query\n"
      "  fallback: [tls://8.8.4.4:853, tls://1.0.0.1:853]\n"
      "  fake-ip-filter:\n    - '*.lan'\n    - localhost.ptlogin2.qq.com\n";

  // Proxies: names unique by region and number; tags as providers add them.
  std::vector<Proxy> proxies;
  proxies.reserve(static_cast<size_t>(shape.proxies));
  std::array<int, kRegions.size()> perRegion{};
  for (int i = 0; i < shape.proxies; ++i) {
    // 30% of nodes come from the first four regions only, so those regions get more nodes than the
    // others.
    const int region = g.Chance(30) ? g.Below(4) : g.Below(static_cast<int>(kRegions.size()));
    const Region& r = kRegions[static_cast<size_t>(region)];
    // Counts from 1 within each region, so region plus number never repeats; numbers below 10 get
    // a leading zero, as in 07.
    const int number = ++perRegion[static_cast<size_t>(region)];
    std::string name = std::string(r.flag) + " " + std::string(r.group) + " · " +
                       std::string(r.city) + " " + (number < 10 ? "0" : "") +
                       std::to_string(number);
    // 0–14 adds a bolt (15%), 15–21 the streaming tag (7%), 22–29 x2 (8%), 30–33 #VIP (4%), 34–39
    // a speed tag (6%), and 40–99 nothing.
    const int tag = g.Below(100);
    const bool streaming = tag >= 15 && tag < 22;
    if (tag < 15) {
      name += " ⚡";
    } else if (tag < 22) {
      name += " [Netflix]";
    } else if (tag < 30) {
      name += " x2";
    } else if (tag < 34) {
      name += " #VIP";
    } else if (tag < 40) {
      name += " | 10 Гбит/с";
    }
    proxies.push_back({std::move(name), region, streaming});
  }
  out += "proxies:\n";
  // Every name is chosen before any body is written; each node is written in flow form with a 20%
  // chance.
  for (int i = 0; i < shape.proxies; ++i) {
    WriteProxy(out, ProxyFields(g, proxies[static_cast<size_t>(i)].name, i), g.Chance(20));
  }

  // 50 groups: the main selector, three over every region, one per region,
  // the service selectors and the final one.
  std::vector<std::string> regionGroups;
  for (int r = 0; r < static_cast<int>(kRegions.size()); ++r)
    regionGroups.push_back(RegionGroup(r));
  out += "proxy-groups:\n";
  {
    // The three automatic groups, the sixteen region groups and DIRECT: 20 members.
    std::vector<std::string> m = {std::string(kAuto), std::string(kFallback),
                                  std::string(kBalance)};
    m.insert(m.end(), regionGroups.begin(), regionGroups.end());
    m.push_back("DIRECT");
    WriteGroup(out, kMain, "select", m, false, false);
  }
  auto spread = [&](int n) {
    // Every k-th node, so that every region is present.
    std::vector<std::string> m;
    n = std::min(n, shape.proxies);
    // step is proxies / n rounded down, at least 1. For example, 20000 nodes and n = 2000 give
    // step 10, so the list is nodes 0, 10, … 19990; with no proxies the list is empty.
    const int step = std::max(1, shape.proxies / std::max(1, n));
    for (int i = 0; i < shape.proxies && static_cast<int>(m.size()) < n; i += step) {
      m.push_back(proxies[static_cast<size_t>(i)].name);
    }
    return m;
  };
  WriteGroup(out, kAuto, "url-test", spread(shape.autoTestMembers), false, true);
  // The fallback group gets 30% of autoTestMembers as an inline list; load-balance gets half.
  WriteGroup(out, kFallback, "fallback", spread(shape.autoTestMembers * 3 / 10), true, true);
  WriteGroup(out, kBalance, "load-balance", spread(shape.autoTestMembers / 2), false, true);
  for (int r = 0; r < static_cast<int>(kRegions.size()); ++r) {
    std::vector<std::string> m;
    for (const Proxy& p : proxies) {
      if (p.region == r) m.push_back(p.name);
    }
    if (m.empty()) m.push_back("DIRECT");
    // Even regions get health-checked url-test groups and odd ones select groups; every third
    // region, starting with 0, gets an inline list. For example, r = 3 is a select group with an
    // inline list. DIRECT stands in for a region without nodes, so no member list is empty.
    WriteGroup(out, regionGroups[static_cast<size_t>(r)], r % 2 == 0 ? "url-test" : "select", m,
               r % 3 == 0, r % 2 == 0);
  }
  // Three fixed entries plus sixteen region groups: 19 members before any nodes are added.
  std::vector<std::string> serviceMembers = {std::string(kMain), std::string(kAuto), "DIRECT"};
  serviceMembers.insert(serviceMembers.end(), regionGroups.begin(), regionGroups.end());
  for (size_t i = 0; i < kServices.size(); ++i) {
    // Two services also list nodes directly: the streaming-tagged ones, and
    // those of the one region the service works from.
    std::vector<std::string> members = serviceMembers;
    for (const Proxy& p : proxies) {
      // Exact string matches against two kServices entries; region 3 is the fourth kRegions entry.
      if ((kServices[i] == "🎬 Netflix" && p.streaming) ||
          (kServices[i] == "🤖 ChatGPT" && p.region == 3)) {
        members.push_back(p.name);
      }
    }
    // Even-indexed services are written as one-line flow mappings, odd ones as blocks through
    // WriteGroup.
    if (i % 2 == 0) {
      out += "  - {name: " + Scalar(kServices[i]) + ", type: select, proxies: [";
      for (size_t j = 0; j < members.size(); ++j) out += (j ? ", " : "") + Scalar(members[j]);
      out += "]}\n";
    } else {
      WriteGroup(out, kServices[i], "select", members, false, false);
    }
  }
  WriteGroup(out, kFinal, "select", {std::string(kMain), "DIRECT", std::string(kAuto)}, true,
             false);

  out += "rule-providers:\n";
  // Names list-0 to list-2, which RULE-SET rules refer to.
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    out += "  list-" + n + ":\n    type: http\n    behavior: domain\n    format: yaml\n" +
           "    url: https://rules.example.net/list-" + n + ".yaml\n" +
           "    path: ./ruleset/list-" + n + ".yaml\n    interval: 86400\n";
  }

  // Four fixed targets plus the 29 services: 33 in all.
  std::vector<std::string> targets = {std::string(kMain), "DIRECT", "REJECT", std::string(kAuto)};
  for (std::string_view s : kServices) targets.emplace_back(s);
  out += "rules:\n";
  // Writes rules − 2 random lines, so together with the two fixed ones the total equals
  // shape.rules; for example, 150000 gives 149998 random lines. Below 2, only the fixed lines are
  // written.
  for (int i = 0; i + 2 < shape.rules; ++i) out += "  - " + Rule(g, targets) + "\n";
  out += "  - GEOIP,RU,DIRECT\n";
  // The catch-all must be last, since a rule after it is never reached.
  out += "  - MATCH," + std::string(kFinal) + "\n";
  return out;
}

}  // namespace ost::testing
