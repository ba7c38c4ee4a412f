// Wire framing primitives (see wire.h): the send buffer (small items appended, a full buffer sent
// before the item that did not fit, large items sent directly after it), the receive buffer that
// serves every read in the SESSION phase, the own channel's cipher hooks applied in stream order, and the
// one place where a lost transport is detected.
//
// Sections: recovery points and transport helpers | failure | send side | receive side |
// login-time raw access.
#include "client/wire.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/internal.h"
#include "result/protocol.h"
#include "result/result.h"

namespace vorn::client {

RecoveryPoint::RecoveryPoint(Connection* conn) : c(conn) {
  std::atomic_ref<int32_t>(c->recovery_point).fetch_add(1);
}

RecoveryPoint::~RecoveryPoint() { std::atomic_ref<int32_t>(c->recovery_point).fetch_sub(1); }

namespace {

// The own channel enciphers and deciphers on the socket path only; TLS has its own protection.
bool own_channel(const Connection* c) { return c->channel_encrypted && !c->use_tls; }

void encipher(Connection* c, unsigned char* p, size_t n) {
  if (n && own_channel(c) && c->encipher) c->encipher(c, p, n);
}

void decipher(Connection* c, unsigned char* p, size_t n) {
  if (n && own_channel(c) && c->decipher) c->decipher(c, p, n);
}

// Writes all n bytes through the transport, looping over partial writes. False on failure.
bool write_all(Connection* c, const void* bytes, size_t n) {
  auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    if (!connection_open(c)) return false;
    long w = c->transport->write(c, p, n);
    if (w < 1) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One transport read of at most n bytes into p; below 1 means closed or broken.
long read_once(Connection* c, void* p, size_t n) {
  if (!connection_open(c)) return -1;
  return c->transport->read(c, p, n);
}

// Reads exactly n bytes into p, asking the transport only for the bytes still missing.
void read_direct(Connection* c, unsigned char* p, size_t n) {
  while (n > 0) {
    long r = read_once(c, p, n);
    if (r < 1) fail_transport(c);
    p += r;
    n -= static_cast<size_t>(r);
  }
}

size_t buffered(const Connection* c) {
  assert(c->recv_start <= c->recv_end && c->recv_end <= RECV_BUFFER_SIZE);
  assert(c->recv_end == 0 || c->recv_buffer != nullptr);
  return c->recv_end - c->recv_start;
}

}  // namespace

// ---- failure -----------------------------------------------------------------------------------

// The socket is closed once even when the loader's reader and sender threads both see the failure.
// While two threads share the connection it is only shut down: the other thread may be inside a
// read or write of that descriptor or of its TLS session, and a closed descriptor's number can be
// handed out again at once.
void close_socket(Connection* c) {
  if (std::atomic_ref<int32_t>(c->split_io).load(std::memory_order_acquire)) {
    std::atomic_ref<int32_t>(c->split_broken).store(1, std::memory_order_release);
    platform::sock_shutdown(socket_of(c));
    return;
  }
  platform::Socket s = std::atomic_ref<platform::Socket>(c->socket).exchange(platform::INVALID_SOCKET);
  if (s != platform::INVALID_SOCKET) {
    if (c->transport && c->transport->close) c->transport->close(c);
    platform::sock_close(s);
  }
}

void fail_transport(Connection* c) {
  close_socket(c);
  // What was buffered belongs to a stream that is gone; only the receiving thread touches it.
  c->recv_start = c->recv_end = 0;
  throw TransportFailure();
}

namespace {

// A failed send: the same end, but the receive side is left to the thread that receives (the
// loader sends on one thread while another reads the replies).
[[noreturn]] void fail_send(Connection* c) {
  close_socket(c);
  throw TransportFailure();
}

}  // namespace

void begin_split_io(Connection* c) {
  c->split_broken = 0;
  std::atomic_ref<int32_t>(c->split_io).store(1, std::memory_order_release);
}

void drop_transport(Connection* c) { close_socket(c); }

void end_split_io(Connection* c) {
  std::atomic_ref<int32_t>(c->split_io).store(0, std::memory_order_release);
  if (std::atomic_ref<int32_t>(c->split_broken).exchange(0)) close_socket(c);
}

// ---- send side ----------------------------------------------------------------------------------

namespace {

// A large item, after the buffer's contents. In the own channel the caller's bytes stay as they
// are: a private copy is enciphered piece by piece, in the order the pieces go out, so a large
// LOB does not need a second buffer of its own size. False at the first failed write.
bool write_large(Connection* c, const unsigned char* src, size_t n) {
  if (!own_channel(c) || !c->encipher) return write_all(c, src, n);
  constexpr size_t PIECE = 65536;
  std::unique_ptr<unsigned char[]> copy(new unsigned char[std::min(n, PIECE)]);
  for (size_t off = 0; off < n; off += PIECE) {
    size_t k = std::min(PIECE, n - off);
    std::memcpy(copy.get(), src + off, k);
    encipher(c, copy.get(), k);
    if (!write_all(c, copy.get(), k)) return false;
  }
  return true;
}

}  // namespace

void put_bytes(Connection* c, const void* bytes, size_t n) {
  auto* src = static_cast<const unsigned char*>(bytes);
  assert(c->send_fill >= 0 && static_cast<size_t>(c->send_fill) < SEND_BUFFER_SIZE);
  size_t fill = static_cast<size_t>(c->send_fill);
  if (n > DIRECT_SEND_OVER) {
    // Once a write failed nothing more goes out: the item would reach the peer without what
    // should have come before it.
    c->send_fill = 0;
    if ((fill > 0 && !write_all(c, c->send_buffer, fill)) || !write_large(c, src, n)) fail_send(c);
    return;
  }
  static_assert(DIRECT_SEND_OVER < SEND_BUFFER_SIZE,
                "an item that is not sent directly fits an empty buffer");
  if (fill + n < SEND_BUFFER_SIZE) {
    std::memcpy(c->send_buffer + fill, src, n);
    encipher(c, c->send_buffer + fill, n);
    c->send_fill = static_cast<int32_t>(fill + n);
    return;
  }
  bool ok = write_all(c, c->send_buffer, fill);
  std::memcpy(c->send_buffer, src, n);
  encipher(c, c->send_buffer, n);
  c->send_fill = static_cast<int32_t>(n);
  if (!ok) fail_send(c);
}

void put_int32(Connection* c, int32_t value) {
  unsigned char b[4];
  result::store_be(b, value);
  put_bytes(c, b, sizeof b);
}

void put_int16(Connection* c, int16_t value) {
  unsigned char b[2];
  result::store_be(b, value);
  put_bytes(c, b, sizeof b);
}

void flush_send(Connection* c) {
  assert(c->send_fill >= 0 && static_cast<size_t>(c->send_fill) < SEND_BUFFER_SIZE);
  size_t fill = static_cast<size_t>(c->send_fill);
  c->send_fill = 0;
  if (fill == 0) return;
  // A request that went out only in part would leave the server waiting for its rest and us for
  // its answer: close the socket, so that the next read fails at once instead of hanging.
  if (!write_all(c, c->send_buffer, fill)) close_socket(c);
}

void put_statement_text(Connection* c, const char* text) {
  size_t n = std::strlen(text);
  put_bytes(c, &result::TAG_STATEMENT, 1);
  put_int32(c, static_cast<int32_t>(n));
  put_bytes(c, text, n + 1);
}

void send_statement(Connection* c, const char* text) {
  put_statement_text(c, text);
  put_int32(c, 0);
  flush_send(c);
}

// ---- receive side -------------------------------------------------------------------------------

size_t read_exact(Connection* c, void* buffer, size_t n) {
  auto* dst = static_cast<unsigned char*>(buffer);
  if (c->phase == WirePhase::LOGIN) {
    // Exactly the bytes asked for, deciphered together once they are all here.
    assert(c->recv_buffer == nullptr);
    read_direct(c, dst, n);
    decipher(c, dst, n);
    return n;
  }
  size_t want = n;
  for (;;) {
    size_t k = std::min(want, buffered(c));
    std::memcpy(dst, c->recv_buffer + c->recv_start, k);
    c->recv_start += k;
    dst += k;
    want -= k;
    if (want == 0) return n;
    c->recv_start = c->recv_end = 0;
    if (want >= RECV_BUFFER_SIZE / 2) {
      // A big value goes straight to its place; the buffer is empty, so the order is kept.
      read_direct(c, dst, want);
      decipher(c, dst, want);
      return n;
    }
    long r = read_once(c, c->recv_buffer, RECV_BUFFER_SIZE);
    if (r < 1) fail_transport(c);
    decipher(c, c->recv_buffer, static_cast<size_t>(r));
    c->recv_end = static_cast<size_t>(r);
  }
}

unsigned char read_byte(Connection* c) {
  if (c->recv_start < c->recv_end) return c->recv_buffer[c->recv_start++];
  unsigned char b;
  read_exact(c, &b, 1);
  return b;
}

int32_t read_int32(Connection* c) {
  unsigned char b[4];
  if (buffered(c) >= 4) {
    std::memcpy(b, c->recv_buffer + c->recv_start, 4);
    c->recv_start += 4;
  } else {
    read_exact(c, b, 4);
  }
  return result::load_be<int32_t>(b);
}

int64_t read_int64(Connection* c) {
  unsigned char b[8];
  read_exact(c, b, 8);
  return result::load_be<int64_t>(b);
}

int32_t read_length(Connection* c) {
  int32_t n = read_int32(c);
  if (n < 0 || n > c->max_wire_length) fail_transport(c);
  return n;
}

char* read_string(Connection* c, result::ResultSet* result, int32_t* length) {
  int32_t n = read_length(c);
  char* p = result::arena_alloc_bytes(result, static_cast<size_t>(n) + 1);
  read_exact(c, p, static_cast<size_t>(n));
  p[n] = '\0';
  if (length) *length = n;
  return p;
}

void skip_bytes(Connection* c, size_t n) {
  unsigned char sink[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof sink);
    read_exact(c, sink, k);
    n -= k;
  }
}

long read_some(Connection* c, void* buffer, size_t n) {
  if (n == 0) return 0;
  if (size_t k = std::min(n, buffered(c)); k > 0) {
    std::memcpy(buffer, c->recv_buffer + c->recv_start, k);
    c->recv_start += k;
    return static_cast<long>(k);
  }
  long r = read_once(c, buffer, n);
  if (r > 0) decipher(c, static_cast<unsigned char*>(buffer), static_cast<size_t>(r));
  return r;
}

// ---- LOGIN-phase raw access ------------------------------------------------------------------

void write_raw(Connection* c, const void* bytes, size_t n) {
  if (!write_all(c, bytes, n)) fail_send(c);
}

void read_exact_raw(Connection* c, void* buffer, size_t n) {
  read_direct(c, static_cast<unsigned char*>(buffer), n);
}

void enable_receive_buffer(Connection* c) {
  if (c->recv_buffer == nullptr) c->recv_buffer = new unsigned char[RECV_BUFFER_SIZE];
  c->recv_start = c->recv_end = 0;
  c->phase = WirePhase::SESSION;
}

}  // namespace vorn::client
