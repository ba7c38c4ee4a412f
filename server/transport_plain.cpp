// Plain TCP transport and the dispatch on the first five bytes of a connection. The secure
// transports plug in at start_transport; each gets a file of its own.
#include "transport.h"

#include "server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vorn::server {

Preamble classify_preamble(const char first5[5]) {
  if (std::memcmp(first5, "~ssl~", 5) == 0) return Preamble::OWN_CHANNEL;
  if (std::memcmp(first5, "~tls~", 5) == 0) return Preamble::TLS;
  if (std::memcmp(first5, "gmssl", 5) == 0) return Preamble::NTLS;
  return Preamble::PLAIN;
}

Transport plain_transport(int fd) {
  Transport t;
  t.fd = fd;
  auto closed = std::make_shared<bool>(false);
  t.read = [fd](void* buf, size_t n) -> ssize_t {
    while (true) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  };
  t.write = [fd](const void* buf, size_t n) -> bool {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  t.pending = [] { return false; };
  t.close = [fd, closed] {
    if (*closed) return;
    *closed = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  };
  return t;
}

TransportStart start_transport(const Server& sv, int fd, Preamble p, const char first5[5],
                               std::chrono::steady_clock::time_point deadline) {
  TransportStart s;
  switch (p) {
    case Preamble::PLAIN:
      s.ok = true;
      s.transport = plain_transport(fd);
      s.login_prefix.assign(first5, 5);
      return s;
    case Preamble::OWN_CHANNEL:
      return own_channel_transport(fd, sv.own_channel_key.get(), deadline);
    case Preamble::TLS:
      s.why = "TLS (~tls~) is not served by this build";
      return s;
    case Preamble::NTLS:
      s.why = "NTLS (gmssl) is not served by this build";
      return s;
  }
  s.why = "unknown transport";
  return s;
}

}  // namespace vorn::server
