// Machine and process facts from the registry (read-only, HKEY_LOCAL_MACHINE),
// version resources and the process token.
#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/device_facts.h"
#include "platform/windows/win_util.h"

namespace ost::platform {
namespace {

using win::Narrow;
using win::Widen;

// A string value under HKEY_LOCAL_MACHINE; empty when the key or value is
// missing or not a string. `view` adds KEY_WOW64_64KEY or nothing.
std::string ReadMachineString(const wchar_t* key, const wchar_t* value, REGSAM view) {
  HKEY hkey = nullptr;
  // A missing key, or one that cannot be opened, gives an empty string.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &hkey) != ERROR_SUCCESS) {
    return {};
  }
  std::string out;
  DWORD type = 0;
  DWORD size = 0;
  // The first query, without a buffer, returns only the type and the size in bytes; non-string
  // types and empty values give an empty result.
  if (::RegQueryValueExW(hkey, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    // Room for a terminator the stored value may lack.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    // The second query may write fewer bytes than the first reported, so its own count is used.
    DWORD got = size;
    if (::RegQueryValueExW(hkey, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &got) == ERROR_SUCCESS) {
      // Keeps the spare terminator slot out of the view: a size of 10 bytes makes a 6-element
      // buffer, and n is at most 5.
      const size_t n = std::min<size_t>(got / sizeof(wchar_t), buf.size() - 1);
      std::wstring_view text(buf.data(), n);
      // Stored strings usually include their terminating NUL, and anything after the first NUL is
      // dropped with it.
      if (const size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) {
        text = text.substr(0, nul);
      }
      out = Narrow(text);
    }
  }
  ::RegCloseKey(hkey);
  // Surrounding whitespace is trimmed, as the facts test expects of every value.
  return std::string(TrimSpace(out));
}

}  // namespace

// Each field is read on its own; whatever is missing stays empty and does not stop the rest.
DeviceFacts ReadDeviceFacts() {
  constexpr const wchar_t* kCryptography = L"SOFTWARE\\Microsoft\\Cryptography";
  constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  constexpr const wchar_t* kBios = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
  DeviceFacts f;
  // The 64-bit view holds the real value even for a 32-bit build of this code.
  f.machineGuid = ReadMachineString(kCryptography, L"MachineGuid", KEY_WOW64_64KEY);
  // Falls back to the default view when the 64-bit view has no value.
  if (f.machineGuid.empty()) f.machineGuid = ReadMachineString(kCryptography, L"MachineGuid", 0);
  f.productName = ReadMachineString(kCurrentVersion, L"ProductName", 0);
  f.displayVersion = ReadMachineString(kCurrentVersion, L"DisplayVersion", 0);
  f.currentBuildNumber = ReadMachineString(kCurrentVersion, L"CurrentBuildNumber", 0);
  f.systemManufacturer = ReadMachineString(kBios, L"SystemManufacturer", 0);
  f.systemProductName = ReadMachineString(kBios, L"SystemProductName", 0);
  return f;
}

Result<std::string> FileVersionString(const std::string& path) {
  const std::wstring wpath = Widen(path);
  DWORD handle = 0;
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &handle);
  if (size == 0) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_SUCCESS) return std::string();
    return win::WinError("GetFileVersionInfoSize", path, e);
  }
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, data.data())) {
    return win::WinError("GetFileVersionInfo", path, ::GetLastError());
  }
  void* block = nullptr;
  UINT len = 0;
  // The root block "\\" is the fixed file information; a shorter block is treated as absent.
  if (!::VerQueryValueW(data.data(), L"\\", &block, &len) || block == nullptr ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return Error(Sprintf("VerQueryValue %s: no fixed file information", path));
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(block);
  // Each 32-bit half holds two 16-bit parts, high word first: dwFileVersionMS 0x000A0000 gives
  // "10.0".
  return Sprintf("%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                 HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

bool ProcessElevated() {
  HANDLE raw = nullptr;
  // A token that cannot be opened or queried counts as not elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

bool RunningUnderWine() {
  // Computed once, on the first call, by whether ntdll exports wine_get_version, which only Wine's
  // ntdll provides.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace ost::platform
