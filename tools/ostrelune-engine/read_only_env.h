// The real Env of this OS with every change to the file system refused, for
// commands that must leave the data directory exactly as they found it (the
// settings store writes files back as it loads them; through this Env those
// writes fail and are ignored).
#pragma once

#include "base/error.h"
#include "platform/native_env.h"

namespace ost::engine {

inline constexpr ErrorKind kErrReadOnly{"read-only: nothing is written by this command"};

class ReadOnlyEnv : public platform::NativeEnv {
 public:
  Status WriteNewFileSynced(const std::string&, std::string_view, uint32_t) override {
    return kErrReadOnly;
  }
  Status SyncFile(const std::string&) override { return kErrReadOnly; }
  Status RenameReplace(const std::string&, const std::string&) override { return kErrReadOnly; }
  Status RemoveFile(const std::string&) override { return kErrReadOnly; }
  Status CreateDirs(const std::string&, uint32_t) override { return kErrReadOnly; }
  Status MakeDirPrivate(const std::string&) override { return kErrReadOnly; }
  Result<std::unique_ptr<platform::FileLock>> LockFile(const std::string&) override {
    return kErrReadOnly;
  }
};

}  // namespace ost::engine
