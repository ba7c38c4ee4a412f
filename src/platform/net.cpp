// POSIX sockets behind net.h: IPv4 stream sockets, the console's socket options, name look-up,
// and the swappable call table that tests use to inject faults.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorn::platform {
namespace {

// Takes the address already in network order but the port in host order, so only the port passes
// through htons.
int system_connect(Socket s, uint32_t address_net, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address_net;
  sa.sin_port = htons(port);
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

// The hints limit the answer to IPv4 stream entries, and the first usable one wins. On false,
// *address_net is left as it was.
bool system_lookup(const char* host, uint32_t* address_net) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *address_net = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  return ok;
}

// The initialiser is positional, so the order must follow the members of NetCalls.
constexpr NetCalls SYSTEM_CALLS = {system_connect, system_send, system_recv, system_lookup};

bool set_int_option(Socket s, int level, int name) {
  int one = 1;
  return ::setsockopt(s, level, name, &one, sizeof one) == 0;
}

}  // namespace

// A mutable copy made at first use, which leaves SYSTEM_CALLS intact for restoring. No lock guards
// it: swap entries only while no other thread is making socket calls.
NetCalls& net_calls() {
  static NetCalls calls = SYSTEM_CALLS;
  return calls;
}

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

bool parse_ipv4(const char* text, uint32_t* address_net) {
  if (text == nullptr) return false;
  in_addr a{};
  // inet_pton accepts exactly the four-part dotted decimal form, nothing shorter or in octal.
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  *address_net = a.s_addr;
  return true;
}

// Dotted text never reaches the table, so a replaced lookup sees only what parse_ipv4 rejects;
// "127.1", having two parts, is passed on to it.
bool resolve_host(const char* host, uint32_t* address_net) {
  if (host == nullptr || *host == '\0') return false;
  if (parse_ipv4(host, address_net)) return true;
  return net_calls().lookup(host, address_net);
}

namespace {

bool set_blocking(Socket s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

// Waits for the non-blocking connect in progress on s to end, at most timeout_ms.
bool finish_connect(Socket s, int timeout_ms) {
  // A fixed deadline on the steady clock keeps interruptions and clock changes from stretching the
  // wait. With 5000 ms and a signal after 2000, the next poll gets about 3000. A timeout_ms of 0
  // ends in ETIMEDOUT before any poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{s, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;  // a Ctrl+C does not cut a login short
    if (r < 0) return false;
    if (r == 0) continue;  // the deadline decides
    // The socket turns ready when the connect fails as well as when it succeeds, so readiness
    // proves nothing. SO_ERROR holds the outcome, and it is copied to errno because getsockopt
    // itself succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    if (err != 0) {
      errno = err;
      return false;
    }
    return true;
  }
}

}  // namespace

bool tcp_connect(Socket s, uint32_t address_net, uint16_t port, int timeout_ms) {
  if (s == INVALID_SOCKET) {
    errno = EBADF;
    return false;
  }
  if (timeout_ms < 0) return net_calls().connect(s, address_net, port) == 0;
  if (!set_blocking(s, false)) return false;
  bool ok = net_calls().connect(s, address_net, port) == 0;
  // A connect that completes at once skips the wait, and one that fails at once keeps its own
  // errno. Only EINPROGRESS means there is something to wait for.
  if (!ok && errno == EINPROGRESS) ok = finish_connect(s, timeout_ms);
  // Restoring blocking mode makes system calls that may change errno, so the connect's reason is
  // saved first and put back after. If the mode cannot be restored, even an established connection
  // is reported as a failure.
  const int err = errno;
  if (!set_blocking(s, true)) return false;
  errno = err;
  return ok;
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
  // The result is ignored here, unlike in tcp_socket: without the option a restart may find the
  // port still held by old connections, and bind then reports that itself.
  set_int_option(s, SOL_SOCKET, SO_REUSEADDR);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address_net;
  sa.sin_port = htons(port);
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

uint32_t loopback_address() { return htonl(INADDR_LOOPBACK); }

// The text belongs to the C library and a later strerror may overwrite it, so copy it if it must
// last.
const char* net_error_text(int err) { return std::strerror(err); }

}  // namespace vorn::platform
