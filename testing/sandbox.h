// A temporary directory for one test, with the per-user directories the engine
// looks up (cache and runtime) pointed into it for the test's lifetime.
#pragma once

#include <string>

#include "platform/env.h"

namespace ost::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const;
  // The data directory a native lite backend uses inside this sandbox.
  std::string NativeDataDir() const;
  void WriteFile(const std::string& rel, const std::string& data) const;
  std::string ReadFile(const std::string& rel) const;

 private:
  std::string root_;
  std::string oldCache_, oldRuntime_;
  bool hadCache_ = false, hadRuntime_ = false;
};

// Sets or (with an empty value) unsets an environment variable.
void SetEnvVar(const char* name, const std::string& value);

}  // namespace ost::testing
