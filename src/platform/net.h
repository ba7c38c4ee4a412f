// Sockets: the stand-in for the Windows Sockets calls the client library and vornd make.
//
// IPv4 stream sockets only, blocking, with the options the console always sets (SO_REUSEADDR,
// TCP_NODELAY, SO_KEEPALIVE). SIGPIPE is ignored process-wide by net_startup(), so a peer that
// went away shows as a failed send rather than killing the process.
//
// Fault seam: connect, send, receive and the host look-up go through the table net_calls(), so
// a test can swap one entry to short-write, drop after N bytes or refuse a connect, and restore
// it afterwards (NetCallsOverride does both). Nothing else in the tree calls the system's socket
// functions for client traffic.
//
// On Windows (net_win.cpp) the same calls are Winsock 2.2, started by net_startup(); there is no
// SIGPIPE to ignore, and socket_pair() is a loopback connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace vorn::platform {

// The swappable system calls. Every entry follows the POSIX return conventions: connect 0 or -1;
// send and recv the byte count, 0 for an orderly close (recv), -1 with errno on failure;
// lookup true with the first IPv4 address of the name in network byte order.
struct NetCalls {
  int (*connect)(Socket s, uint32_t address_net, uint16_t port);
  long (*send)(Socket s, const void* bytes, size_t n);
  long (*recv)(Socket s, void* bytes, size_t n);
  bool (*lookup)(const char* host, uint32_t* address_net);
};

// The table in use. Tests may change entries; system_net_calls() gives the real ones back.
NetCalls& net_calls();
const NetCalls& system_net_calls();

// Swaps the table for the life of the object (tests).
struct NetCallsOverride {
  explicit NetCallsOverride(const NetCalls& calls) : saved(net_calls()) { net_calls() = calls; }
  ~NetCallsOverride() { net_calls() = saved; }
  NetCallsOverride(const NetCallsOverride&) = delete;
  NetCallsOverride& operator=(const NetCallsOverride&) = delete;
  NetCalls saved;
};

// Prepares the socket layer (ignores SIGPIPE). Returns true; safe to call any number of times
// from any thread.
bool net_startup();

// A new blocking IPv4 TCP socket with SO_REUSEADDR, TCP_NODELAY and SO_KEEPALIVE set to 1.
// INVALID_SOCKET on failure.
Socket tcp_socket();

// Parses a dotted IPv4 address ("127.0.0.1", exactly four decimal parts). True with the address
// in network byte order; false for anything else, without a name look-up.
bool parse_ipv4(const char* text, uint32_t* address_net);

// Resolves host: as a dotted address first; otherwise through net_calls().lookup (getaddrinfo,
// IPv4, first address). False when neither yields an address.
bool resolve_host(const char* host, uint32_t* address_net);

// Connects s to address:port (through net_calls().connect). True on success; on failure errno
// says why. With timeout_ms >= 0 the connect waits at most that long (errno ETIMEDOUT after it);
// the socket is blocking again afterwards.
bool tcp_connect(Socket s, uint32_t address_net, uint16_t port, int timeout_ms = -1);

// The text for the errno a failed socket call left, as POSIX systems word it. The Windows C
// runtime knows no text for the network errors ("Unknown error"), and the login's reason line
// must read the same on both systems.
const char* net_error_text(int err);

// Bounds each later send and receive on s to timeout_ms (a receive that waits longer fails with
// errno EAGAIN); 0 lifts the bound. True on success.
bool set_io_timeout(Socket s, int timeout_ms);

// One send of at most n bytes through the seam, retried on EINTR. The count sent, or -1.
long sock_send(Socket s, const void* bytes, size_t n);

// Sends all n bytes, looping over partial sends. True when every byte went out.
bool sock_send_all(Socket s, const void* bytes, size_t n);

// One receive of at most n bytes through the seam, retried on EINTR. The count received,
// 0 when the peer closed, -1 on failure.
long sock_recv(Socket s, void* bytes, size_t n);

// Closes s; INVALID_SOCKET is ignored.
void sock_close(Socket s);

// Shuts down both directions without closing the descriptor (wakes a thread blocked in recv).
void sock_shutdown(Socket s);

// --- listening side (vornd and the scripted peers of the tests) ---

// A socket bound to address:port (port 0 lets the system pick) and listening. SO_REUSEADDR set.
// INVALID_SOCKET on failure.
Socket tcp_listen(uint32_t address_net, uint16_t port, int backlog);

// Waits for one connection on a listening socket; INVALID_SOCKET on failure. With
// timeout_ms >= 0 waits at most that long (INVALID_SOCKET on time-out).
Socket tcp_accept(Socket listener, int timeout_ms = -1);

// The local port a socket is bound to (host order), 0 on failure.
uint16_t local_port(Socket s);

// A connected pair of stream sockets (AF_UNIX), for tests and the fuzzer. True on success.
bool socket_pair(Socket pair[2]);

// The IPv4 loopback address 127.0.0.1 in network byte order.
uint32_t loopback_address();

}  // namespace vorn::platform
