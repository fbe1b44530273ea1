/*
 * Turns raw platform facts into the device description sent with subscription fetches, and turns
 * that description into request headers. readWindowsVersion and readDeviceModel are pure functions
 * over platform::DeviceFacts. DeviceInfoFromFacts combines their results with the trimmed machine
 * GUID and kDeviceOS. GetDeviceInfo reads the facts once per process and keeps the result, and
 * SubscriptionHeaders maps a description to headers. GetFileVersion and CheckAdmin only forward to
 * the platform layer.
 */
#include "wininteg/device_identity.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/strings.h"

namespace ost::wininteg {
namespace {}  // namespace

std::string readWindowsVersion(const platform::DeviceFacts& facts) {
  std::string product(TrimSpace(facts.productName));
  const std::string display(TrimSpace(facts.displayVersion));
  const std::string build(TrimSpace(facts.currentBuildNumber));
  int64_t buildNumber = 0;
  const auto [ptr, ec] = std::from_chars(build.data(), build.data() + build.size(), buildNumber);
  // The build counts only if it is non-empty and every character was consumed, so "22x" or "
  // 22000x" never triggers the rename.
  const bool parsed = ec == std::errc() && ptr == build.data() + build.size() && !build.empty();
  // Windows 11 still calls itself Windows 10 in the registry; its builds start at 22000.
  if (parsed && buildNumber >= 22000) {
    if (const size_t pos = product.find("Windows 10"); pos != std::string::npos) {
      // 10 is the length of "Windows 10"; only its first occurrence is replaced, e.g. "Windows 10
      // Pro" with build 22631 becomes "Windows 11 Pro".
      product.replace(pos, 10, "Windows 11");
    }
  }
  std::string out;
  // Skips empty parts and puts exactly one space between the parts it keeps, so missing facts
  // leave no double or trailing blanks.
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += part;
  };
  add(product);
  add(display);
  // The build is shown even when it is unparsable, e.g. "Windows 10 Pro build 22x".
  if (!build.empty()) add("build " + build);
  return out;
}

std::string readDeviceModel(const platform::DeviceFacts& facts) {
  const std::string maker(TrimSpace(facts.systemManufacturer));
  const std::string product(TrimSpace(facts.systemProductName));
  if (!maker.empty() && !product.empty()) {
    // The prefix test ignores ASCII case: "LENOVO" and "Lenovo ThinkPad X1" give just the product,
    // while "Dell Inc." and "XPS 13" give both.
    if (!HasPrefixFoldASCII(product, maker)) return maker + " " + product;
    return product;
  }
  // With one side empty, the other side is returned; with both empty, the result is "".
  return maker.empty() ? product : maker;
}

DeviceInfo DeviceInfoFromFacts(const platform::DeviceFacts& facts) {
  return DeviceInfo{.HWID = std::string(TrimSpace(facts.machineGuid)),
                    .OS = kDeviceOS,
                    .OSVer = readWindowsVersion(facts),
                    .Model = readDeviceModel(facts)};
}

const DeviceInfo& GetDeviceInfo() {
  static std::once_flag deviceInfoOnce;
  static DeviceInfo cachedDeviceInfo;
  // call_once makes concurrent first callers wait for a single read of the facts; later calls
  // return the same object.
  std::call_once(deviceInfoOnce,
                 [] { cachedDeviceInfo = DeviceInfoFromFacts(platform::ReadDeviceFacts()); });
  return cachedDeviceInfo;
}

std::map<std::string, std::string> SubscriptionHeaders(const DeviceInfo& info) {
  std::map<std::string, std::string> h;
  if (!info.HWID.empty()) h["x-hwid"] = info.HWID;
  // The only header always set, because OS comes from kDeviceOS and never from the facts.
  h["x-device-os"] = info.OS;
  if (!info.OSVer.empty()) h["x-ver-os"] = info.OSVer;
  if (!info.Model.empty()) h["x-device-model"] = info.Model;
  return h;
}

std::map<std::string, std::string> SubscriptionHeaders() {
  return SubscriptionHeaders(GetDeviceInfo());
}

Result<std::string> GetFileVersion(const std::string& path) {
  return platform::FileVersionString(path);
}

bool CheckAdmin() { return platform::ProcessElevated(); }

}  // namespace ost::wininteg
