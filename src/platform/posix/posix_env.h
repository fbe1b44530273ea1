// The POSIX Env. Exposed as a header so tests can wrap or subclass it.
#pragma once

#include "platform/env.h"

namespace ost::platform {

Error PosixError(std::string_view op, const std::string& path, int err);

// Sends `sig` to the process group of every child started through the Env and
// not yet reaped (each child leads its own group).
void SignalChildGroups(int sig);

class PosixEnv : public Env {
 public:
  Status WriteNewFileSynced(const std::string& path, std::string_view data, uint32_t perm) override;
  Status SyncFile(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        uint32_t perm) override;
  Status RenameReplace(const std::string& from, const std::string& to) override;
  Status RemoveFile(const std::string& path) override;
  Status CreateDirs(const std::string& path, uint32_t perm) override;
  Result<bool> PathExists(const std::string& path) override;
  Status MakeDirPrivate(const std::string& path) override;
  Result<int64_t> FileSize(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override;
  Result<std::string> ExecutablePath() override;
  Result<std::string> WorkingDir() override;
  std::string TempDir() override;
  Result<std::string> UserCacheDir() override;
  Result<std::string> CurrentUser() override;
  Status OwnProcessTree() override;
  Result<std::unique_ptr<Process>> StartProcess(const ChildSpec& spec) override;
  Result<std::string> ProcessImagePath(int64_t pid) override;
  Status TerminatePid(int64_t pid) override;
  void OnInterrupt(std::function<void()> fn) override;
  std::string EndpointName(const std::string& user) override;
  Result<std::unique_ptr<Listener>> Listen(const std::string& user) override;
  Result<std::unique_ptr<Connection>> Dial(const std::string& name,
                                           std::chrono::milliseconds timeout) override;

 protected:
  Result<std::string> readFile(const std::string& path, int64_t maxBytes) override;
};

}  // namespace ost::platform
