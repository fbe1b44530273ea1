/*
 * Prepares and inspects the working directory that a fake core process runs in for tests. The
 * config and the control JSON go through writeWhole, which writes a sibling `.tmp` file and then
 * renames it over the target. Spec builds a command line that points the fake core program at that
 * directory and config file. Requests reads back the JSON-lines request log that the fake core
 * appends to, and ClearRequests deletes that log so the next read starts empty.
 */
#include "testing/fake_core_home.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/tcp.h"

namespace ost::testing {
namespace {

void writeWhole(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    // `trunc` empties any `.tmp` left by an earlier write, so stale bytes never survive into the
    // renamed file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // A rename, so the fake core never reads half a file.
  std::filesystem::rename(tmp, path);
}

}  // namespace

std::string FakeCoreProgram() {
#ifdef _WIN32
  return std::string(OST_TESTING_BINARY_DIR) + "/testing/fake_core.exe";
#else
  return std::string(OST_TESTING_BINARY_DIR) + "/testing/fake_core";
#endif
}

int FreeLocalPort() {
  // Port 0 lets the OS choose a free port, and the chosen port is read back from the listener.
  auto l = platform::ListenTCP("127.0.0.1", 0);
  if (!l) throw std::runtime_error("no free port: " + l.error().Text());
  return (*l)->Port();
}

FakeCoreHome::FakeCoreHome(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::string FakeCoreHome::ConfigPath() const { return dir_ + "/config.yaml"; }

platform::ChildSpec FakeCoreHome::Spec(bool keepStderr) const {
  platform::ChildSpec spec;
  spec.program = FakeCoreProgram();
  spec.args = {"-d", Dir(), "-f", ConfigPath()};
  spec.stdoutMode = platform::StdioMode::kNull;
  if (!keepStderr) spec.stderrMode = platform::StdioMode::kNull;
  return spec;
}

void FakeCoreHome::WriteConfig(const std::string& yaml) const { writeWhole(ConfigPath(), yaml); }

void FakeCoreHome::SetControl(const json::Json& control) const {
  writeWhole(dir_ + "/fake-core-control.json", json::Dump(control));
}

std::vector<FakeCoreRequest> FakeCoreHome::Requests() const {
  std::ifstream in(dir_ + "/fake-core-requests.jsonl", std::ios::binary);
  std::vector<FakeCoreRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::Parse(line);
    // Lines that fail to parse or are not JSON objects, such as a truncated line, are skipped
    // rather than failing the whole read.
    if (!j || !j->is_object()) continue;
    // Missing keys fall back to empty strings and to 0 for `inFlight`.
    out.push_back({j->value("method", ""), j->value("path", ""), j->value("query", ""),
                   j->value("authorization", ""), j->value("contentType", ""), j->value("body", ""),
                   j->value("inFlight", 0)});
  }
  return out;
}

void FakeCoreHome::ClearRequests() const {
  std::error_code ec;
  // The error_code overload makes a missing log a silent no-op instead of a thrown exception.
  std::filesystem::remove(dir_ + "/fake-core-requests.jsonl", ec);
}

}  // namespace ost::testing
