// A connected pair of TCP sockets on 127.0.0.1 (a port the system picks), for tests that run
// both ends of a protocol in one process. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace vorn::testsupport {

// {client, server}; the client end has TCP_NODELAY, as the console's sockets do. Throws when the
// loopback connection cannot be made. The caller closes both descriptors.
inline std::pair<int, int> tcp_pair() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(l);
    if (c >= 0) ::close(c);
    throw std::runtime_error("cannot connect to 127.0.0.1");
  }
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  if (s < 0) {
    ::close(c);
    throw std::runtime_error("cannot accept on 127.0.0.1");
  }
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

}  // namespace vorn::testsupport
