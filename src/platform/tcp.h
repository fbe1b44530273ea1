// TCP listeners, for telling whether a local port is free and for asking the
// system for one that is. The engine serves nothing over TCP itself; the core
// does, on the ports chosen through this.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace ost::platform {

// A listening TCP socket; closed when destroyed.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The port the socket is bound to (the one the system chose for port 0).
  virtual int Port() const = 0;
};

// Opens a TCP listener on `host` (a numeric IPv4 or IPv6 address, or a name
// that resolves to one; brackets around an IPv6 address are allowed) and
// `port` (0: any free port). On POSIX the address is reusable while old
// connections wait out TIME_WAIT, as Go's listeners are, so a port counts as
// taken only while something listens on it or holds it open. Fails with the
// system's text for a port in use, an unknown host or a port out of range.
Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view host, int port);

}  // namespace ost::platform
