// The plain transport: bytes go to and come from the TCP socket unchanged (the own channel's
// cipher is applied above this, by the wire layer).
#include "client/internal.h"

namespace vorn::client {
namespace {

long plain_write(Connection* c, const void* bytes, size_t n) {
  return platform::sock_send(socket_of(c), bytes, n);
}

long plain_read(Connection* c, void* bytes, size_t n) { return platform::sock_recv(socket_of(c), bytes, n); }

void plain_close(Connection*) {}  // nothing of its own to release: the socket is closed by the caller

}  // namespace

const TransportOps PLAIN_TRANSPORT = {plain_write, plain_read, plain_close};

}  // namespace vorn::client
