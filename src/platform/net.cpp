// POSIX sockets behind net.h: IPv4 stream sockets, the console's socket options, the system's
// entries of the swappable call table that tests use to inject faults, and the non-blocking mode
// and wait that the bounded connect (net_connect.cpp) is made of. Addresses and the name look-up
// are the same on both systems (net_address.cpp).
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/internal.h"

namespace vorn::platform {
namespace {

int system_connect(Socket s, uint32_t address_net, uint16_t port) {
  sockaddr_in sa;
  ipv4_endpoint(&sa, address_net, port);
  int r;
  do { r = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa); } while (r < 0 && errno == EINTR);
  return r;
}

// Makes a single send and hands back its raw result. The count may be less than n, and both the
// EINTR retry and the loop over partial sends belong to sock_send and sock_send_all, so a replaced
// table entry gets the same treatment.
long system_send(Socket s, const void* bytes, size_t n) {
  // MSG_NOSIGNAL as well as the ignored SIGPIPE: a library user may have installed its own handler.
  return static_cast<long>(::send(s, bytes, n, MSG_NOSIGNAL));
}

long system_recv(Socket s, void* bytes, size_t n) { return static_cast<long>(::recv(s, bytes, n, 0)); }

// The initialiser is positional, so the order must follow the members of NetCalls.
constexpr NetCalls SYSTEM_CALLS = {system_connect, system_send, system_recv, system_lookup};

bool set_int_option(Socket s, int level, int name) {
  int one = 1;
  return ::setsockopt(s, level, name, &one, sizeof one) == 0;
}

}  // namespace

const NetCalls& system_net_calls() { return SYSTEM_CALLS; }

// The once_flag matters beyond speed: a SIGPIPE handler installed after the first call is not
// overwritten by later ones.
bool net_startup() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  return true;
}

Socket tcp_socket() {
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return INVALID_SOCKET;
  // All three options must take effect, or the descriptor is closed and the caller gets no
  // half-configured socket.
  if (!set_int_option(s, SOL_SOCKET, SO_REUSEADDR) || !set_int_option(s, IPPROTO_TCP, TCP_NODELAY) ||
      !set_int_option(s, SOL_SOCKET, SO_KEEPALIVE)) {
    ::close(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool set_blocking(Socket s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

int wait_connect(Socket s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;  // a Ctrl+C does not cut a login short
  if (r == 0) return 0;                       // the caller's deadline decides
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 1;
}

bool set_io_timeout(Socket s, int timeout_ms) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Zero gives
  // an all-zero timeval, which the system takes as no bound.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void sock_close(Socket s) {
  if (s != INVALID_SOCKET) ::close(s);
}

// The descriptor number stays reserved until sock_close, so it cannot be reused while another
// thread still holds it.
void sock_shutdown(Socket s) {
  if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
}

Socket tcp_listen(uint32_t address_net, uint16_t port, int backlog) {
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return INVALID_SOCKET;
  set_int_option(s, SOL_SOCKET, SO_REUSEADDR);
  sockaddr_in sa;
  ipv4_endpoint(&sa, address_net, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0) {
    ::close(s);
    return INVALID_SOCKET;
  }
  return s;
}

Socket tcp_accept(Socket listener, int timeout_ms) {
  if (listener == INVALID_SOCKET) return INVALID_SOCKET;
  // A negative timeout_ms skips the poll, leaving accept4 to block until a connection arrives.
  if (timeout_ms >= 0) {
    pollfd p{listener, POLLIN, 0};
    int r;
    do { r = ::poll(&p, 1, timeout_ms); } while (r < 0 && errno == EINTR);
    if (r <= 0) return INVALID_SOCKET;
  }
  Socket s;
  // Close-on-exec is requested again because an accepted socket does not inherit it from the
  // listener.
  do { s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); } while (s < 0 && errno == EINTR);
  if (s < 0) return INVALID_SOCKET;
  set_int_option(s, IPPROTO_TCP, TCP_NODELAY);
  return s;
}

// After tcp_listen with port 0, this tells which port the system picked. A socket of another
// family, such as one from socket_pair, yields 0.
uint16_t local_port(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
  return ntohs(sa.sin_port);
}

// The array is written only on success; the caller then owns both descriptors.
bool socket_pair(Socket pair[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
}

// The text belongs to the C library and a later strerror may overwrite it, so copy it if it must
// last.
const char* net_error_text(int err) { return std::strerror(err); }

}  // namespace vorn::platform
