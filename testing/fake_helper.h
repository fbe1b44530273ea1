// Test helper: a stand-in for the privileged helper service's pipe server. It
// accepts one connection at a time, reads one request line and answers what
// the handler says, after the handler's delay. Tests run it in process; the
// fake_helper_service program serves the same way as a process of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"

namespace ost::testing {

class FakeHelper {
 public:
  struct Reply {
    std::string raw;                     // written as it is (add the newline yourself)
    std::chrono::milliseconds delay{0};  // before anything is written
    bool closeWithoutAnswer = false;
  };
  // Called with each request line (without its line feed).
  using Handler = std::function<Reply(const std::string& request)>;

  // Listens on a private endpoint of a random name.
  FakeHelper(platform::Env& env, Handler handler);
  // Listens on the endpoint Env::Listen(id) creates. Throws when it cannot.
  FakeHelper(platform::Env& env, const std::string& id, Handler handler);
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // What a client dials.
  const std::string& PipeName() const { return name_; }
  // The request lines so far, oldest first.
  std::vector<std::string> Requests() const;

 private:
  void serve();

  platform::Env& env_;
  Handler handler_;
  std::string name_;
  std::unique_ptr<platform::Listener> listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ost::testing
