// Facts about the machine and the running process that identify the device to
// subscription servers and describe files shipped with the application. On
// Windows they come from the registry, version resources and the process token;
// on POSIX from the nearest equivalents, so the code that uses them runs here too.
#pragma once

#include <string>

#include "base/error.h"

namespace ost::platform {

// Raw values, each trimmed of surrounding blanks; a missing source reads as empty.
struct DeviceFacts {
  // HKLM\SOFTWARE\Microsoft\Cryptography "MachineGuid" (64-bit registry view,
  // then the default view); /etc/machine-id on POSIX.
  std::string machineGuid;
  // HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion "ProductName",
  // "DisplayVersion", "CurrentBuildNumber"; /etc/os-release NAME, VERSION_ID and
  // the kernel release on POSIX.
  std::string productName;
  std::string displayVersion;
  std::string currentBuildNumber;
  // HKLM\HARDWARE\DESCRIPTION\System\BIOS "SystemManufacturer",
  // "SystemProductName"; /sys/class/dmi/id/sys_vendor and product_name on POSIX.
  std::string systemManufacturer;
  std::string systemProductName;
};

// Reads the facts above. Never fails; unreadable values are empty.
DeviceFacts ReadDeviceFacts();

// The file version of `path` from its version resource, as "a.b.c.d". A file
// without version information gives an error (the system's); an empty text
// when the system reports a size of 0 without an error. POSIX has no version
// resources: always an error there.
Result<std::string> FileVersionString(const std::string& path);

// True iff the process token is elevated (root on POSIX). False when the token
// cannot be queried.
bool ProcessElevated();

// True iff the process runs under Wine (ntdll exports wine_get_version). Tests
// use it to skip what Wine does not emulate; always false on POSIX.
bool RunningUnderWine();

}  // namespace ost::platform
