// Helpers of the monitor tests: the recording event sink, and a fake core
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
#include "testing/recording_sink.h"
#include "testing/sandbox.h"

namespace ost::monitor::testsupport {

using Event = testing::RecordedEvent;
using RecordingSink = testing::RecordingSink;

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
    auto p = env_.StartProcess(home_->Spec());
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
