// The POSIX counterparts of the Windows machine facts: /etc/machine-id,
// /etc/os-release, the kernel release and the DMI identity in /sys.
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/device_facts.h"

namespace ost::platform {
namespace {

// A missing or unreadable file gives an empty string, not an error. Only the first 4096 bytes are
// read, and surrounding whitespace is trimmed, so a trailing newline is dropped.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s(4096, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return std::string(TrimSpace(s));
}

// The value of KEY in os-release's KEY=value lines, without shell quotes.
std::string OsReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A line matches only when it starts with the key followed directly by '=', so NAME never
    // matches PRETTY_NAME= or NAME_X=; the first matching line wins.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string v(TrimSpace(line.substr(key.size() + 1)));
    // Quotes are stripped only when both ends carry the same quote character, so "\"22.04\""
    // becomes 22.04; anything inside is left as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(TrimSpace(v));
  }
  return {};
}

}  // namespace

// Each fact is filled on its own; one that cannot be read stays empty without affecting the
// others.
DeviceFacts ReadDeviceFacts() {
  DeviceFacts f;
  f.machineGuid = ReadSmallFile("/etc/machine-id");
  const std::string osRelease = ReadSmallFile("/etc/os-release");
  f.productName = OsReleaseValue(osRelease, "NAME");
  f.displayVersion = OsReleaseValue(osRelease, "VERSION_ID");
  struct utsname u {};
  if (::uname(&u) == 0) f.currentBuildNumber = std::string(TrimSpace(u.release));
  f.systemManufacturer = ReadSmallFile("/sys/class/dmi/id/sys_vendor");
  f.systemProductName = ReadSmallFile("/sys/class/dmi/id/product_name");
  return f;
}

Result<std::string> FileVersionString(const std::string& path) {
  return Error("version resources exist only on Windows: " + path);
}

// Elevated means an effective user ID of 0, so a setuid-root process counts even when the real
// user is not root.
bool ProcessElevated() { return ::geteuid() == 0; }

bool RunningUnderWine() { return false; }

}  // namespace ost::platform
