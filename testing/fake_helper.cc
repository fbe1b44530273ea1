/*
 * Runs the fake helper's accept loop on a background thread. The constructors open the listener
 * and start serve(), which handles one connection after another: it records each request line
 * under mu_, asks the handler for a Reply and writes it. The destructor stops the loop.
 */
#include "testing/fake_helper.h"

#include <random>
#include <stdexcept>

namespace ost::testing {

FakeHelper::FakeHelper(platform::Env& env, Handler handler)
    // A short random name: a Unix socket path has little room.
    : FakeHelper(env, "fh" + std::to_string(std::random_device{}() % 1000000), std::move(handler)) {
}

FakeHelper::FakeHelper(platform::Env& env, const std::string& id, Handler handler)
    : env_(env), handler_(std::move(handler)) {
  auto l = env_.Listen(id);
  if (!l) throw std::runtime_error("fake helper: " + l.error().Text());
  listener_ = std::move(*l);
  name_ = env_.EndpointName(id);
  // Started last, so serve() finds listener_ and name_ already set.
  thread_ = std::thread([this] { serve(); });
}

FakeHelper::~FakeHelper() {
  // stop_ is set before Close, so when Close makes the pending Accept fail, serve() returns
  // instead of retrying.
  stop_ = true;
  listener_->Close();
  thread_.join();
}

std::vector<std::string> FakeHelper::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHelper::serve() {
  while (!stop_) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (stop_) return;
      continue;
    }
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::string line;
    char c = 0;
    // Reads one byte at a time and stops at a line feed, end of stream, a read error or the 1 MiB
    // cap.
    while (line.size() < (1 << 20)) {
      auto n = (*conn)->Read(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      line.push_back(c);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    const Reply reply = handler_(line);
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    // Sleeps in 5 ms steps so that the destructor's stop_ cuts a long delay short.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reply.closeWithoutAnswer && !reply.raw.empty()) {
      (void)(*conn)->Write(reply.raw.data(), reply.raw.size());
    }
    // Give the client the chance to read before the pipe is torn down.
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    char sink[256];
    while (!reply.closeWithoutAnswer) {
      auto n = (*conn)->Read(sink, sizeof sink);
      if (!n || *n == 0) break;
    }
    (*conn)->Close();
  }
}

}  // namespace ost::testing
