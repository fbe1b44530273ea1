#include "testing/test_server.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace ost::testing {

namespace {

// The certificate and its key in a folder of their own, removed when the test
// process ends normally so no private key is left in the temporary directory.
class CertDir {
 public:
  CertDir() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("ost-dl-cert-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    cert_ = TestCert{(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
    // The IP subject alternative name lets clients verify the certificate against the bare
    // address. -nodes writes the key unencrypted, so the server can load it without a passphrase.
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        cert_.keyFile + "' -out '" + cert_.certFile + "' >/dev/null 2>&1";
    // A constructor that throws does not run its destructor, so the partly made directory is
    // removed here before throwing.
    if (std::system(cmd.c_str()) != 0) {
      Remove();
      throw std::runtime_error("openssl req failed");
    }
  }
  ~CertDir() { Remove(); }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  const TestCert& Cert() const { return cert_; }

 private:
  void Remove() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  TestCert cert_;
};

}  // namespace

const TestCert& GetTestCert() {
  // The function-local static builds the certificate on the first call only. If that construction
  // throws, the next call tries again.
  static const CertDir made;
  return made.Cert();
}

TestServer::TestServer(bool tls) : tls_(tls) {
  if (tls_) {
    const TestCert& c = GetTestCert();
    srv_ = std::make_unique<httplib::SSLServer>(c.certFile.c_str(), c.keyFile.c_str());
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  // Allows at most one request per connection, so each connection closes after its first request.
  srv_->set_keep_alive_max_count(1);
  srv_->set_tcp_nodelay(true);  // no Nagle delay between header and body writes
}

void TestServer::Start() {
  // bind_to_any_port picks a free port, so Port, URL and HostPort are meaningful only after Start.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // Waits at most about one second (500 steps of 2 ms) for the listen loop to start. After that,
  // Start returns anyway.
  for (int i = 0; i < 500 && !srv_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TestServer::~TestServer() {
  // stopping_ is set before stop() so that handlers sleeping in Nap return, which lets the listen
  // loop finish and the join complete.
  stopping_ = true;
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::URL(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

bool TestServer::Nap(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  // Sleeping in 5 ms steps means a stop is noticed within roughly that time rather than after the
  // full duration.
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

}  // namespace ost::testing
