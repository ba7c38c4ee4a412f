// Wire framing: the primitives that write and read the protocol's typed items on a Connection.
//
// Items: 1-byte tags, big-endian int16 and int32, length-prefixed texts and blocks. Sending goes
// through the 8192-byte send buffer: a small item is appended; one that does not fit sends the
// buffer's contents first and starts it afresh; an item over 2048 bytes goes out directly after
// the buffer's contents. Reading is served from the connection's receive buffer (64 KiB), filled by large
// receives, so a big result costs a few thousand system calls. In the own channel every byte is
// enciphered as it is handed to the send side and deciphered as it enters the receive side, in
// stream order, so the keystreams stay in step with the server whatever the buffering.
//
// Failure: a send that fails in put_bytes, or a receive that yields less than 1 byte, is a
// transport failure: the connection's socket is closed (it stays a valid record) and
// TransportFailure is thrown to the innermost client-library operation that set a recovery point.
// Lengths and counts that are negative or larger than the client holds are transport failures too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "client/connection.h"
#include "result/protocol.h"
#include "result/result.h"

namespace vorn::client {

// The one exception of the client library: the transport broke (or the peer broke the framing).
// Caught only by the operations that set a recovery point.
struct TransportFailure : std::exception {
  const char* what() const noexcept override { return "transport failure"; }
};

// Marks a client-library operation as the place a transport failure unwinds to. Construct it on
// entry, catch TransportFailure around the operation's body.
struct RecoveryPoint {
  // Counted atomically: the loader's sending and receiving threads may each hold one on the same
  // connection.
  explicit RecoveryPoint(Connection* conn);
  ~RecoveryPoint();
  RecoveryPoint(const RecoveryPoint&) = delete;
  RecoveryPoint& operator=(const RecoveryPoint&) = delete;
  Connection* c;
};

// Items larger than this bypass the send buffer.
constexpr size_t DIRECT_SEND_OVER = 2048;

// The largest text or block length the client accepts from the wire is the connection's
// max_wire_length (ConnectOptions), the largest column count result::MAX_COLUMN_COUNT; anything
// above (or negative) is a transport failure, never an allocation.

// Closes the socket (and the transport's state), drops what the receive buffer held, and throws
// TransportFailure: the one place a lost transport is detected on the receive side (a failed send
// does the same without touching the receive buffer). For the receiving thread only.
[[noreturn]] void fail_transport(Connection* c);

// --- one sender and one receiver at once (the loader's stream) ---
//
// Between these two calls one thread may send (put_*, flush_send) while another receives
// (read_*): each direction keeps to its own buffer and, in the own channel, its own keystream.
// A failure on either side then shuts the socket down instead of closing it, which wakes the
// other thread out of a blocked read or write without pulling the descriptor (or the TLS
// session) from under it. end_split_io must be called once the second thread has ended; it
// closes the socket if either side failed, so that the connection shows as lost from then on.
void begin_split_io(Connection* c);
void end_split_io(Connection* c);
// Gives the connection up as lost: closes its socket, or only shuts it down between
// begin_split_io and end_split_io (end_split_io then closes it). Never throws.
void drop_transport(Connection* c);

// --- send side ---

// Queues n bytes or sends them (buffer first) when n > 2048. Throws on a failed send; nothing is
// written after the write that failed.
void put_bytes(Connection* c, const void* bytes, size_t n);
// put_bytes of the 4 big-endian bytes of value.
void put_int32(Connection* c, int32_t value);
// put_bytes of the 2 big-endian bytes of value.
void put_int16(Connection* c, int16_t value);
// Writes out the whole send buffer and empties it. Never throws: a broken connection shows at the
// next read (the socket is closed so that it does).
void flush_send(Connection* c);
// The statement request "?", int32 length, the text and its zero byte, int32 0; then flush_send.
// Throws on a failed send.
void send_statement(Connection* c, const char* text);

// --- receive side ---

// Reads exactly n bytes (deciphered) into buffer; returns n. Throws on a close or failure.
size_t read_exact(Connection* c, void* buffer, size_t n);
// Reads one byte (a tag).
unsigned char read_byte(Connection* c);
// Reads a big-endian int32.
int32_t read_int32(Connection* c);
// Reads a big-endian int64 (the load stream's 8-byte acknowledgement).
int64_t read_int64(Connection* c);
// Reads an int32 length n (checked), then n bytes into n + 1 bytes of the result's arena, and a
// NUL after them. Returns the text; *length (if given) receives n.
char* read_string(Connection* c, result::ResultSet* result, int32_t* length = nullptr);
// Reads an int32 length (checked as read_string does) and returns it.
int32_t read_length(Connection* c);
// Reads and discards n bytes.
void skip_bytes(Connection* c, size_t n);
// One receive of at most n bytes: buffered bytes first, else one read of the transport
// (deciphered). The count, or 0 / below 0 when the connection is closed or broken. Never throws.
long read_some(Connection* c, void* buffer, size_t n);

}  // namespace vorn::client
