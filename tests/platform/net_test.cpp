// Sockets: address parsing and look-up, the socket options, loopback connect/accept, the bounded
// connect's three ends, partial and failed sends through the fault seam, and a broken peer as a
// failed send rather than SIGPIPE.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

using namespace vorn::platform;

TEST(Net, ParseIpv4) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;  // the address printed again
  };
  // Only four full decimal parts count: the short form "127.1", which inet_aton would take, is
  // refused, and so are a part over 255 and a trailing blank.
  const Case cases[] = {{"127.0.0.1", true, "127.0.0.1"},
                        {"10.1.2.3", true, "10.1.2.3"},
                        {"255.255.255.255", true, "255.255.255.255"},
                        {"0.0.0.0", true, "0.0.0.0"},
                        {"localhost", false, nullptr},
                        {"127.1", false, nullptr},
                        {"1.2.3.256", false, nullptr},
                        {"1.2.3.4 ", false, nullptr},
                        {"", false, nullptr},
                        {"::1", false, nullptr}};
  for (const Case& k : cases) {
    uint32_t a = 0;
    EXPECT_EQ(parse_ipv4(k.text, &a), k.ok) << k.text;
    if (k.ok) {
      char buf[INET_ADDRSTRLEN];
      in_addr ia{a};
      EXPECT_STREQ(inet_ntop(AF_INET, &ia, buf, sizeof buf), k.back);
    }
  }
  uint32_t a;
  EXPECT_FALSE(parse_ipv4(nullptr, &a));
}

TEST(Net, ResolveUsesTheLookupOnlyForNames) {
  // Static because the lambda below captures nothing and can still reach it; that also makes it
  // outlive the test, hence the reset before the first look-up.
  static std::atomic<int> lookups{0};
  NetCalls calls = system_net_calls();
  calls.lookup = [](const char* host, uint32_t* a) {
    lookups++;
    // Goes to the system table directly: through net_calls() it would find this same lambda while
    // the override stands, and call itself without end.
    return system_net_calls().lookup(host, a);
  };
  NetCallsOverride o(calls);
  uint32_t a = 0;
  lookups = 0;
  ASSERT_TRUE(resolve_host("127.0.0.1", &a));
  EXPECT_EQ(lookups.load(), 0);
  ASSERT_TRUE(resolve_host("localhost", &a));
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(a, loopback_address());
  EXPECT_FALSE(resolve_host("", &a));
  EXPECT_FALSE(resolve_host(nullptr, &a));
}

// The inner block matters: the override ends with its scope, and the check after the block sees
// the system's send again.
TEST(Net, OverrideRestoresTheTable) {
  {
    NetCalls calls = system_net_calls();
    calls.send = [](Socket, const void*, size_t) -> long { return -1; };
    NetCallsOverride o(calls);
    EXPECT_NE(net_calls().send, system_net_calls().send);
  }
  EXPECT_EQ(net_calls().send, system_net_calls().send);
}

