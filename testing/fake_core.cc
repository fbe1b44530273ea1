// Test program: a stand-in for the mihomo core that behaves like mihomo
// v1.19.31 where the engine can see it: the command line, the loading of the
// runtime file, the ports it binds and the REST API with mihomo's answers.
//
//   fake_core -v               prints the version line, exit 0
//   fake_core -d <dir> -f <f>  loads <f> and serves until ended
//
// Beside the configuration directory (`-d`) the program reads the control file
// "fake-core-control.json" again on every request, so a test can script the
// answers of a running core; every request is appended as one JSON line to
// "fake-core-requests.jsonl" in the same directory (a delay test's line also
// carries "inFlight", the delay tests being served at its arrival, itself
// included). Control keys (all optional):
//   delays            {"<proxy>": <ms> | "timeout" | "error" | "hang"}
//   defaultDelay      ms for proxies without an entry (50)
//   connections       array of {id, host, chains, rule, upload, download}, or null
//   traffic           array of {"up": n, "down": n}, repeated in turn
//   trafficIntervalMs pause between two traffic lines (1000)
//   trafficEndAfter   the stream ends after this many lines
//   trafficGarbageAfter  after this many lines one line of garbage, then the end
//   extraProxies      this many generated nodes added to /proxies
//   apiDelayMs        the controller comes up this late
//   exitAfterMs, exitCode  the process exits by itself
//   crashOnReload     a reload ends the process with exit code 2
//   ignoreTerm        the polite stop signal (SIGTERM) is ignored
//   smart             the group type "smart" is accepted
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/yaml/yaml.h"
#include "net/url.h"
#include "platform/tcp.h"

namespace {

using ost::json::Json;
using ost::json::OrderedJson;

// The line printed by -v, built from the build-time OS and architecture macros.
constexpr const char* kVersionLine = "Mihomo Meta v1.19.31 " OST_FAKE_CORE_OS " " OST_FAKE_CORE_ARCH
                                     " with go1.24.0 Sat Jun 14 10:00:00 UTC 2025";

// Writes one key=value log line. The message is quoted and escaped by dumping it as a JSON string,
// and the time field is a constant.
void logLine(const std::string& level, const std::string& msg) {
  std::cout << "time=\"2025-06-14T10:00:00Z\" level=" << level << " msg=" << OrderedJson(msg).dump()
            << std::endl;
}

// Logs at fatal level and ends the process with status 1; main calls it when the initial
// configuration fails to load.
[[noreturn]] void fatal(const std::string& msg) {
  logLine("fatal", msg);
  std::exit(1);
}

// ---- configuration ----

struct Proxy {
  std::string name;
  std::string type;  // mihomo's adapter type name ("Shadowsocks", "Selector")
  bool group = false;
  std::vector<std::string> members;  // groups only
  std::string now;                   // groups only
};

// The parts of a loaded runtime file that the API reports. The order of proxies is the order in
// which getProxies lists them.
struct Config {
  std::string controller;
  std::string secret;
  std::string mode = "rule";
  int mixedPort = 0;
  int port = 0;
  bool allowLan = false;
  bool tun = false;
  std::vector<Proxy> proxies;  // built-ins, the file's proxies, its groups, GLOBAL
};

// Maps a proxy or group type as written in the file to the adapter type name the API reports. An
// unknown type passes through unchanged.
std::string adapterType(std::string_view yamlType) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"ss", "Shadowsocks"},
      {"ssr", "ShadowsocksR"},
      {"vmess", "Vmess"},
      {"vless", "Vless"},
      {"trojan", "Trojan"},
      {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"},
      {"tuic", "Tuic"},
      {"wireguard", "WireGuard"},
      {"socks5", "Socks5"},
      {"http", "Http"},
      {"snell", "Snell"},
      {"ssh", "Ssh"},
      {"anytls", "AnyTLS"},
      {"direct", "Direct"},
      {"select", "Selector"},
      {"url-test", "URLTest"},
      {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"},
      {"relay", "Relay"},
      {"smart", "Smart"}};
  auto it = kTypes.find(yamlType);
  return it == kTypes.end() ? std::string(yamlType) : it->second;
}

// Returns empty when the node is absent, not a scalar, or without text, so callers treat a missing
// value and an empty one alike.
std::string scalarText(const ost::yaml::Node* n) {
  if (n == nullptr || !n->IsScalar()) return "";
  return std::string(n->AsText().value_or(""));
}

