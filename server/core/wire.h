// Server-side framing: the transport seam a session runs on, a receive buffer over it with
// bounded waits, and a response writer that gathers tagged messages and writes them in large
// pieces. All integers on the wire are big-endian; they are converted with the protocol's
// load_be/store_be.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "result/protocol.h"

namespace vorn::server {

// Thrown when the peer closed, a read timed out, or a write failed: the session ends. Every layer
// of a session lets it pass to the code that runs the session, which ends it with why.
struct SessionLost {
  const char* why;
};

// One session's byte stream: how bytes move between vornd and one client, whatever the kind of
// transport (plain, own channel, TLS, NTLS: net/transport.h makes them). Framing and statements
// only call these.
struct Transport {
  int fd = -1;
  // Reads up to n bytes: >0 bytes read, 0 peer closed, <0 failure. Blocks.
  std::function<ssize_t(void* buf, size_t n)> read;
  // Writes all n bytes; false on failure, and when the client has not taken them all within the
  // send time-out (--send-timeout): the bound is on the whole write, not on each wait within it.
  std::function<bool(const void* buf, size_t n)> write;
  // True when read() can return bytes without waiting on the socket (a cipher's buffer).
  std::function<bool()> pending;
  // Closes the connection; safe to call twice.
  std::function<void()> close;
};

// Reads from the transport through a 64 KiB buffer.
struct Reader {
  Transport* tr = nullptr;
  int stop_fd = -1;  // server shutdown: readable when vornd is stopping
  static constexpr size_t BUF_SIZE = 65536;
  // Left uninitialised: a connection that never logs in, or reads little, keeps its pages
  // untouched and costs next to no resident memory.
  std::unique_ptr<char[]> buf{new char[BUF_SIZE]};
  size_t pos = 0, end = 0;

  explicit Reader(Transport* t, int stop = -1) : tr(t), stop_fd(stop) {}
  size_t buffered() const { return end - pos; }

  // Waits at most timeout_ms (-1: no limit) for input. Returns 1 input ready, 0 timeout,
  // -1 server stopping. Buffered bytes count as ready.
  int wait_input(int timeout_ms, int extra_fd = -1, bool* extra_ready = nullptr);

  // Reads exactly n bytes; each wait for more bytes is bounded by timeout_ms.
  void read_exact(void* dst, size_t n, int timeout_ms);
  uint8_t read_u8(int timeout_ms) {
    uint8_t b;
    read_exact(&b, 1, timeout_ms);
    return b;
  }
  int32_t read_i32(int timeout_ms) {
    char b[4];
    read_exact(b, 4, timeout_ms);
    return result::load_be<int32_t>(b);
  }
  int16_t read_i16(int timeout_ms) {
    char b[2];
    read_exact(b, 2, timeout_ms);
    return result::load_be<int16_t>(b);
  }
  // Appends n bytes to dst as they arrive: a declared length costs memory only as far as its
  // bytes have come, so a header that announces much and then stalls holds next to nothing.
  void read_append(std::string& dst, size_t n, int timeout_ms);
  // Discards n bytes.
  void skip(uint64_t n, int timeout_ms);
  // True when a byte is available without waiting; peeks it.
  bool peek_now(uint8_t& b);
  // Without waiting and without reading: whether the client has closed its side of the
  // connection (or it broke), or vornd is stopping. Safe from another thread than the one that
  // reads, as the thread stepping a statement does: it only polls the two descriptors.
  enum class Peer { PRESENT, GONE, STOPPING };
  Peer watch() const;
};

// A response goes to the transport in pieces of this size: a million-row result is a few hundred
// writes. The first piece of each response is FIRST_SEND_BYTES and each next one twice the one
// before: the client starts decoding a batch of rows while the rest is still being stepped,
// instead of waiting for a whole large piece (an export's 5000-row fetches ran a fifth slower).
inline constexpr size_t SEND_BYTES = 256 * 1024;
inline constexpr size_t FIRST_SEND_BYTES = 16 * 1024;

// A response buffer that grew past this for a large value is freed once the value is sent, so
// that an idle session does not hold its largest response for ever. vornd also has every block
// above this size mapped on its own (server/main.cpp), so that such a buffer's pages go back at once.
inline constexpr size_t KEPT_CAPACITY = 1 << 20;

// The most bytes handed to the transport in one write. Each write must be taken whole within the
// send time-out, so a response buffer that grew for a huge value goes out in slices of this size:
// a client that keeps reading keeps its session, one that takes less than this in --send-timeout
// loses it.
inline constexpr size_t SEND_SLICE = 1 << 20;

// Gathers a response and writes it through the transport. A byte limit (fault injection) makes
// the writer send exactly that many bytes of the response and then drop the connection.
struct Writer {
  Transport* tr = nullptr;
  std::string out;
  int64_t limit = -1;               // bytes of this response still allowed; -1 none
  uint64_t written = 0;             // bytes written since the writer was made
  size_t piece = FIRST_SEND_BYTES;  // the size of the response's next piece

  explicit Writer(Transport* t) : tr(t) { out.reserve(SEND_BYTES + 4096); }

  void tag(char t) {
    out.push_back(t);
    maybe_flush();
  }
  void i32(int32_t v) {
    char b[4];
    result::store_be(b, v);
    out.append(b, 4);
    maybe_flush();
  }
  void i64(int64_t v) {
    i32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
    i32(static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
  }
  void bytes(const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    maybe_flush();
  }
  // int32 length, then the bytes.
  void text(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // A tagged message with one text: TAG_ERROR, TAG_WARNING, TAG_NOTICE, TAG_FATAL.
  void message(char t, std::string_view s) {
    tag(t);
    text(s);
  }
  void maybe_flush() {
    if (out.size() >= piece) {
      const size_t next = std::min(piece * 2, SEND_BYTES);
      flush();
      piece = next;
    }
  }
  // Writes what is gathered; throws SessionLost on failure or once the fault limit is reached.
  // A buffer that grew for one large value is given back afterwards. The next response starts
  // with a small piece again.
  void flush();
};

// The milliseconds left until deadline, for a bounded wait: 0 once it has passed, at most 2^30.
int ms_until(std::chrono::steady_clock::time_point deadline);

// Waits ms milliseconds, or throws SessionLost as soon as stop_fd (the server's stop pipe; -1 for
// none) is readable: a wait may be long, and a stop does not wait it out.
void pause_unless_stopping(int stop_fd, int ms);

// Answers a request that the session cannot go on from (its framing is broken or out of bounds)
// with "E" text and "K", then ends the session by throwing SessionLost with why.
[[noreturn]] void fail_request(Writer& wr, const std::string& text, const char* why);

}  // namespace vorn::server
