/*
 * Wraps std::filesystem for the Env's file operations and for FileModTimeMs. Every path arrives as
 * UTF-8 and becomes a filesystem path through std::u8string. Failures come back as Result errors
 * built from a std::error_code, not as exceptions. Reading goes through openRegularFile, which
 * checks the file's type before opening it, and readUpTo, which ReadFileHead and the sequential
 * file share; a read that reaches end of file returns fewer bytes rather than an error.
 * Modification times are converted from the file clock to the system clock before they are counted
 * from the Unix epoch.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/env.h"
#include "platform/file_time.h"

namespace ost::platform {

// Adds a separator only when `a` does not already end in one, and accepts '/' as one even where
// kPathSeparator differs; `b` is appended unchanged, so JoinPath("/tmp/", "x") is "/tmp/x" and
// JoinPath("", "x") is "x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/' && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  out.append(b);
  return out;
}

Result<FileStat> Env::StatFile(const std::string& path) {
  // Paths are UTF-8; char8_t keeps the library from reading them in the ANSI code page.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  // status follows symbolic links, so a link reports its target's type and size.
  const auto st = std::filesystem::status(p, ec);
  if (ec) return Error("stat " + path + ": " + ec.message());
  FileStat out;
  if (std::filesystem::is_regular_file(st)) {
    out.type = FileType::kRegular;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return Error("stat " + path + ": " + ec.message());
    out.size = static_cast<int64_t>(size);
  } else if (std::filesystem::is_directory(st)) {
    out.type = FileType::kDirectory;
  } else if (!std::filesystem::exists(st)) {
    return Error("stat " + path + ": no such file or directory");
  }
  const auto mtime = std::filesystem::last_write_time(p, ec);
  // An unreadable modification time is not an error here; modTimeNs keeps its default.
  if (!ec) {
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    out.modTimeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  }
  return out;
}

namespace {

// Opens a regular file for reading. The type is checked before opening, so a
// FIFO or device is never opened (which could block).
Result<std::ifstream> openRegularFile(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st))
    return Error("open " + path + ": no such file or directory");
  // Carries the shared kErrNotRegularFile text, with no path added.
  if (!std::filesystem::is_regular_file(st)) return Error(kErrNotRegularFile);
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error("open " + path + ": cannot open file");
  return in;
}

// Up to `n` bytes from `in`; fewer at the end of the file.
Result<std::string> readUpTo(std::ifstream& in, const std::string& path, size_t n) {
  // The full `n` bytes are allocated up front and then shrunk to gcount. A read that hits end of
  // file sets failbit but not badbit, so it counts as success.
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  if (in.bad()) return Error("read " + path + ": I/O error");
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

Result<std::string> Env::ReadFileHead(const std::string& path, size_t n) {
  auto in = openRegularFile(path);
  if (!in) return in.error();
  return readUpTo(*in, path, n);
}

namespace {

class StreamSequentialFile final : public SequentialFile {
 public:
  StreamSequentialFile(std::string path, std::ifstream in)
      : path_(std::move(path)), in_(std::move(in)) {}
  // Each Read continues where the last one stopped; an empty result means end of file.
  Result<std::string> Read(size_t n) override { return readUpTo(in_, path_, n); }

 private:
  const std::string path_;
  std::ifstream in_;
};

}  // namespace

Result<std::unique_ptr<SequentialFile>> Env::NewSequentialFile(const std::string& path) {
  auto in = openRegularFile(path);
  if (!in) return in.error();
  return std::unique_ptr<SequentialFile>(
      std::make_unique<StreamSequentialFile>(path, std::move(*in)));
}

Result<std::vector<std::string>> Env::ListDir(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  std::filesystem::directory_iterator it(p, ec);
  if (ec) return Error("list " + path + ": " + ec.message());
  std::vector<std::string> out;
  // increment with an error code, not ++, so a failure mid-listing ends the loop and is reported
  // by the check below instead of throwing; names are copied byte for byte from u8string, so they
  // come back as UTF-8.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    out.emplace_back(name.begin(), name.end());
  }
  if (ec) return Error("list " + path + ": " + ec.message());
  return out;
}

}  // namespace ost::platform

namespace ost::platform {

// Unlike StatFile, a time that cannot be read is an error here, and the result is in milliseconds
// rather than nanoseconds.
Result<int64_t> FileModTimeMs(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return Error("stat " + path + ": " + ec.message());
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::file_clock::to_sys(mtime).time_since_epoch())
      .count();
}

}  // namespace ost::platform
