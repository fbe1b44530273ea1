/*
 * Converts text between UTF-8 and UTF-16 with the system converters, turns Windows error codes
 * into English text and Error values, and reads the user SID of a token or a process. Widen and
 * Narrow each ask for the output length first, then convert into a string of exactly that size.
 * ProcessUserSid opens the process and then its token, holds both in UniqueHandle, and passes the
 * token to TokenUserSid.
 */
#include "platform/windows/win_util.h"

#include <memory>
#include <vector>

#include "base/format.h"

namespace ost::platform::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With no output buffer the call returns the needed length in wide chars. Zero or a negative
  // result means the conversion failed and yields an empty string.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Same pattern in the other direction, with the length counted in UTF-8 bytes.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // US English is tried first. If the system has no English text for the code, language 0 lets the
  // system pick one.
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || buf == nullptr) return Sprintf("Windows error %d", code);
  std::wstring text(buf, n);
  ::LocalFree(buf);
  // Trailing line breaks, spaces and periods are trimmed; for example, "Access is denied.\r\n"
  // becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

Error WinError(std::string_view op, std::string_view subject, DWORD code) {
  if (subject.empty()) return Error(Sprintf("%s: %s", op, SystemMessage(code)));
  return Error(Sprintf("%s %s: %s", op, subject, SystemMessage(code)));
}

Result<std::string> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return WinError("GetTokenInformation", "TokenUser", ::GetLastError());
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return WinError("GetTokenInformation", "TokenUser", ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
    return WinError("ConvertSidToStringSid", "", ::GetLastError());
  }
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

Result<std::string> ProcessUserSid(DWORD pid) {
  // Limited query rights are enough to open the token, and UniqueHandle closes the process on
  // every return path below.
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.Valid()) {
    return WinError("OpenProcess", std::to_string(pid), ::GetLastError());
  }
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &rawToken)) {
    return WinError("OpenProcessToken", std::to_string(pid), ::GetLastError());
  }
  UniqueHandle token(rawToken);
  return TokenUserSid(token.Get());
}

}  // namespace ost::platform::win
