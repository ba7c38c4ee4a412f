// Plain TCP transport and the dispatch on the first five bytes of a connection. The secure
// transports plug in at start_transport; each gets a file of its own.
#include "transport.h"

#include <cstring>
#include <memory>

#include "platform/net.h"
#include "server.h"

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
  t.read = [fd](void* buf, size_t n) -> ssize_t { return platform::sock_recv(fd, buf, n); };
  t.write = [fd](const void* buf, size_t n) { return platform::sock_send_all(fd, buf, n); };
  t.pending = [] { return false; };
  t.close = [fd, closed] {
    if (*closed) return;
    *closed = true;
    platform::sock_shutdown(fd);
    platform::sock_close(fd);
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
    case Preamble::OWN_CHANNEL: return own_channel_transport(fd, sv.own_channel_key.get(), deadline);
    case Preamble::TLS:
    case Preamble::NTLS: return secure_transport(sv, fd, p, deadline);
  }
  s.why = "unknown transport";
  return s;
}

}  // namespace vorn::server
