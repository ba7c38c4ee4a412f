// Reaching a server: the call table in use, the host resolved through it, and the bounded connect.
// The same on every system: the twins (net.cpp, net_win.cpp) give the system's calls, its
// non-blocking mode and its wait for a connect under way (internal.h).
#include <cerrno>
#include <chrono>

#include "platform/internal.h"
#include "platform/net.h"

namespace vorn::platform {

NetCalls& net_calls() {
  static NetCalls calls = system_net_calls();
  return calls;
}

bool resolve_host(const char* host, uint32_t* address_net) {
  if (host == nullptr || *host == '\0') return false;
  if (parse_ipv4(host, address_net)) return true;
  return net_calls().lookup(host, address_net);
}

namespace {

// Waits for the non-blocking connect in progress on s to end, at most timeout_ms.
bool finish_connect(Socket s, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    const int ended = wait_connect(s, static_cast<int>(left.count()));
    if (ended != 0) return ended > 0;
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
  if (!ok && errno == EINPROGRESS) ok = finish_connect(s, timeout_ms);
  const int err = errno;
  if (!set_blocking(s, true)) return false;
  errno = err;
  return ok;
}

}  // namespace vorn::platform
