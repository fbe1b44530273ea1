// Helpers shared by the Win32 implementation: UTF-8 ⇄ UTF-16 at the edge,
// error values from Windows error codes, and an owning HANDLE.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// <windows.h> must come before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ost::platform::win {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

// The system's English text for a Windows error code, without the final period
// and line break; "Windows error <code>" when the system has none.
std::string SystemMessage(DWORD code);

// "<op> <subject>: <system message>"; just "<op>: ..." when `subject` is empty.
Error WinError(std::string_view op, std::string_view subject, DWORD code);

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The string form (S-1-5-…) of the TokenUser SID of `token` (opened with
// TOKEN_QUERY).
Result<std::string> TokenUserSid(HANDLE token);

// The TokenUser SID of the process `pid`: PROCESS_QUERY_LIMITED_INFORMATION,
// then TOKEN_QUERY; every handle is closed on every path.
Result<std::string> ProcessUserSid(DWORD pid);

}  // namespace ost::platform::win
