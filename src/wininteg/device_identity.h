// The device's description sent to subscription servers with every fetch, and
// two small facts about files and the process used elsewhere.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "platform/device_facts.h"

namespace ost::wininteg {

struct DeviceInfo {
  std::string HWID;
  std::string OS;
  std::string OSVer;
  std::string Model;
};

// The operating system's name as the device headers report it.
#ifdef _WIN32
inline constexpr const char* kDeviceOS = "Windows";
#else
inline constexpr const char* kDeviceOS = "Linux";
#endif

// Builds the description from raw facts (pure; the rules live here).
DeviceInfo DeviceInfoFromFacts(const platform::DeviceFacts& facts);

// "<product> <display version> build <n>", with the Windows 11 correction.
std::string readWindowsVersion(const platform::DeviceFacts& facts);
// Manufacturer and product name, without repeating the manufacturer.
std::string readDeviceModel(const platform::DeviceFacts& facts);

// Computed once per process on first use; safe from any thread.
const DeviceInfo& GetDeviceInfo();

// The device headers of a subscription request, for the given description.
std::map<std::string, std::string> SubscriptionHeaders(const DeviceInfo& info);
// Same, for this device.
std::map<std::string, std::string> SubscriptionHeaders();

// The version resource of a file as "a.b.c.d".
Result<std::string> GetFileVersion(const std::string& path);

// True iff the process runs elevated.
bool CheckAdmin();

}  // namespace ost::wininteg
