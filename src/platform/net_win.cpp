// Windows Sockets 2.2 behind net.h: IPv4 stream sockets, the console's socket options, the
// system's entries of the same swappable call table as on POSIX, and the non-blocking mode and
// wait that the bounded connect (net_connect.cpp) is made of. Addresses and the name look-up are
// the same on both systems (net_address.cpp).
//
// A SOCKET is a kernel handle; 64-bit Windows keeps handles within 32 significant bits so that
// they can be shared with 32-bit processes, so net.h's int holds one without loss. Winsock
// reports failures through WSAGetLastError, not errno: the entries of the call table set errno to
// the POSIX number the shared code tests (EINTR for an interrupted call, EINPROGRESS for a
// connect under way, EAGAIN for a send or receive that waited out its bound, the connect errors by
// their names, EIO otherwise), so that the retry loops shared with POSIX never see a stale EINTR.
// There is no SIGPIPE on Windows: a send to a closed peer simply fails.
#include <winsock2.h>
#include <ws2tcpip.h>
// <winsock2.h> spells INVALID_SOCKET as a macro; net.h has its own constant of that name.
constexpr SOCKET WINSOCK_INVALID = INVALID_SOCKET;
#undef INVALID_SOCKET

#include <cerrno>
#include <cstring>
#include <climits>
#include <mutex>

#include "platform/internal.h"
#include "platform/net.h"

