// Helpers of the monitor tests: an event sink that records, and a fake core
// started as a real child process with an API client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/event_sink.h"
#include "coreproc/api_client.h"
#include "platform/native_env.h"
#include "testing/fake_core_home.h"
#include "testing/sandbox.h"

namespace ost::monitor::testsupport {

struct Event {
  std::string name;
  std::vector<json::Json> args;
};

// Records every event; waits are bounded by a generous safety limit only.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, const std::vector<json::Json>& args) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), args});
    cv_.notify_all();
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  // Waits until `pred` holds over the events (at most `limit`).
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  bool WaitCount(std::string_view name, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return WaitUntil(
        [&](const std::vector<Event>& ev) {
          size_t c = 0;
          for (const auto& e : ev) c += e.name == name ? 1 : 0;
          return c >= n;
        },
        limit);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

inline constexpr const char* kSecret = "monitor-test-secret";

inline coreproc::APIClient::Options secretOptions() {
  coreproc::APIClient::Options o;
  o.secret = [] { return std::string(kSecret); };
  return o;
}

// The runtime file of a fake core listening on `apiPort`, with `body`
// (proxies and groups) appended.
inline std::string coreConfig(int apiPort, const std::string& body) {
  return "mixed-port: 0\nexternal-controller: 127.0.0.1:" + std::to_string(apiPort) +
         "\nsecret: " + kSecret + "\nmode: rule\n" + body;
}

// A fake core as a child process and a client of its API.
class FakeCore {
 public:
  // Starts the core with `body` and `control`; fails the test when it never answers.
  void Start(const std::string& body, const json::Json& control = json::Json::object()) {
    home_ = std::make_unique<testing::FakeCoreHome>(box_.Path("core"));
    port_ = testing::FreeLocalPort();
    home_->WriteConfig(coreConfig(port_, body));
    home_->SetControl(control);
    platform::ChildSpec spec;
    spec.program = testing::FakeCoreProgram();
    spec.args = {"-d", home_->Dir(), "-f", home_->ConfigPath()};
    spec.stdoutMode = platform::StdioMode::kNull;
    spec.stderrMode = platform::StdioMode::kNull;
    auto p = env_.StartProcess(spec);
    ASSERT_TRUE(p) << p.error().Text();
    process_ = std::move(*p);
    api_.UpdateAPIBaseURL("127.0.0.1:" + std::to_string(port_));
    for (int i = 0; i < 400; ++i) {
      if (api_.PingAPIWithContext(Context())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(api_.PingAPIWithContext(Context())) << "the fake core never answered";
    home_->ClearRequests();
  }

  testing::FakeCoreHome& Home() { return *home_; }
  coreproc::APIClient& API() { return api_; }
  int Port() const { return port_; }

 private:
  testing::Sandbox box_;
  platform::NativeEnv env_;
  std::unique_ptr<testing::FakeCoreHome> home_;
  int port_ = 0;
  coreproc::APIClient api_{secretOptions()};
  std::unique_ptr<platform::Process> process_;
};

}  // namespace ost::monitor::testsupport
