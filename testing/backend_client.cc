/*
 * A test-side client for the backend executable. Start launches it with --native-lite, dials the
 * per-user endpoint and gives the connection a 30-second deadline. After that, Send and Receive
 * exchange length-prefixed JSON frames. Start must succeed before any other method is used, since
 * they dereference the stored connection and process. RunCapture is separate: it runs a shell
 * command and keeps only its standard error and exit status.
 */
#include "testing/backend_client.h"

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "ipc/frame.h"

namespace ost::testing {

std::string BackendPath() {
#ifdef _WIN32
  return std::string(OST_TESTING_BINARY_DIR) + "/bin/ostrelune-backend.exe";
#else
  return std::string(OST_TESTING_BINARY_DIR) + "/bin/ostrelune-backend";
#endif
}

std::string EncodeFrame(const std::string& payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  // Writes the 32-bit length low byte first: a 300-byte payload gets the prefix bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + payload;
}

std::unique_ptr<BackendClient> BackendClient::Start() {
  platform::Env& env = platform::Default();
  auto c = std::make_unique<BackendClient>();
  platform::ChildSpec spec;
  spec.program = BackendPath();
  spec.args = {"--native-lite"};
  auto proc = env.StartProcess(spec);
  if (!proc) return nullptr;
  c->proc_ = std::move(*proc);
  auto user = env.CurrentUser();
  // The endpoint name depends on the current user; the dial waits up to 10 seconds while the newly
  // started process sets the endpoint up.
  auto conn = env.Dial(env.EndpointName(*user), std::chrono::seconds(10));
  if (!conn) return nullptr;
  c->conn_ = std::move(*conn);
  c->conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  return c;
}

BackendClient::~BackendClient() {
  if (conn_) conn_->Close();
}

bool BackendClient::Send(const std::string& method, const std::string& paramsJson,
                         const std::string& id) {
  json::OrderedJson j;
  j["version"] = 1;
  j["id"] = id;
  j["method"] = method;
  std::string payload = json::Dump(j);
  // Params are spliced in as text. The dumped object's closing brace is removed and params are
  // appended as the last key, so paramsJson is sent unchanged and must itself be valid JSON.
  if (!paramsJson.empty()) {
    payload.pop_back();
    payload += ",\"params\":" + paramsJson + "}";
  }
  return SendRaw(EncodeFrame(payload));
}

bool BackendClient::SendRaw(const std::string& bytes) {
  return conn_->Write(bytes.data(), bytes.size()).has_value();
}

json::Json BackendClient::Receive() {
  auto payload = ipc::ReadFramePayload(*conn_);
  if (!payload) return nullptr;
  auto j = json::Parse(*payload);
  return j ? *j : json::Json(nullptr);
}

bool BackendClient::ClosedWithoutData() {
  char buf[64];
  auto n = conn_->Read(buf, sizeof buf);
  return n.has_value() && *n == 0;
}

int BackendClient::WaitExit() {
  auto r = proc_->Wait();
  return r ? *r : -1;
}

Captured RunCapture(const std::string& command) {
  Captured c;
  // The order of the redirections matters. 2>&1 first points stderr at the pipe, then stdout is
  // discarded, so only stderr is read back.
  FILE* p = ::popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (p == nullptr) return c;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.err.append(buf, n);
  const int st = ::pclose(p);
#ifndef _WIN32
  // Only a normal exit yields its code; a process ended by a signal reports -1.
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#else
  c.status = st;
#endif
  return c;
}

}  // namespace ost::testing