namespace vorn::platform {
namespace {

SOCKET win(Socket s) { return static_cast<SOCKET>(static_cast<unsigned int>(s)); }

Socket ours(SOCKET s) { return s == WINSOCK_INVALID ? INVALID_SOCKET : static_cast<Socket>(s); }

// The POSIX number for a Winsock error, for the ones the shared code or the login's reasons tell
// apart.
int errno_of(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    default: return EIO;
  }
}

// Sets errno from the last Winsock error and returns -1.
int failed_call() {
  errno = errno_of(WSAGetLastError());
  return -1;
}

// A send or receive that waited out SO_SNDTIMEO/SO_RCVTIMEO: Winsock says WSAETIMEDOUT, POSIX
// says EAGAIN, which is what the callers test (net.h).
int failed_io() {
  const int wsa = WSAGetLastError();
  errno = wsa == WSAETIMEDOUT ? EAGAIN : errno_of(wsa);
  return -1;
}

// failed_call for the calls that answer true or false.
bool winsock_failed() {
  failed_call();
  return false;
}

int to_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

int system_connect(Socket s, uint32_t address_net, uint16_t port) {
  sockaddr_in sa;
  ipv4_endpoint(&sa, address_net, port);
  if (::connect(win(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // A non-blocking connect under way is WSAEWOULDBLOCK here and EINPROGRESS on POSIX.
  if (WSAGetLastError() == WSAEWOULDBLOCK) {
    errno = EINPROGRESS;
    return -1;
  }
  return failed_call();
}

long system_send(Socket s, const void* bytes, size_t n) {
  int r = ::send(win(s), static_cast<const char*>(bytes), to_int(n), 0);
  return r == SOCKET_ERROR ? failed_io() : r;
}

long system_recv(Socket s, void* bytes, size_t n) {
  int r = ::recv(win(s), static_cast<char*>(bytes), to_int(n), 0);
  return r == SOCKET_ERROR ? failed_io() : r;
}

constexpr NetCalls SYSTEM_CALLS = {system_connect, system_send, system_recv, system_lookup};

bool set_int_option(SOCKET s, int level, int name) {
  int one = 1;
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

// A new socket that the editor's process does not inherit (the SOCK_CLOEXEC of POSIX).
SOCKET new_socket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != WINSOCK_INVALID) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

const NetCalls& system_net_calls() { return SYSTEM_CALLS; }

bool net_startup() {
  static bool started = false;
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

Socket tcp_socket() {
  SOCKET s = new_socket();
  if (s == WINSOCK_INVALID) return INVALID_SOCKET;
  if (!set_int_option(s, SOL_SOCKET, SO_REUSEADDR) || !set_int_option(s, IPPROTO_TCP, TCP_NODELAY) ||
      !set_int_option(s, SOL_SOCKET, SO_KEEPALIVE)) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return ours(s);
}

bool set_blocking(Socket s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(win(s), FIONBIO, &non_blocking) == 0 || winsock_failed();
}

// select rather than WSAPoll: before Windows 10 2004 WSAPoll does not report a refused connect,
// which would turn every refusal into a wait for the whole bound. A failed connect shows in the
// except set.
int wait_connect(Socket s, int timeout_ms) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(win(s), &writable);
  FD_SET(win(s), &failed);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = ::select(0, nullptr, &writable, &failed, &tv);
  if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : failed_call();
  if (r == 0) return 0;  // the caller's deadline decides
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(win(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return failed_call();
  if (err != 0) {
    errno = errno_of(err);
    return -1;
  }
  if (FD_ISSET(win(s), &failed)) {  // failed without saying why
    errno = EIO;
    return -1;
  }
  return 1;
}

bool set_io_timeout(Socket s, int timeout_ms) {
  // Winsock takes the bound as a DWORD of milliseconds (POSIX: a timeval); 0 is no bound on both.
  const DWORD ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
  const char* p = reinterpret_cast<const char*>(&ms);
  return ::setsockopt(win(s), SOL_SOCKET, SO_RCVTIMEO, p, sizeof ms) == 0 &&
         ::setsockopt(win(s), SOL_SOCKET, SO_SNDTIMEO, p, sizeof ms) == 0;
}

void sock_close(Socket s) {
  if (s != INVALID_SOCKET) ::closesocket(win(s));
}

void sock_shutdown(Socket s) {
  if (s != INVALID_SOCKET) ::shutdown(win(s), SD_BOTH);
}

Socket tcp_listen(uint32_t address_net, uint16_t port, int backlog) {
  SOCKET s = new_socket();
  if (s == WINSOCK_INVALID) return INVALID_SOCKET;
  // SO_REUSEADDR on Windows lets another socket take over a bound port; the exclusive option is
  // the Windows form of "this port is ours".
  set_int_option(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
  sockaddr_in sa;
  ipv4_endpoint(&sa, address_net, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return ours(s);
}

Socket tcp_accept(Socket listener, int timeout_ms) {
  if (listener == INVALID_SOCKET) return INVALID_SOCKET;
  if (timeout_ms >= 0) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(win(listener), &ready);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, &ready, nullptr, nullptr, &tv) <= 0) return INVALID_SOCKET;
  }
  SOCKET s = ::accept(win(listener), nullptr, nullptr);
  if (s == WINSOCK_INVALID) return INVALID_SOCKET;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_int_option(s, IPPROTO_TCP, TCP_NODELAY);
  return ours(s);
}

uint16_t local_port(Socket s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(win(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return 0;
  return ntohs(sa.sin_port);
}

// Windows has no socketpair: a loopback connection to a listener that lives only for the call.
bool socket_pair(Socket pair[2]) {
  if (!net_startup()) return false;
  Socket listener = tcp_listen(loopback_address(), 0, 1);
  if (listener == INVALID_SOCKET) return false;
  Socket a = tcp_socket();
  // The system's connect itself: the pair is no client traffic for the fault table to see.
  bool ok = a != INVALID_SOCKET && system_connect(a, loopback_address(), local_port(listener)) == 0;
  Socket b = ok ? tcp_accept(listener, 5000) : INVALID_SOCKET;
  sock_close(listener);
  if (b == INVALID_SOCKET) {
    sock_close(a);
    return false;
  }
  pair[0] = a;
  pair[1] = b;
  return true;
}

const char* net_error_text(int err) {
  switch (err) {  // the numbers errno_of gives, in the words of the POSIX systems
    case ETIMEDOUT: return "Connection timed out";
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ENETUNREACH: return "Network is unreachable";
    case EHOSTUNREACH: return "No route to host";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EIO: return "Input/output error";
    default: return std::strerror(err);
  }
}

}  // namespace vorn::platform
