// The plain TCP transport, and the bounded send the own channel shares with it.
#include "net/transport.h"

#include <sys/socket.h>

#include <memory>

#include "platform/net.h"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;

bool set_send_wait(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

// A blocking send copies what has room, waits for more, and when its SO_SNDTIMEO runs out
// returns what it copied as a partial count. Room turns up now and then even for a client that
// reads nothing (the kernel grows the socket's send buffer as the connection runs, and a sleeping
// send is woken only once about a third of that buffer is free, so the room waits for the next
// send), and a loop that counted every partial count as progress and started the next send with
// the whole time-out again waited a multiple of it. The next send gets only what is left of the
// deadline instead.
bool send_by(int fd, const void* buf, size_t n, Clock::time_point deadline, int send_timeout_ms) {
  auto* p = static_cast<const char*>(buf);
  bool shortened = false;
  while (n > 0) {
    const long r = platform::sock_send(fd, p, n);
    if (r < 1) return false;
    p += r;
    n -= static_cast<size_t>(r);
    if (n == 0) break;
    const int left = ms_until(deadline);
    if (left == 0 || !set_send_wait(fd, left)) return false;
    shortened = true;
  }
  return !shortened || set_send_wait(fd, send_timeout_ms);
}

Transport plain_transport(int fd, int send_timeout_ms) {
  Transport t;
  t.fd = fd;
  auto closed = std::make_shared<bool>(false);
  t.read = [fd](void* buf, size_t n) -> ssize_t { return platform::sock_recv(fd, buf, n); };
  t.write = [fd, send_timeout_ms](const void* buf, size_t n) {
    return send_by(fd, buf, n, Clock::now() + std::chrono::milliseconds(send_timeout_ms), send_timeout_ms);
  };
  t.pending = [] { return false; };
  t.close = [fd, closed] {
    if (*closed) return;
    *closed = true;
    platform::sock_shutdown(fd);
    platform::sock_close(fd);
  };
  return t;
}

}  // namespace vorn::server
