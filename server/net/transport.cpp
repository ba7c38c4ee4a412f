// The choice of a connection's transport by its first five bytes (see transport.h). Each kind of
// transport has a file of its own; they plug in here.
#include "net/transport.h"

#include <cstring>

#include "net/server.h"

namespace vorn::server {

Preamble classify_preamble(const char first5[5]) {
  if (std::memcmp(first5, "~ssl~", 5) == 0) return Preamble::OWN_CHANNEL;
  if (std::memcmp(first5, "~tls~", 5) == 0) return Preamble::TLS;
  if (std::memcmp(first5, "gmssl", 5) == 0) return Preamble::NTLS;
  return Preamble::PLAIN;
}

TransportStart start_transport(const Server& sv, int fd, Preamble p, const char first5[5],
                               std::chrono::steady_clock::time_point deadline) {
  TransportStart s;
  switch (p) {
    case Preamble::PLAIN:
      s.ok = true;
      s.transport = plain_transport(fd, sv.cfg.send_timeout * 1000);
      s.login_prefix.assign(first5, 5);
      return s;
    case Preamble::OWN_CHANNEL:
      return own_channel_transport(fd, sv.own_channel_key.get(), deadline, sv.cfg.send_timeout * 1000);
    case Preamble::TLS:
    case Preamble::NTLS: return secure_transport(sv, fd, p, deadline);
  }
  s.why = "unknown transport";
  return s;
}

}  // namespace vorn::server
