/*
 * Creates a fresh directory under the system temporary path for one test, with cache and run
 * subdirectories, and for the Sandbox's lifetime points XDG_CACHE_HOME and XDG_RUNTIME_DIR into
 * them. The destructor puts the earlier values back, or unsets variables that were absent, and
 * then deletes the whole tree. Path joins a relative path onto the root, and WriteFile and
 * ReadFile go through it.
 */
#include "testing/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/format.h"

namespace ost::testing {

// On Windows, _putenv_s with an empty value removes the variable, so both branches treat an empty
// string as "unset". Elsewhere that case has to call unsetenv explicitly.
void SetEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
#endif
}

Sandbox::Sandbox() {
  auto tmp = std::filesystem::temp_directory_path();
  std::random_device rd;
  // Two random_device draws are joined into the name so that concurrent sandboxes are unlikely to
  // pick the same directory.
  auto dir = tmp / ("ost-sandbox-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir / "cache");
  std::filesystem::create_directories(dir / "run");
  root_ = dir.string();
  // The earlier values are saved before they are overwritten so the destructor can restore them. A
  // variable that was absent is unset again.
  if (const char* v = std::getenv("XDG_CACHE_HOME")) hadCache_ = true, oldCache_ = v;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) hadRuntime_ = true, oldRuntime_ = v;
  SetEnvVar("XDG_CACHE_HOME", Path("cache"));
  SetEnvVar("XDG_RUNTIME_DIR", Path("run"));
}

Sandbox::~Sandbox() {
  SetEnvVar("XDG_CACHE_HOME", hadCache_ ? oldCache_ : "");
  SetEnvVar("XDG_RUNTIME_DIR", hadRuntime_ ? oldRuntime_ : "");
  // The error_code overload of remove_all does not throw, which matters in a destructor. If
  // removal fails, the directory is simply left behind.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& rel) const {
  return (std::filesystem::path(root_) / rel).make_preferred().string();
}

std::string Sandbox::NativeDataDir() const { return Path("cache/Ostrelune.Lite"); }

void Sandbox::WriteFile(const std::string& rel, const std::string& data) const {
  auto p = std::filesystem::path(Path(rel));
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.string().c_str(), "wb");
  // If the file cannot be opened, the write is dropped without a report. The test only notices
  // when it reads the file back.
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

std::string Sandbox::ReadFile(const std::string& rel) const {
  auto r = platform::Default().ReadFile(Path(rel));
  // A failed read comes back as an empty string, which cannot be told apart from an empty file.
  return r ? *r : std::string();
}

}  // namespace ost::testing
