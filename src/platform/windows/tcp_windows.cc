// Winsock listeners. <winsock2.h> must come before <windows.h>, which it
// includes itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <mutex>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "platform/tcp.h"
#include "platform/windows/win_util.h"

namespace ost::platform {
namespace {

class WinTcpListener final : public TcpListener {
 public:
  WinTcpListener(SOCKET s, int port) : s_(s), port_(port) {}
  ~WinTcpListener() override { ::closesocket(s_); }
  int Port() const override { return port_; }

 private:
  SOCKET s_;
  int port_;
};

// Winsock is started once for the process and never cleaned up: other
// threads may hold sockets until the end.
int StartWinsock() {
  static int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

int BoundPort(SOCKET s) {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view hostText, int port) {
  if (port < 0 || port > 65535) return Errorf("listen tcp: invalid port %d", port);
  const std::string where = Sprintf("%s:%d", hostText, port);
  if (int rc = StartWinsock(); rc != 0)
    return win::WinError("WSAStartup", "", static_cast<DWORD>(rc));
  const std::string host(Unbracket(hostText));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
      rc != 0) {
    return win::WinError("listen tcp", where, static_cast<DWORD>(rc));
  }
  DWORD err = WSAEADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      err = static_cast<DWORD>(::WSAGetLastError());
      continue;
    }
    // Without this another socket could bind the same port with SO_REUSEADDR
    // and the port would look free while the core still listens on it.
    BOOL on = TRUE;
    (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                       sizeof(on));
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(s, 16) == 0) {
      const int bound = BoundPort(s);
      ::freeaddrinfo(list);
      return std::make_unique<WinTcpListener>(s, bound);
    }
    err = static_cast<DWORD>(::WSAGetLastError());
    ::closesocket(s);
  }
  ::freeaddrinfo(list);
  return win::WinError("listen tcp", where, err);
}

}  // namespace ost::platform
