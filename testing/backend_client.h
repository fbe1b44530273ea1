// Drives a real ostrelune-backend process over its real endpoint, as the
// native front end does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "platform/env.h"

namespace ost::testing {

// Path of the backend executable built beside the tests.
std::string BackendPath();

class BackendClient {
 public:
  // Starts `ostrelune-backend --native-lite` and connects to it.
  static std::unique_ptr<BackendClient> Start();

  ~BackendClient();

  platform::Connection& Conn() { return *conn_; }
  platform::Process& Proc() { return *proc_; }

  // Sends one request frame.
  bool Send(const std::string& method, const std::string& paramsJson = "",
            const std::string& id = "1");
  bool SendRaw(const std::string& bytes);
  // Reads one frame and parses it; a null value when the stream ended or failed.
  json::Json Receive();
  // Reads until end of stream; true iff no byte arrived.
  bool ClosedWithoutData();
  // Waits for the process to exit and returns its status.
  int WaitExit();

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<platform::Connection> conn_;
};

// Runs a shell command and returns its exit status and what it wrote to stderr.
struct Captured {
  int status = -1;
  std::string err;
};
Captured RunCapture(const std::string& command);

// Little-endian length prefix followed by the payload.
std::string EncodeFrame(const std::string& payload);

}  // namespace ost::testing
