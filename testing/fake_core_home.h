// Test helper: the directory a fake core runs in (its `-d`), with the runtime
// file, the control file the fake core reads on every request and the request
// log it appends to.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/env.h"

namespace ost::testing {

// The fake core program of this build.
std::string FakeCoreProgram();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLocalPort();

// One request as the fake core logged it.
struct FakeCoreRequest {
  std::string method, path, query, authorization, contentType, body;
  // Delay tests only: how many were being served when this one arrived.
  int inFlight = 0;
};

class FakeCoreHome {
 public:
  // Uses (and creates) `dir`.
  explicit FakeCoreHome(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string ConfigPath() const;
  // The fake core on this home (`-d Dir() -f ConfigPath()`), its standard
  // output discarded (and its standard error too unless `keepStderr`).
  platform::ChildSpec Spec(bool keepStderr = false) const;
  // Writes the runtime file.
  void WriteConfig(const std::string& yaml) const;
  // Replaces the control script (see testing/fake_core.cc for its keys).
  void SetControl(const json::Json& control) const;
  // The requests so far, oldest first.
  std::vector<FakeCoreRequest> Requests() const;
  void ClearRequests() const;

 private:
  std::string dir_;
};

}  // namespace ost::testing
