// The user's Internet proxy settings through WinINet's per-connection options,
// the RAS phone book and the registry.
#include "platform/windows/win_util.h"
// clang-format off
#include <wininet.h>
#include <ras.h>
#include <raserror.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "platform/internet_settings.h"

namespace ost::platform {
namespace {

using win::Narrow;
using win::Widen;
using win::WinError;

// The layouts InternetSetOptionW and RasEnumEntriesW check by size.
static_assert(sizeof(void*) != 8 || sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32);
// On 64-bit builds an option is a 4-byte DWORD id padded to 8 bytes plus an 8-byte value union, so
// 16 bytes; on 32-bit builds the `sizeof(void*) != 8 ||` short-circuit skips the check.
static_assert(sizeof(void*) != 8 || sizeof(INTERNET_PER_CONN_OPTIONW) == 16);
static_assert(sizeof(RASENTRYNAMEW) == 1048);
// The shared proxy-type constants must equal WinINet's bits, because Query and Apply copy flags
// between ConnectionProxy and the option list without converting them.
static_assert(PROXY_TYPE_DIRECT == kProxyTypeDirect && PROXY_TYPE_PROXY == kProxyTypeProxy &&
              PROXY_TYPE_AUTO_PROXY_URL == kProxyTypeAutoProxyURL &&
              PROXY_TYPE_AUTO_DETECT == kProxyTypeAutoDetect);

// Windows' INTERNET_PER_CONN_FLAGS_UI (IE 8 and later): the flags as the
// settings dialog shows them. Reading INTERNET_PER_CONN_FLAGS on newer systems
// can miss "automatically detect settings".
constexpr DWORD kPerConnFlagsUI = 10;

// A string option's value, freed with GlobalFree as InternetQueryOptionW requires.
std::string TakeString(LPWSTR s) {
  // A null option means the value is unset; it becomes an empty string and nothing is freed.
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  ::GlobalFree(s);
  return out;
}

// One InternetQueryOptionW call for `flagsOption` and the three strings.
Result<ConnectionProxy> QueryWith(const std::wstring& conn, bool isDefault, DWORD flagsOption) {
  // Slot 0 is the flags option and slots 1 to 3 are read back by index below, so this order and
  // the reads must match.
  INTERNET_PER_CONN_OPTIONW opts[4] = {};
  opts[0].dwOption = flagsOption;
  opts[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  opts[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  opts[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  // A null pszConnection selects the LAN settings, which is how an empty connection name is
  // passed.
  list.pszConnection = isDefault ? nullptr : const_cast<LPWSTR>(conn.c_str());
  list.dwOptionCount = 4;
  list.pOptions = opts;
  DWORD size = sizeof list;
  if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return WinError("InternetQueryOption", Narrow(conn), ::GetLastError());
  }
  ConnectionProxy p;
  p.flags = opts[0].Value.dwValue;
  p.server = TakeString(opts[1].Value.pszValue);
  p.bypass = TakeString(opts[2].Value.pszValue);
  p.autoConfigURL = TakeString(opts[3].Value.pszValue);
  return p;
}

class WinInetSettings final : public InternetSettings {
 public:
  Result<ConnectionProxy> Query(const std::string& connection) override {
    const std::wstring conn = Widen(connection);
    // If the UI-flags query fails, or succeeds with flags 0, a second query asks for
    // INTERNET_PER_CONN_FLAGS. So an older system that does not know option 10 still gets a
    // result.
    auto ui = QueryWith(conn, connection.empty(), kPerConnFlagsUI);
    // Direct is always among real flags; zero means the option is not known here.
    if (ui && ui->flags != 0) return ui;
    return QueryWith(conn, connection.empty(), INTERNET_PER_CONN_FLAGS);
  }

  // Each bit in `fields` adds one option, packed at the front of `opts` in a fixed order. For
  // example, Server|Bypass gives n = 2, with opts[0] as the server and opts[1] as the bypass. The
  // wide strings are locals, so their pointers stay valid for the InternetSetOptionW call. Flags
  // are always written as INTERNET_PER_CONN_FLAGS, never as the UI variant.
  Status Apply(const std::string& connection, const ConnectionProxy& proxy,
               uint32_t fields) override {
    const std::wstring conn = Widen(connection);
    std::wstring server = Widen(proxy.server);
    std::wstring bypass = Widen(proxy.bypass);
    std::wstring script = Widen(proxy.autoConfigURL);
    INTERNET_PER_CONN_OPTIONW opts[4] = {};
    DWORD n = 0;
    if (fields & kProxyFieldFlags) {
      opts[n].dwOption = INTERNET_PER_CONN_FLAGS;
      opts[n++].Value.dwValue = proxy.flags;
    }
    if (fields & kProxyFieldServer) {
      opts[n].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
      opts[n++].Value.pszValue = server.data();
    }
    if (fields & kProxyFieldBypass) {
      opts[n].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
      opts[n++].Value.pszValue = bypass.data();
    }
    if (fields & kProxyFieldAutoConfigURL) {
      opts[n].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
      opts[n++].Value.pszValue = script.data();
    }
    // With no field selected, nothing is written and the call succeeds.
    if (n == 0) return {};
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = connection.empty() ? nullptr : const_cast<LPWSTR>(conn.c_str());
    list.dwOptionCount = n;
    list.pOptions = opts;
    if (!::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
      return Error(win::SystemMessage(::GetLastError()));
    }
    return {};
  }

  // Works in two passes: a one-entry buffer first, then a buffer sized from the call's report.
  // Every element needs dwSize set, which is why a blank template is copied into each slot.
  Result<std::vector<std::string>> PhonebookEntries() override {
    // Room for one entry first; the call reports the size it needs.
    std::vector<RASENTRYNAMEW> buf(1);
    buf[0].dwSize = sizeof(RASENTRYNAMEW);
    DWORD bytes = sizeof(RASENTRYNAMEW);
    DWORD count = 0;
    DWORD rc = ::RasEnumEntriesW(nullptr, nullptr, buf.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
      // The count and the byte size can disagree, so the larger one wins, with one spare entry.
      // For example, bytes = 3144 (3 × 1048) and count = 3 give want = 4.
      const size_t want =
          std::max<size_t>({size_t{count}, bytes / sizeof(RASENTRYNAMEW) + 1, size_t{1}});
      RASENTRYNAMEW blank;  // a macro for "struct tagRASENTRYNAMEW"
      ::ZeroMemory(&blank, sizeof blank);
      blank.dwSize = sizeof(RASENTRYNAMEW);
      buf.assign(want, blank);
      bytes = static_cast<DWORD>(want * sizeof(RASENTRYNAMEW));
      count = 0;
      rc = ::RasEnumEntriesW(nullptr, nullptr, buf.data(), &bytes, &count);
    }
    if (rc != ERROR_SUCCESS) return Error(Sprintf("RasEnumEntries: error %d", rc));
    std::vector<std::string> out;
    // The loop is bounded by both count and buf.size(). wcsnlen is capped at the array length, so
    // an unterminated name cannot run past its entry. Empty names are dropped.
    for (DWORD i = 0; i < count && i < buf.size(); ++i) {
      const std::wstring_view name(buf[i].szEntryName,
                                   ::wcsnlen(buf[i].szEntryName, RAS_MaxEntryName + 1));
      if (!name.empty()) out.push_back(Narrow(name));
    }
    return out;
  }

  // Both results are ignored: the first tells WinINet the settings changed, the second makes it
  // reload them.
  void NotifyChanged() override {
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }

  // ProxyEnable must exist as a REG_DWORD, or the call fails after closing the key. ProxyServer is
  // optional and stays empty if it is absent, of another type or unreadable.
  Result<RegistryProxy> ReadRegistry() override {
    constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) return WinError("open Internet Settings key", "", rc);
    RegistryProxy out;
    DWORD enable = 0;
    DWORD size = sizeof enable;
    DWORD type = 0;
    rc = ::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable),
                            &size);
    if (rc != ERROR_SUCCESS || type != REG_DWORD) {
      ::RegCloseKey(key);
      return WinError("read ProxyEnable", "", rc != ERROR_SUCCESS ? rc : ERROR_INVALID_DATA);
    }
    out.proxyEnable = enable;
    size = 0;
    // This first query passes a null buffer only to learn the value's size in bytes.
    if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
      // One extra wchar_t of zeros keeps the text terminated even if the stored value lacks a
      // null. For example, 20 bytes gives an 11-element buffer; wcsnlen then trims at the first
      // null.
      std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = size;
      if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type,
                             reinterpret_cast<BYTE*>(text.data()), &got) == ERROR_SUCCESS) {
        out.proxyServer =
            Narrow(std::wstring_view(text.data(), ::wcsnlen(text.data(), text.size())));
      }
    }
    ::RegCloseKey(key);
    return out;
  }
};

}  // namespace

// The object holds no state; each call goes straight to WinINet, RAS or the registry.
std::unique_ptr<InternetSettings> SystemInternetSettings() {
  return std::make_unique<WinInetSettings>();
}

}  // namespace ost::platform
