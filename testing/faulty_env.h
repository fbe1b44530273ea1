// Test helper: the real Env of this OS with a log of the file operations it is
// asked for and failures injected into the ones a test picks (after LevelDB's
// fault-injection wrapper), so "the old file stays" is tested, not assumed.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/native_env.h"

namespace ost::testing {

class FaultyEnv : public platform::NativeEnv {
 public:
  // The file operations that are logged and can be failed.
  enum class Op { kWrite, kSync, kRename, kRemove, kRead, kStat };

  // Judges one call: `path` is the file (for a rename the source) and `to` the
  // rename's target (empty for the other operations).
  using Match = std::function<bool(const std::string& path, const std::string& to)>;

  // Every later call of `op` that `match` accepts (every call when it is empty)
  // fails with `text` instead of reaching the file system. Rules add up.
  void Fail(Op op, Match match = {}, std::string text = "") {
    if (text.empty()) text = "injected " + std::string(OpName(op)) + " failure";
    std::lock_guard lock(mu_);
    rules_.push_back({op, std::move(match), std::move(text)});
  }
  // Drops every rule.
  void Heal() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }

  // The calls so far, oldest first: "write <path>", "sync <path>",
  // "rename <from> <to>", "remove <path>", "read <path>", "stat <path>"
  // (PathExists); failed ones end in " (failed)".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Status WriteNewFileSynced(const std::string& path, std::string_view data,
                            uint32_t perm) override {
    if (Status st = check(Op::kWrite, path, ""); !st) return st;
    return platform::NativeEnv::WriteNewFileSynced(path, data, perm);
  }
  Result<std::unique_ptr<platform::WritableFile>> NewWritableFile(const std::string& path,
                                                                  uint32_t perm) override {
    if (Status st = check(Op::kWrite, path, ""); !st) return st.error();
    return platform::NativeEnv::NewWritableFile(path, perm);
  }
  Result<std::unique_ptr<platform::SequentialFile>> NewSequentialFile(
      const std::string& path) override {
    if (Status st = check(Op::kRead, path, ""); !st) return st.error();
    return platform::NativeEnv::NewSequentialFile(path);
  }
  Status SyncFile(const std::string& path) override {
    if (Status st = check(Op::kSync, path, ""); !st) return st;
    return platform::NativeEnv::SyncFile(path);
  }
  Status RenameReplace(const std::string& from, const std::string& to) override {
    if (Status st = check(Op::kRename, from, to); !st) return st;
    return platform::NativeEnv::RenameReplace(from, to);
  }
  Status RemoveFile(const std::string& path) override {
    if (Status st = check(Op::kRemove, path, ""); !st) return st;
    return platform::NativeEnv::RemoveFile(path);
  }

  Result<std::string> readFile(const std::string& path, int64_t maxBytes) override {
    if (Status st = check(Op::kRead, path, ""); !st) return st.error();
    return platform::NativeEnv::readFile(path, maxBytes);
  }
  Result<bool> PathExists(const std::string& path) override {
    if (Status st = check(Op::kStat, path, ""); !st) return st.error();
    return platform::NativeEnv::PathExists(path);
  }

  static const char* OpName(Op op) {
    switch (op) {
      case Op::kWrite:
        return "write";
      case Op::kSync:
        return "sync";
      case Op::kRename:
        return "rename";
      case Op::kRemove:
        return "remove";
      case Op::kRead:
        return "read";
      case Op::kStat:
        return "stat";
    }
    return "?";
  }

 private:
  struct Rule {
    Op op;
    Match match;
    std::string text;
  };

  // Logs the call and returns the error of the first rule that takes it.
  Status check(Op op, const std::string& path, const std::string& to) {
    std::lock_guard lock(mu_);
    std::string entry = std::string(OpName(op)) + " " + path;
    if (!to.empty()) entry += " " + to;
    for (const Rule& r : rules_) {
      if (r.op == op && (!r.match || r.match(path, to))) {
        calls_.push_back(entry + " (failed)");
        return Error(r.text);
      }
    }
    calls_.push_back(std::move(entry));
    return {};
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
};

}  // namespace ost::testing