// Missing or non-integer values read as 0, which main takes to mean that a port is not set.
int intValue(const ost::yaml::Node* n) {
  if (n == nullptr) return 0;
  auto v = n->AsInt();
  return v ? static_cast<int>(*v) : 0;
}

// Only an explicit true counts; missing or non-boolean values read as false.
bool boolValue(const ost::yaml::Node* n) {
  if (n == nullptr) return false;
  auto v = n->AsBool();
  return v && *v;
}

// Reads the runtime file as mihomo does the parts the engine relies on. Fails
// with mihomo's texts for the faults the engine can cause.
std::optional<Config> loadConfig(const std::string& path, bool allowSmart, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  // Each failure sets *err and returns nullopt, so err must point to a string.
  if (!in) {
    *err = "Configuration file " + path + " not found";
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ost::yaml::Parse(ss.str());
  if (!doc) {
    *err = "Parse config error: " + doc.error().Text();
    return std::nullopt;
  }
  Config cfg;
  const ost::yaml::Node& root = *doc;
  cfg.controller = scalarText(root.Find("external-controller"));
  cfg.secret = scalarText(root.Find("secret"));
  // The mode is lowercased and kept only when non-empty, so a file without a mode keeps the
  // default "rule".
  if (auto m = scalarText(root.Find("mode")); !m.empty()) {
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cfg.mode = m;
  }
  cfg.mixedPort = intValue(root.Find("mixed-port"));
  cfg.port = intValue(root.Find("port"));
  cfg.allowLan = boolValue(root.Find("allow-lan"));
  // tun counts as on only when the tun mapping holds enable: true.
  if (const auto* tun = root.Find("tun")) cfg.tun = boolValue(tun->Find("enable"));

  // The five built-in adapters always come first in the proxy list, before the file's proxies and
  // groups.
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS"}) {
    static const std::map<std::string, std::string> kBuiltinTypes = {{"DIRECT", "Direct"},
                                                                     {"REJECT", "Reject"},
                                                                     {"REJECT-DROP", "RejectDrop"},
                                                                     {"COMPATIBLE", "Compatible"},
                                                                     {"PASS", "Pass"}};
    cfg.proxies.push_back({builtin, kBuiltinTypes.at(builtin), false, {}, {}});
  }
  std::set<std::string> names;
  // order becomes the member list of GLOBAL: DIRECT and REJECT, then each proxy and group in file
  // order. The other three built-ins are in the proxy list but not in GLOBAL.
  std::vector<std::string> order = {"DIRECT", "REJECT"};
  if (const auto* list = root.Find("proxies"); list != nullptr && list->IsSequence()) {
    for (size_t i = 0; i < list->Items().size(); ++i) {
      const auto& p = list->Items()[i];
      std::string name = scalarText(p.Find("name"));
      // A proxy without a name is reported by its index, one with a repeated name by that name.
      // The names set is shared with the groups below, so a group cannot reuse a proxy's name.
      if (name.empty()) {
        *err = "Parse config error: proxy " + std::to_string(i) + ": missing name";
        return std::nullopt;
      }
      if (!names.insert(name).second) {
        *err = "Parse config error: proxy " + name + " is the duplicate name";
        return std::nullopt;
      }
      cfg.proxies.push_back({name, adapterType(scalarText(p.Find("type"))), false, {}, {}});
      order.push_back(name);
    }
  }
  std::vector<Proxy> groups;
  if (const auto* list = root.Find("proxy-groups"); list != nullptr && list->IsSequence()) {
    for (size_t i = 0; i < list->Items().size(); ++i) {
      const auto& g = list->Items()[i];
      Proxy group;
      group.group = true;
      group.name = scalarText(g.Find("name"));
      const std::string type = scalarText(g.Find("type"));
      static const std::set<std::string> kGroupTypes = {"select", "url-test", "fallback",
                                                        "load-balance", "relay"};
      // The type is checked before the name, so a group with both faults reports its type. smart
      // passes only when the caller allows it.
      if (!kGroupTypes.contains(type) && !(allowSmart && type == "smart")) {
        *err =
            "Parse config error: proxy group[" + std::to_string(i) + "]: unsupported type: " + type;
        return std::nullopt;
      }
      // An empty group name is also reported with the duplicate-name message.
      if (group.name.empty() || !names.insert(group.name).second) {
        *err = "Parse config error: proxy group " + group.name + ": the duplicate name";
        return std::nullopt;
      }
      group.type = adapterType(type);
      // A non-scalar member becomes an empty string through scalarText and then fails the lookup
      // below as "'' not found".
      if (const auto* members = g.Find("proxies"); members != nullptr && members->IsSequence()) {
        for (const auto& m : members->Items()) group.members.push_back(scalarText(&m));
      }
      groups.push_back(std::move(group));
      order.push_back(groups.back().name);
    }
  }
  static const std::set<std::string> kBuiltinNames = {"DIRECT", "REJECT", "REJECT-DROP",
                                                      "COMPATIBLE", "PASS"};
  // Members are checked only after every group has been read, so a group may list a group defined
  // after it. Each member must be a proxy, a group or a built-in.
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const auto& m : groups[i].members) {
      if (!names.contains(m) && !kBuiltinNames.contains(m)) {
        *err = "Parse config error: proxy group[" + std::to_string(i) + "]: '" + m + "' not found";
        return std::nullopt;
      }
    }
    // A group with no members gets COMPATIBLE, and each group's current choice starts at its first
    // member.
    if (groups[i].members.empty()) groups[i].members.push_back("COMPATIBLE");
    groups[i].now = groups[i].members.front();
    cfg.proxies.push_back(std::move(groups[i]));
  }
  // GLOBAL is appended last, as a Selector over order whose choice starts at DIRECT.
  Proxy global{"GLOBAL", "Selector", true, order, "DIRECT"};
  cfg.proxies.push_back(std::move(global));
  return cfg;
}