TEST(Net, ClientSocketOptions) {
  Socket s = tcp_socket();
  ASSERT_NE(s, INVALID_SOCKET);
  struct Opt {
    int level, name;
    const char* what;
  };
  const Opt opts[] = {{SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"},
                      {IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY"},
                      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE"}};
  for (const Opt& o : opts) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(s, o.level, o.name, &v, &len), 0);
    // Tested against zero, not one, since a system may report an enabled option as any non-zero
    // value.
    EXPECT_NE(v, 0) << o.what;
  }
  sock_close(s);
}

TEST(Net, LoopbackRoundTrip) {
  ASSERT_TRUE(net_startup());
  // Port 0 lets the kernel pick a free one, which local_port then reads back, so parallel runs do
  // not collide.
  Socket l = tcp_listen(loopback_address(), 0, 4);
  ASSERT_NE(l, INVALID_SOCKET);
  uint16_t port = local_port(l);
  ASSERT_NE(port, 0);
  Socket c = tcp_socket();
  // Connecting before anyone accepts works on a single thread: the kernel completes the handshake
  // and keeps the connection in the listener's queue.
  ASSERT_TRUE(tcp_connect(c, loopback_address(), port));
  Socket a = tcp_accept(l, 5000);
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_TRUE(sock_send_all(c, "ping", 4));
  char buf[8];
  ASSERT_EQ(sock_recv(a, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  sock_close(a);
  EXPECT_EQ(sock_recv(c, buf, sizeof buf), 0) << "an orderly close reads as 0";
  sock_close(c);
  EXPECT_EQ(tcp_accept(l, 10), INVALID_SOCKET) << "the accept wait is bounded";
  sock_close(l);
  EXPECT_EQ(sock_recv(INVALID_SOCKET, buf, 1), -1);
  EXPECT_EQ(sock_send(INVALID_SOCKET, buf, 1), -1);
}

// Binding a port and closing the listener yields a number that was free a moment ago, so the
// connect meets a port with no listener.
TEST(Net, ConnectRefused) {
  Socket l = tcp_listen(loopback_address(), 0, 1);
  uint16_t port = local_port(l);
  sock_close(l);
  Socket c = tcp_socket();
  EXPECT_FALSE(tcp_connect(c, loopback_address(), port));
  sock_close(c);
}

// A listener whose accept queue is full: Linux drops the SYN of any further connect, which then
// waits like one to a host that does not answer. Returns the port, or 0 when the queue would not
// fill; `queued` holds the connections that filled it.
uint16_t full_listener(Socket l, std::vector<Socket>& queued) {
  const uint16_t port = local_port(l);
  // Nothing accepts here, so each success takes a place in the queue, and the first connect to
  // fail within its 200 ms is the sign that it is full. That socket is closed at once; those in
  // `queued` are the caller's to close.
  for (int i = 0; i < 16; ++i) {
    Socket c = tcp_socket();
    if (!tcp_connect(c, loopback_address(), port, 200)) {
      sock_close(c);
      return port;
    }
    queued.push_back(c);
  }
  return 0;
}

TEST(Net, BoundedConnectSucceedsIsRefusedOrTimesOut) {
  constexpr int BOUND_MS = 300;
  Socket open = tcp_listen(loopback_address(), 0, 4);
  Socket closed = tcp_listen(loopback_address(), 0, 1);
  const uint16_t closed_port = local_port(closed);
  sock_close(closed);
  // A backlog of 0 keeps the queue as short as possible, so few connections fill it.
  Socket full = tcp_listen(loopback_address(), 0, 0);
  std::vector<Socket> queued;
  const uint16_t full_port = full_listener(full, queued);
  ASSERT_NE(full_port, 0) << "the accept queue never filled";

  struct Case {
    const char* what;
    uint16_t port;
    bool ok;
    int err;  // errno after a failure
  };
  const Case cases[] = {{"a listener", local_port(open), true, 0},
                        {"a closed port", closed_port, false, ECONNREFUSED},
                        {"a listener that takes no more", full_port, false, ETIMEDOUT}};
  for (const Case& k : cases) {
    Socket c = tcp_socket();
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = tcp_connect(c, loopback_address(), k.port, BOUND_MS);
    // Saved before anything else runs, since later calls may overwrite errno.
    const int err = errno;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(ok, k.ok) << k.what;
    if (!k.ok) { EXPECT_EQ(err, k.err) << k.what; }
    if (k.err == ETIMEDOUT) {
      // The 50 ms of slack allows for timer rounding: with a bound of 300 the wait must last from
      // 250 up to, but not including, 3000 ms.
      EXPECT_GE(ms, BOUND_MS - 50) << k.what << ": the whole bound is waited out";
      EXPECT_LT(ms, 10 * BOUND_MS) << k.what << ": and no longer";
    }
    // Checked after all three outcomes: a socket left non-blocking would make later reads fail
    // with EAGAIN instead of waiting.
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0) << k.what << ": the socket is blocking again";
    sock_close(c);
  }
  for (Socket q : queued) sock_close(q);
  sock_close(full);
  sock_close(open);
}

TEST(Net, SendAllLoopsOverShortSends) {
  NetCalls calls = system_net_calls();
  // Caps each send at two bytes, so the seven go out as 2, 2, 2 and 1; a sender that trusted one
  // call would deliver only "ab".
  calls.send = [](Socket s, const void* b, size_t n) { return system_net_calls().send(s, b, n > 2 ? 2 : n); };
  NetCallsOverride o(calls);
  Socket pair[2];
  ASSERT_TRUE(socket_pair(pair));
  ASSERT_TRUE(sock_send_all(pair[0], "abcdefg", 7));
  std::string got;
  char buf[16];
  while (got.size() < 7) {
    long r = sock_recv(pair[1], buf, sizeof buf);
    // Ends the test on a close or an error, which would otherwise keep the loop running without
    // progress.
    ASSERT_GT(r, 0);
    got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(got, "abcdefg");
  sock_close(pair[0]);
  sock_close(pair[1]);
}

TEST(Net, InterruptedCallsAreRetried) {
  static int calls_left;
  NetCalls calls = system_net_calls();
  calls.recv = [](Socket s, void* b, size_t n) -> long {
    // The counter drops on every call: from 3, the first three calls fail with EINTR and the
    // fourth reaches the real recv.
    if (calls_left-- > 0) {
      errno = EINTR;
      return -1;
    }
    return system_net_calls().recv(s, b, n);
  };
  NetCallsOverride o(calls);
  Socket pair[2];
  ASSERT_TRUE(socket_pair(pair));
  ASSERT_TRUE(sock_send_all(pair[0], "x", 1));
  calls_left = 3;
  char b;
  EXPECT_EQ(sock_recv(pair[1], &b, 1), 1);
  sock_close(pair[0]);
  sock_close(pair[1]);
}

// Writing to a closed peer raises SIGPIPE by default, which would kill the whole test process, so
// merely reaching the check is half of the proof.
TEST(Net, BrokenPeerIsAFailedSendNotASignal) {
  ASSERT_TRUE(net_startup());
  Socket pair[2];
  ASSERT_TRUE(socket_pair(pair));
  sock_close(pair[1]);
  EXPECT_FALSE(sock_send_all(pair[0], "data", 4));
  sock_close(pair[0]);
}
