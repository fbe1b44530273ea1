// Test helper: a cpp-httplib server on 127.0.0.1 (plain or TLS with a
// throwaway self-signed certificate) running on its own thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace ost::testing {

// A PEM certificate for 127.0.0.1 and its key, made once per test process.
// The certificate is also the trust anchor tests hand to the clients.
struct TestCert {
  std::string certFile;
  std::string keyFile;
};
const TestCert& GetTestCert();

class TestServer {
 public:
  explicit TestServer(bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& Srv() { return *srv_; }
  // Begins serving; register handlers first.
  void Start();
  int Port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path) const;
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sleeps up to `d`; returns false once the server is stopping, so handlers
  // that stall end when the test ends.
  bool Nap(std::chrono::milliseconds d) const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

}  // namespace ost::testing
