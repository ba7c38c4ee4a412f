// Sending and receiving on a socket: the same on every system, since the calls go through the
// fault table (net.h), which holds each system's own send and recv.
#include <cerrno>

#include "platform/net.h"

namespace vorn::platform {

long sock_send(Socket s, const void* bytes, size_t n) {
  if (s == INVALID_SOCKET) return -1;
  long r;
  do { r = net_calls().send(s, bytes, n); } while (r < 0 && errno == EINTR);
  return r;
}

bool sock_send_all(Socket s, const void* bytes, size_t n) {
  auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    long r = sock_send(s, p, n);
    if (r < 1) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

long sock_recv(Socket s, void* bytes, size_t n) {
  if (s == INVALID_SOCKET) return -1;
  long r;
  do { r = net_calls().recv(s, bytes, n); } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace vorn::platform
