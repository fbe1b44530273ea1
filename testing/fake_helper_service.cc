// Test program: a stand-in for the privileged helper service. It serves the
// helper protocol (one JSON request line per connection, one JSON answer) on
// the endpoint that Env::Listen(<id>) creates (a named pipe on Windows, a Unix
// socket elsewhere) through the in-process fake helper (testing/fake_helper.h),
// and runs the core it is asked to start as its own child.
//
//   fake_helper_service --id <id> [--control <file>]
//
// Methods: ping, start-core (params corePath, binDir, args), stop-core,
// core-status ({"running": bool, "pid": n}). The control file, read again for
// every request, scripts faults (all optional):
//   delayMs            pause before every answer
//   fail               {"<method>": "<error text>"}: answered with ok false
//   malformed          ["<method>"]: answered with text that is not JSON
//   oversized          ["<method>"]: answered with 1 MiB of JSON
//   refuse             ["<method>"]: the connection is closed without an answer
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "platform/env.h"
#include "testing/fake_helper.h"

namespace {

using ost::json::Json;

Json readControl(const std::string& path) {
  if (path.empty()) return Json::object();
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ost::json::Parse(ss.str());
  return j && j->is_object() ? *j : Json::object();
}

bool listed(const Json& control, const char* key, const std::string& method) {
  auto it = control.find(key);
  if (it == control.end() || !it->is_array()) return false;
  for (const auto& m : *it) {
    if (m.is_string() && m.get<std::string>() == method) return true;
  }
  return false;
}

class Service {
 public:
  explicit Service(ost::platform::Env& env) : env_(env) {}

  // The answer to one request line.
  ost::testing::FakeHelper::Reply Answer(const std::string& line, const Json& control) {
    ost::testing::FakeHelper::Reply reply;
    if (auto d = control.find("delayMs"); d != control.end() && d->is_number_integer()) {
      reply.delay = std::chrono::milliseconds(d->get<int64_t>());
    }
    reply.raw = answerLine(line, control);
    reply.closeWithoutAnswer = reply.raw.empty();
    return reply;
  }

 private:
  // The answer line for one request, or empty to close without one.
  std::string answerLine(const std::string& line, const Json& control) {
    auto req = ost::json::Parse(line);
    if (!req || !req->is_object())
      return R"({"ok":false,"error":"bad request"})"
             "\n";
    const std::string method = req->value("method", "");
    if (listed(control, "refuse", method)) return "";
    if (listed(control, "malformed", method)) return "{\"ok\": tru\n";
    if (listed(control, "oversized", method)) {
      return R"({"ok":true,"data":{"pad":")" + std::string(1 << 20, 'x') + "\"}}\n";
    }
    if (auto f = control.find("fail"); f != control.end() && f->is_object()) {
      if (auto e = f->find(method); e != f->end() && e->is_string()) {
        return ost::json::Dump(Json{{"ok", false}, {"error", e->get<std::string>()}}) + "\n";
      }
    }
    Json answer = {{"ok", true}};
    if (method == "start-core") {
      const Json params = req->value("params", Json::object());
      if (running())
        return ost::json::Dump(Json{{"ok", false}, {"error", "core already running"}}) + "\n";
      ost::platform::ChildSpec spec;
      spec.program = params.value("corePath", "");
      for (const auto& a : params.value("args", Json::array())) {
        if (a.is_string()) spec.args.push_back(a.get<std::string>());
      }
      spec.workDir = params.value("binDir", "");
      spec.stdoutMode = ost::platform::StdioMode::kNull;
      spec.stderrMode = ost::platform::StdioMode::kNull;
      auto p = env_.StartProcess(spec);
      if (!p) return ost::json::Dump(Json{{"ok", false}, {"error", p.error().Text()}}) + "\n";
      core_ = std::move(*p);
    } else if (method == "stop-core") {
      if (core_) {
        (void)core_->Kill();
        (void)core_->Wait();
        core_.reset();
      }
    } else if (method == "core-status") {
      Json data = {{"running", running()}};
      if (running()) data["pid"] = core_->Pid();
      answer["data"] = data;
    } else if (method != "ping") {
      return ost::json::Dump(Json{{"ok", false}, {"error", "unknown method: " + method}}) + "\n";
    }
    return ost::json::Dump(answer) + "\n";
  }

  bool running() {
    if (!core_) return false;
    auto w = core_->WaitFor(std::chrono::milliseconds(0));
    if (w) core_.reset();
    return core_ != nullptr;
  }

  ost::platform::Env& env_;
  std::unique_ptr<ost::platform::Process> core_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string id, controlPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--id") {
      id = argv[i + 1];
    } else if (a == "--control") {
      controlPath = argv[i + 1];
    } else {
      std::cerr << "usage: fake_helper_service --id <id> [--control <file>]\n";
      return 2;
    }
  }
  if (id.empty()) {
    std::cerr << "usage: fake_helper_service --id <id> [--control <file>]\n";
    return 2;
  }
  ost::platform::Env& env = ost::platform::Default();
  (void)env.OwnProcessTree();
  Service service(env);
  std::unique_ptr<ost::testing::FakeHelper> helper;
  try {
    helper = std::make_unique<ost::testing::FakeHelper>(env, id, [&](const std::string& line) {
      return service.Answer(line, readControl(controlPath));
    });
  } catch (const std::exception& e) {
    std::cerr << "fake_helper_service: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening at " << helper->PipeName() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
