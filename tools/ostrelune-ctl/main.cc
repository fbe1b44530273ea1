// ostrelune-ctl: a stand-in for the native front end. It starts the backend
// beside it with --native-lite (or connects to an endpoint given), sends the
// requests named on the command line, prints every response and event as one
// JSON line, and ends with "shutdown".
//
//   ostrelune-ctl [--backend PATH | --connect ENDPOINT] [-i] REQUEST...
//   REQUEST is a method name, optionally followed by its params in the same
//   argument: a JSON object, or key=value pairs ("profiles.addLocal path=a.yaml
//   name=Home"; true/false become booleans).
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "ipc/frame.h"
#include "platform/env.h"

namespace {

using namespace ost;

constexpr const char* kUsage =
    "usage: ostrelune-ctl [--backend PATH | --connect ENDPOINT] [-i|--interactive] REQUEST...\n"
    "  REQUEST   a method, optionally followed in the same argument by its params:\n"
    "            a JSON object or key=value pairs, e.g. 'profiles.addLocal path=a.yaml name=Home'\n"
    "  --backend PATH     backend executable to start (default: ostrelune-backend beside this "
    "tool)\n"
    "  --connect ENDPOINT connect to a running backend's endpoint instead of starting one\n"
    "  -i, --interactive  then read one REQUEST per line from standard input\n"
    "Every response and event is printed as one JSON line; \"shutdown\" is sent last.\n";

// Splits "method rest" and turns `rest` into params JSON text ("" for none).
Result<std::pair<std::string, std::string>> ParseRequest(const std::string& line) {
  // The method runs up to the first space; without a space, the whole line is the method and there
  // are no params.
  const size_t sp = line.find(' ');
  std::string method = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (rest.empty()) return std::pair{method, std::string()};
  // JSON params are parsed and dumped again, so broken JSON is reported before anything is sent.
  if (rest.front() == '{' || rest.front() == '[') {
    auto j = json::Parse(rest);
    if (!j) return j.error();
    return std::pair{method, json::Dump(*j)};
  }
  json::OrderedJson params = json::OrderedJson::object();
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find(' ', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string kv = rest.substr(pos, end - pos);
    pos = end + 1;
    // Several spaces in a row leave empty pieces, and these are skipped.
    if (kv.empty()) continue;
    // The split is at the first '=', so a value may itself contain '='. For example, "a=b=c" gives
    // key a and value "b=c".
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) return Error("expected key=value, got \"" + kv + "\"");
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    // Only true and false change type; numbers stay strings, so "port=80" sends "80".
    if (value == "true" || value == "false") {
      params[key] = value == "true";
    } else {
      params[key] = value;
    }
  }
  return std::pair{method, json::Dump(params)};
}

class Session {
 public:
  explicit Session(platform::Connection& conn) : conn_(conn) {}

  // Sends one request and prints its response and the event after it.
  bool Call(const std::string& method, const std::string& params) {
    json::OrderedJson req;
    req["version"] = 1;
    // Request IDs are strings that count up from "1" for each call on this session.
    req["id"] = std::to_string(++id_);
    req["method"] = method;
    if (!params.empty()) req["params"] = json::ParseOrdered(params).value();
    // Each call gets its own 120-second deadline, which covers the write and both reads.
    conn_.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(120));
    if (!ipc::WriteFrame(conn_, req)) {
      std::cerr << "ostrelune-ctl: the backend closed the connection\n";
      return false;
    }
    // Exactly two frames are read and printed for each request, the response and then one event,
    // so a call does not return until both have come.
    for (int i = 0; i < 2; ++i) {
      auto payload = ipc::ReadFramePayload(conn_);
      if (!payload) {
        std::cerr << "ostrelune-ctl: " << payload.error().Text() << "\n";
        return false;
      }
      std::cout << *payload << std::endl;
    }
    return true;
  }

 private:
  platform::Connection& conn_;
  int id_ = 0;
};

std::string BesideMe(platform::Env& env, const std::string& name) {
  auto exe = env.ExecutablePath();
  if (!exe) return name;
  // Both '/' and '\' count as separators; if the path cannot be found or has no separator, the
  // bare name is returned.
  const size_t slash = exe->find_last_of("/\\");
  return slash == std::string::npos ? name : exe->substr(0, slash + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  platform::Env& env = platform::Default();
  std::string backend, endpoint;
  bool interactive = false;
  std::vector<std::string> requests;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--backend" && i + 1 < argc) {
      backend = argv[++i];
    } else if (a == "--connect" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (a == "-i" || a == "--interactive") {
      interactive = true;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "ostrelune-ctl: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      requests.push_back(a);
    }
  }

  std::unique_ptr<platform::Process> child;
  // The backend is started only when --connect is not given, and its endpoint is then built from
  // the current user's name.
  if (endpoint.empty()) {
#ifdef _WIN32
    const char* exeName = "ostrelune-backend.exe";
#else
    const char* exeName = "ostrelune-backend";
#endif
    platform::ChildSpec spec;
    spec.program = backend.empty() ? BesideMe(env, exeName) : backend;
    spec.args = {"--native-lite"};
    auto p = env.StartProcess(spec);
    if (!p) {
      std::cerr << "ostrelune-ctl: " << p.error().Text() << "\n";
      return 1;
    }
    child = std::move(*p);
    auto user = env.CurrentUser();
    if (!user) {
      std::cerr << "ostrelune-ctl: " << user.error().Text() << "\n";
      return 1;
    }
    endpoint = env.EndpointName(*user);
  }
  auto conn = env.Dial(endpoint, std::chrono::seconds(10));
  if (!conn) {
    std::cerr << "ostrelune-ctl: " << conn.error().Text() << "\n";
    return 1;
  }
  Session s(**conn);
  bool ok = true;
  bool shutdownSent = false;
  // The lambda returns whether to keep sending. A parse error marks failure but goes on to the
  // next request; a failed call or a sent shutdown stops.
  auto run = [&](const std::string& line) {
    auto r = ParseRequest(line);
    if (!r) {
      std::cerr << "ostrelune-ctl: " << r.error().Text() << "\n";
      ok = false;
      return true;
    }
    if (r->first == "shutdown") shutdownSent = true;
    if (!s.Call(r->first, r->second)) {
      ok = false;
      return false;
    }
    return !shutdownSent;
  };
  bool open = true;
  for (const auto& req : requests) {
    if (!(open = run(req))) break;
  }
  if (open && interactive) {
    std::string line;
    while (open && std::getline(std::cin, line)) {
      if (!line.empty()) open = run(line);
    }
  }
  // Shutdown is sent at the end only if the connection is still usable and no shutdown was sent
  // yet, and its failure also makes the exit code 1.
  if (open && !shutdownSent) ok = s.Call("shutdown", "") && ok;
  (*conn)->Close();
  if (child) {
    // A started backend is waited for, and an exit code other than 0, or a failed wait, turns the
    // result into 1.
    auto code = child->Wait();
    if (!code || *code != 0) ok = false;
  }
  return ok ? 0 : 1;
}
