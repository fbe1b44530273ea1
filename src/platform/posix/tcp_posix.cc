/*
 * Opens a listening TCP socket on POSIX. ListenTCP resolves host and port with getaddrinfo, tries
 * each returned address until one binds and listens, and hands the descriptor to PosixTcpListener.
 * That listener owns the descriptor, closes it when destroyed, and reports the port that BoundPort
 * read back from the socket, which is the system's choice when port 0 was asked for.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "platform/tcp.h"

namespace ost::platform {
namespace {

class PosixTcpListener final : public TcpListener {
 public:
  PosixTcpListener(int fd, int port) : fd_(fd), port_(port) {}
  ~PosixTcpListener() override { ::close(fd_); }
  int Port() const override { return port_; }

 private:
  int fd_;
  int port_;
};

// Returns -1 when getsockname fails or the family is neither IPv4 nor IPv6; the port comes back in
// network byte order and is converted.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view hostText, int port) {
  // Checked before resolving, so -1 or 70000 fail with this message rather than a resolver error.
  if (port < 0 || port > 65535) return Errorf("listen tcp: invalid port %d", port);
  const std::string host(Unbracket(hostText));
  const std::string where = Sprintf("%s:%d", hostText, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // An empty host passes nullptr, which with AI_PASSIVE gives the wildcard addresses; a bracketed
  // "[::1]" was unbracketed for the resolver, while `where` keeps the text as given.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
      rc != 0) {
    return Errorf("listen tcp %s: %s", where, ::gai_strerror(rc));
  }
  // Reported only if no entry fails; otherwise the errno of the last failed entry is the message.
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      const int bound = BoundPort(fd);
      ::freeaddrinfo(list);
      return std::make_unique<PosixTcpListener>(fd, bound);
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return Errorf("listen tcp %s: %s", where, std::strerror(err));
}

}  // namespace ost::platform