// ---- control file and request log ----

struct Files {
  std::string control;
  std::string requestLog;
};

// Read again on every request. A missing file, invalid JSON or a non-object all yield an empty
// object, so every control key falls back to its default.
Json readControl(const Files& files) {
  std::ifstream in(files.control, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ost::json::Parse(ss.str());
  return j && j->is_object() ? *j : Json::object();
}

// A key present with a non-integer value, such as 1.5 or "10", also yields the default.
int64_t controlInt(const Json& c, const char* key, int64_t dflt) {
  auto it = c.find(key);
  return it != c.end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
}

bool controlBool(const Json& c, const char* key) {
  auto it = c.find(key);
  return it != c.end() && it->is_boolean() && it->get<bool>();
}

std::mutex gLogMu;

// Splits the raw target at the first '?' so that the logged path keeps its escapes. The lock
// serializes appends from the pool threads so that lines do not interleave. inFlight is written
// only for delay requests, where it is at least 1.
void appendRequest(const Files& files, const httplib::Request& req, int inFlight) {
  const auto q = req.target.find('?');
  OrderedJson line;
  line["method"] = req.method;
  line["path"] = req.target.substr(0, q);
  line["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
  line["authorization"] = req.get_header_value("Authorization");
  line["contentType"] = req.get_header_value("Content-Type");
  line["body"] = req.body;
  if (inFlight > 0) line["inFlight"] = inFlight;
  std::lock_guard lock(gLogMu);
  std::ofstream out(files.requestLog, std::ios::binary | std::ios::app);
  out << ost::json::Dump(line) << "\n";
}

// ---- the API ----

class Core {
 public:
  Core(Config cfg, std::string configPath, Files files, bool allowSmart)
      : cfg_(std::move(cfg)),
        configPath_(std::move(configPath)),
        files_(std::move(files)),
        allowSmart_(allowSmart) {}

  void Route(httplib::Server& srv) {
    // One handler for every path and method: routing needs the raw (escaped)
    // path, and the body must have been read before the handler runs.
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      // Delay tests in progress, counted so that a test can see how many
      // probes a client keeps in flight.
      const bool delay = req.method == "GET" && req.path.ends_with("/delay");
      // The counter is incremented before logging, so the first of two concurrent probes logs 1
      // and the second 2. Decrementing after handle makes the count cover the whole probe,
      // including its wait.
      const int inFlight = delay ? ++delaysInFlight_ : 0;
      appendRequest(files_, req, inFlight);
      handle(req, res);
      if (delay) --delaysInFlight_;
    };
    // The pattern .* matches every path for each method, so handle does all of the routing itself.
    srv.Get(".*", h);
    srv.Put(".*", h);
    srv.Post(".*", h);
    srv.Patch(".*", h);
    srv.Delete(".*", h);
  }

  // Read by the delay waits and the traffic stream, which stop early once it is true.
  std::atomic<bool> stopping{false};

 private:
  std::atomic<int> delaysInFlight_{0};

  // Error answers take the shape {"message": text} plus a newline, like the success bodies written
  // by json.
  static void message(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(ost::json::Dump(OrderedJson{{"message", text}}) + "\n", "application/json");
  }
  static void json(httplib::Response& res, const OrderedJson& body) {
    res.status = 200;
    res.set_content(ost::json::Dump(body) + "\n", "application/json");
  }

  // With no secret, every request passes. Otherwise the header is split at its first space and
  // must be exactly "Bearer" and the secret, so a header without a space fails. mu_ is taken
  // because a reload replaces cfg_.
  bool authorized(const httplib::Request& req) const {
    std::lock_guard lock(mu_);
    if (cfg_.secret.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    const auto sp = header.find(' ');
    if (sp == std::string::npos) return false;
    return header.substr(0, sp) == "Bearer" && header.substr(sp + 1) == cfg_.secret;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return message(res, 401, "Unauthorized");
    // The control file is read once here and handed down, so one request works from one consistent
    // script.
    const Json control = readControl(files_);
    const auto q = req.target.find('?');
    const std::string rawPath = req.target.substr(0, q);
    std::vector<std::string> segs;
    // Splits the raw path on '/' and drops empty segments: "/proxies//a%2Fb/delay" gives proxies,
    // a%2Fb and delay. The name is unescaped only afterwards, so an escaped slash stays inside one
    // name.
    for (size_t pos = 1; pos <= rawPath.size();) {
      size_t next = rawPath.find('/', pos);
      if (next == std::string::npos) next = rawPath.size();
      if (next > pos) segs.push_back(rawPath.substr(pos, next - pos));
      pos = next + 1;
    }
    const std::string& m = req.method;
    // Anything matching no route or method falls through to the plain-text 404 at the end.
    if (segs.empty() && m == "GET") return json(res, {{"hello", "mihomo"}});
    if (segs.size() == 1 && segs[0] == "version" && m == "GET") {
      return json(res, {{"meta", true}, {"version", "v1.19.31"}});
    }
    if (segs.size() == 1 && segs[0] == "configs") {
      if (m == "GET") return getConfigs(res);
      if (m == "PUT") return putConfigs(req, res, control);
    }
    if (!segs.empty() && segs[0] == "proxies") {
      if (segs.size() == 1 && m == "GET") return getProxies(res, control);
      if (segs.size() >= 2) {
        // A bad percent escape answers 400 before the method and the remaining segments are looked
        // at.
        auto name = ost::net::PathUnescape(segs[1]);
        if (!name) return message(res, 400, "Body invalid");
        if (segs.size() == 2 && m == "PUT") return putProxy(*name, req, res);
        if (segs.size() == 2 && m == "GET") return getProxy(*name, res);
        if (segs.size() == 3 && segs[2] == "delay" && m == "GET") {
          return getDelay(*name, req, res, control);
        }
      }
    }
    if (segs.size() == 1 && segs[0] == "connections") {
      if (m == "GET") return getConnections(res, control);
      // Records the script now in force; getConnections lists nothing until the control file's
      // contents change.
      if (m == "DELETE") {
        std::lock_guard lock(mu_);
        closedControl_ = ost::json::Dump(control);
        res.status = 204;
        return;
      }
    }
    if (segs.size() == 1 && segs[0] == "traffic" && m == "GET") return traffic(res, control);
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }

  void getConfigs(httplib::Response& res) {
    std::lock_guard lock(mu_);
    OrderedJson j;
    j["port"] = cfg_.port;
    j["socks-port"] = 0;
    j["redir-port"] = 0;
    j["tproxy-port"] = 0;
    j["mixed-port"] = cfg_.mixedPort;
    j["tun"] = {{"enable", cfg_.tun}, {"device", ""}, {"stack", "gVisor"}};
    j["allow-lan"] = cfg_.allowLan;
    j["bind-address"] = "*";
    j["mode"] = cfg_.mode;
    j["log-level"] = "info";
    j["ipv6"] = false;
    j["global-ua"] = "clash.meta/1.19.31";
    json(res, j);
  }

  void putConfigs(const httplib::Request& req, httplib::Response& res, const Json& control) {
    auto body = ost::json::Parse(req.body);
    if (!body || !body->is_object()) return message(res, 400, "Body invalid");
    std::string path = body->value("path", std::string());
    // The crash option is checked after the body parses and before any file is read, so an invalid
    // body still answers 400. _Exit ends the process without running destructors or exit handlers.
    if (controlBool(control, "crashOnReload")) {
      std::cerr << "panic: runtime error: invalid memory address or nil pointer dereference"
                << std::endl;
      std::_Exit(2);
    }
    // An empty or missing path reloads the file given at start.
    if (path.empty()) path = configPath_;
    std::string err;
    // The file is parsed without the lock held; only the swap into cfg_ takes mu_.
    auto cfg = loadConfig(path, allowSmart_ || controlBool(control, "smart"), &err);
    if (!cfg) return message(res, 400, err);
    std::lock_guard lock(mu_);
    // The controller and secret stay those of the start, as with mihomo's
    // reload of a file whose controller did not move.
    cfg->controller = cfg_.controller;
    cfg->secret = cfg_.secret;
    // Choices survive a reload where the member still exists (mihomo keeps
    // them in its cache file).
    for (auto& p : cfg->proxies) {
      // For each group whose name existed before, the old choice is kept if it is still a member.
      // Otherwise now stays at the new first member.
      const Proxy* old = find(p.name);
      if (old == nullptr || !p.group) continue;
      for (const auto& m : p.members) {
        if (m == old->now) p.now = m;
      }
    }
    cfg_ = std::move(*cfg);
    res.status = 204;
  }

  // Every proxy gets the same base fields, and xudp is true only for Vless and Vmess. Groups add
  // all, hidden, icon and now. URLTest and Fallback also get fixed, a test URL and an expected
  // status.
  OrderedJson proxyJSON(const Proxy& p) const {
    OrderedJson j;
    j["alive"] = true;
    j["extra"] = OrderedJson::object();
    j["history"] = OrderedJson::array();
    j["id"] = "";
    j["mptcp"] = false;
    j["name"] = p.name;
    j["smux"] = false;
    j["tfo"] = false;
    j["type"] = p.type;
    j["udp"] = true;
    j["xudp"] = p.type == "Vless" || p.type == "Vmess";
    if (p.group) {
      j["all"] = p.members;
      j["hidden"] = false;
      j["icon"] = "";
      j["now"] = p.now;
      if (p.type == "URLTest" || p.type == "Fallback") {
        j["fixed"] = "";
        j["testUrl"] = "https://www.gstatic.com/generate_204";
        j["expectedStatus"] = "*";
      }
    }
    return j;
  }

  void getProxies(httplib::Response& res, const Json& control) {
    // Written piece by piece: an ordered JSON object looks keys up linearly,
    // which makes 20,000 nodes take seconds.
    std::string body = "{\"proxies\":{";
    bool first = true;
    auto add = [&](const Proxy& p) {
      if (!first) body += ',';
      first = false;
      body += ost::json::Dump(OrderedJson(p.name)) + ':' + ost::json::Dump(proxyJSON(p));
    };
    std::lock_guard lock(mu_);
    for (const auto& p : cfg_.proxies) add(p);
    const int64_t extra = controlInt(control, "extraProxies", 0);
    // Generated nodes named node-0, node-1 and so on are capped at one million. They are neither
    // stored in cfg_ nor added to GLOBAL, so getProxy answers 404 for them while getDelay accepts
    // them.
    for (int64_t i = 0; i < extra && i < 1'000'000; ++i) {
      add(Proxy{"node-" + std::to_string(i), "Vless", false, {}, {}});
    }
    body += "}}\n";
    res.status = 200;
    res.set_content(body, "application/json");
  }

  // A linear search where the first match wins; each caller holds mu_.
  const Proxy* find(const std::string& name) const {
    for (const auto& p : cfg_.proxies) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  void getProxy(const std::string& name, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const Proxy* p = find(name);
    if (p == nullptr) return message(res, 404, "Resource not found");
    json(res, proxyJSON(*p));
  }

  void putProxy(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Proxy* p = const_cast<Proxy*>(find(name));
    if (p == nullptr) return message(res, 404, "Resource not found");
    auto body = ost::json::Parse(req.body);
    if (!body || !body->is_object()) return message(res, 400, "Body invalid");
    auto it = body->find("name");
    if (it != body->end() && !it->is_string()) return message(res, 400, "Body invalid");
    // A missing name becomes the empty string, which then fails the member check unless some
    // member has an empty name. The body is checked before the type, so a bad body answers "Body
    // invalid" for any proxy.
    const std::string want = it == body->end() ? "" : it->get<std::string>();
    // Selector, URLTest and Fallback take a choice; everything else does not.
    if (p->type != "Selector" && p->type != "URLTest" && p->type != "Fallback") {
      return message(res, 400, "Must be a Selector");
    }
    bool member = false;
    for (const auto& n : p->members) member = member || n == want;
    if (!member) return message(res, 400, "Selector update error: proxy not exist");
    p->now = want;
    res.status = 204;
  }

  void getDelay(const std::string& name, const httplib::Request& req, httplib::Response& res,
                const Json& control) {
    {
      std::lock_guard lock(mu_);
      // Names starting with node- pass even when absent, so the generated extra nodes can be
      // probed.
      if (find(name) == nullptr && !name.starts_with("node-")) {
        return message(res, 404, "Resource not found");
      }
    }
    // Go's strconv.ParseInt(s, 10, 16).
    const std::string t = req.get_param_value("timeout");
    int64_t timeout = 0;
    // Accepts an optional sign followed by digits, seven characters at most. Together with the
    // range check, an empty or missing timeout and "40000" are rejected with 400. "-5" is accepted
    // and acts as a zero limit.
    bool ok = !t.empty() && t.size() <= 7;
    for (size_t i = 0; ok && i < t.size(); ++i) {
      ok = (t[i] >= '0' && t[i] <= '9') || (i == 0 && (t[i] == '-' || t[i] == '+') && t.size() > 1);
    }
    if (ok) timeout = std::stoll(t);
    if (!ok || timeout > 32767 || timeout < -32768) return message(res, 400, "Body invalid");

    // A per-proxy entry overrides defaultDelay; it is either a number of milliseconds or a string.
    Json behaviour = controlInt(control, "defaultDelay", 50);
    if (auto d = control.find("delays"); d != control.end() && d->is_object()) {
      if (auto e = d->find(name); e != d->end()) behaviour = *e;
    }
    // Sleeps in 5 ms steps so that a set stopping flag cuts the wait short.
    auto napUntil = [this](std::chrono::milliseconds d) {
      const auto end = std::chrono::steady_clock::now() + d;
      while (!stopping && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    const auto limit = std::chrono::milliseconds(std::max<int64_t>(timeout, 0));
    // Any string other than hang or error, including "timeout", waits out the request's timeout
    // and answers 504.
    if (behaviour.is_string()) {
      const std::string b = behaviour.get<std::string>();
      if (b == "hang") {
        napUntil(std::chrono::minutes(5));
        return message(res, 504, "Timeout");
      }
      if (b == "error") {
        return message(res, 503, "An error occurred in the delay test");
      }
      napUntil(limit);
      return message(res, 504, "Timeout");
    }
    const int64_t ms = behaviour.is_number_integer() ? behaviour.get<int64_t>() : 50;
    // A delay at or beyond the timeout counts as a timeout. With timeout=100, a delay of 150 waits
    // 100 ms and answers 504, while a delay of 40 waits 40 ms and reports 40. A non-integer entry
    // counts as 50.
    if (std::chrono::milliseconds(ms) >= limit) {
      napUntil(limit);
      return message(res, 504, "Timeout");
    }
    napUntil(std::chrono::milliseconds(ms));
    json(res, {{"delay", ms}});
  }

  void getConnections(httplib::Response& res, const Json& control) {
    OrderedJson conns = OrderedJson::array();
    // connections: null in the script yields a JSON null list instead of an array.
    bool null = false;
    {
      std::lock_guard lock(mu_);
      auto it = control.find("connections");
      if (it != control.end() && it->is_null()) null = true;
      // A DELETE closes every connection until the script changes.
      if (it != control.end() && it->is_array() && closedControl_ != ost::json::Dump(control)) {
        // n counts only the object entries kept, giving each a distinct source port 50000+n. For
        // example, the third kept entry gets port 50002.
        int n = 0;
        for (const auto& c : *it) {
          if (!c.is_object()) continue;
          OrderedJson meta;
          meta["network"] = "tcp";
          meta["type"] = "HTTP";
          meta["sourceIP"] = "127.0.0.1";
          meta["destinationIP"] = "93.184.216.34";
          meta["sourceGeoIP"] = nullptr;
          meta["destinationGeoIP"] = nullptr;
          meta["sourceIPASN"] = "";
          meta["destinationIPASN"] = "";
          meta["sourcePort"] = std::to_string(50000 + n);
          meta["destinationPort"] = "443";
          meta["inboundIP"] = "127.0.0.1";
          meta["inboundPort"] = std::to_string(cfg_.mixedPort);
          meta["inboundName"] = "DEFAULT-MIXED";
          meta["inboundUser"] = "";
          meta["host"] = c.value("host", std::string("example.com"));
          meta["dnsMode"] = "normal";
          meta["uid"] = 0;
          meta["process"] = "";
          meta["processPath"] = "";
          meta["specialProxy"] = "";
          meta["specialRules"] = "";
          meta["remoteDestination"] = "93.184.216.34";
          meta["dscp"] = 0;
          meta["sniffHost"] = "";
          OrderedJson conn;
          // Without an id in the script, the id ends in 100000000000 plus n, so each connection
          // gets a different one.
          conn["id"] = c.value("id", "0b6e6b7c-0000-4000-8000-" + std::to_string(100000000000 + n));
          conn["metadata"] = std::move(meta);
          conn["upload"] = c.value("upload", int64_t{0});
          conn["download"] = c.value("download", int64_t{0});
          conn["start"] = "2025-06-14T10:00:00.000000000Z";
          // chains is copied from the script as given, or defaults to ["DIRECT"].
          conn["chains"] =
              c.contains("chains") ? OrderedJson(c["chains"]) : OrderedJson::array({"DIRECT"});
          conn["providerChains"] = OrderedJson::array();
          conn["rule"] = c.value("rule", std::string("Match"));
          conn["rulePayload"] = c.value("rulePayload", std::string());
          conns.push_back(std::move(conn));
          ++n;
        }
      }
    }
    OrderedJson j;
    j["downloadTotal"] = controlInt(control, "downloadTotal", 0);
    j["uploadTotal"] = controlInt(control, "uploadTotal", 0);
    j["connections"] = null ? OrderedJson(nullptr) : std::move(conns);
    j["memory"] = 31457280;
    json(res, j);
  }

  void traffic(httplib::Response& res, const Json& control) {
    const auto interval = std::chrono::milliseconds(controlInt(control, "trafficIntervalMs", 1000));
    std::vector<std::pair<int64_t, int64_t>> values;
    if (auto t = control.find("traffic"); t != control.end() && t->is_array()) {
      for (const auto& v : *t) {
        if (v.is_object())
          values.emplace_back(v.value("up", int64_t{0}), v.value("down", int64_t{0}));
      }
    }
    // Without usable traffic values, a single 0/0 pair is repeated.
    if (values.empty()) values.emplace_back(0, 0);
    const int64_t endAfter = controlInt(control, "trafficEndAfter", -1);
    const int64_t garbageAfter = controlInt(control, "trafficGarbageAfter", -1);
    // mihomo writes the header with the first line, after one tick.
    std::this_thread::sleep_for(interval);
    // The lambda captures by value, so the line count lives in a shared_ptr to persist across its
    // calls; each call writes at most one line.
    auto sent = std::make_shared<int64_t>(0);
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json",
        [this, values, endAfter, garbageAfter, interval, sent](size_t, httplib::DataSink& sink) {
          if (stopping || *sent == endAfter) {
            sink.done();
            return true;
          }
          // With trafficGarbageAfter 2, two valid lines are followed by one line of broken JSON
          // and then the end.
          if (*sent == garbageAfter) {
            const std::string garbage = "{\"up\": nonsense\n";
            sink.write(garbage.data(), garbage.size());
            sink.done();
            return true;
          }
          // The first line goes out at once, since the initial wait happened before the header.
          // Later lines wait one interval each, and values are used in turn: with three values,
          // the fourth line reuses the first.
          if (*sent > 0) std::this_thread::sleep_for(interval);
          const auto& v = values[static_cast<size_t>(*sent) % values.size()];
          const std::string line = "{\"up\":" + std::to_string(v.first) +
                                   ",\"down\":" + std::to_string(v.second) + "}\n";
          ++*sent;
          return sink.write(line.data(), line.size());
        });
  }

  // Guards cfg_ and closedControl_, which handlers on the pool threads read and replace.
  mutable std::mutex mu_;
  Config cfg_;
  const std::string configPath_;
  const Files files_;
  const bool allowSmart_;
  std::string closedControl_;  // the script in force when the connections were closed
};

// Go's net.SplitHostPort, enough for the controller setting.
bool splitHostPort(const std::string& hp, std::string* host, int* port) {
  // Splits at the last colon and strips brackets, so "[::1]:9090" gives host ::1 and port 9090. An
  // empty host, as in ":9090", becomes 0.0.0.0.
  const auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) *host = "0.0.0.0";
  const std::string p = hp.substr(colon + 1);
  // The port must be one to five digits and at most 65535. Otherwise main does not serve the API
  // at all.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(p);
  return *port <= 65535;
}

// Prints a flag-error usage text and returns 2 for main to use as the exit status.
int usage(const std::string& bad) {
  std::cerr << "flag provided but not defined: " << bad << "\n"
            << "Usage of clash:\n  -d string\n    \tset configuration directory\n"
            << "  -f string\n    \tspecify configuration file\n  -v\tshow current version of "
               "mihomo\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, file;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // -d and -f each take the next argument. A trailing -d or -f, or any other argument, is a
    // usage error.
    if (a == "-v" || a == "--v") {
      version = true;
    } else if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? dir : file) = argv[++i];
    } else {
      return usage(a);
    }
  }
  if (version) {
    std::cout << kVersionLine << std::endl;
    return 0;
  }
  // Both -d and -f are required to serve.
  if (dir.empty() || file.empty()) return usage(argc > 1 ? argv[1] : "(none)");

  const Files files{dir + "/fake-core-control.json", dir + "/fake-core-requests.jsonl"};
  const Json control = readControl(files);
  // Unlike the per-request keys, ignoreTerm is read only once, at start.
  if (controlBool(control, "ignoreTerm")) std::signal(SIGTERM, SIG_IGN);

  std::string err;
  auto cfg = loadConfig(file, controlBool(control, "smart"), &err);
  if (!cfg) fatal(err);
  logLine("info", "Start initial configuration in progress");

  // The exit timer starts only after the configuration has loaded, and exitCode defaults to 1.
  if (const int64_t exitAfter = controlInt(control, "exitAfterMs", -1); exitAfter >= 0) {
    const int code = static_cast<int>(controlInt(control, "exitCode", 1));
    std::thread([exitAfter, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
      std::_Exit(code);
    }).detach();
  }

  std::unique_ptr<ost::platform::TcpListener> mixed;
  // mixed-port takes precedence over port. The listener binds all interfaces only when allow-lan
  // is set.
  if (const int port = cfg->mixedPort != 0 ? cfg->mixedPort : cfg->port; port != 0) {
    auto l = ost::platform::ListenTCP(cfg->allowLan ? "0.0.0.0" : "127.0.0.1", port);
    if (l) {
      mixed = std::move(*l);
      logLine("info", "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port));
    } else {
      // A failed bind is only logged; the process goes on to serve the API.
      logLine("error", "Start Mixed(http+socks) server error: " + l.error().Text());
    }
  }

  const std::string controller = cfg->controller;
  // The start-time smart key is kept for reloads, where it is combined with the smart key of the
  // control file read then.
  Core core(std::move(*cfg), file, files, controlBool(control, "smart"));
  httplib::Server srv;
  // mihomo serves every request on a goroutine of its own: a pool larger
  // than any client's concurrency, so probes that hang do not queue the rest.
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Go's sockets send small writes at once (TCP_NODELAY); without it every
  // answer written in two pieces waits for the client's delayed ACK.
  srv.set_tcp_nodelay(true);
#ifndef _WIN32
  // Go's listeners on POSIX set SO_REUSEADDR (httplib's default is
  // SO_REUSEPORT alone): the next core, or a probe with SO_REUSEADDR, binds
  // the port while connections of this one are still in TIME_WAIT.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
#endif
  core.Route(srv);
  std::string host;
  int port = 0;
  // An empty or unparsable controller leaves the API off. apiDelayMs postpones the bind, so during
  // that time a client finds the port closed.
  if (!controller.empty() && splitHostPort(controller, &host, &port)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(controlInt(control, "apiDelayMs", 0)));
    if (srv.bind_to_port(host, port)) {
      logLine("info", "RESTful API listening at: " + controller);
      // Blocks while serving requests.
      srv.listen_after_bind();
    } else {
      // Any bind failure is reported with the address-in-use text.
      logLine("error", "External controller listen error: listen tcp " + controller +
                           ": bind: address already in use");
    }
  }
  // Without an API the core keeps running until it is ended.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
