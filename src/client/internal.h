// The client library's own: the Connection record, the transport seam, and the helpers shared
// inside src/client/, grouped by the file that implements them. Not for use outside src/client/
// (tests, fuzzers and benchmarks include it openly where they reach inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/connection.h"
#include "client/login.h"
#include "result/protocol.h"
#include "result/result.h"
#include "secure/secure.h"

namespace vorn::crypto {
struct TuringState;
}

namespace vorn::client {

constexpr size_t SEND_BUFFER_SIZE = 8192;
constexpr size_t RECV_BUFFER_SIZE = 65536;

// The wire layer's phase. During the login every read asks the transport for exactly the bytes it
// needs (a handshake never reads past its own bytes); in the session reads go through the
// receive buffer.
enum class WirePhase { LOGIN, SESSION };

// The transport seam: how bytes reach the peer once the socket is connected. One table per kind
// (plain socket here; TLS and NTLS add theirs). The framing code never knows which it talks to.
struct TransportOps {
  // One write of at most n bytes; the count written, or less than 1 on failure.
  long (*write)(Connection* c, const void* bytes, size_t n);
  // One read of at most n bytes; the count read, 0 when the peer closed, below 0 on failure.
  long (*read)(Connection* c, void* bytes, size_t n);
  // Releases the transport's own state (a TLS session); the socket itself is closed by the caller.
  void (*close)(Connection* c);
};

// The plain socket transport.
extern const TransportOps PLAIN_TRANSPORT;
// The TLS/NTLS transport: every byte through the connection's tls_session (no own-channel cipher).
extern const TransportOps SECURE_TRANSPORT;

// The own channel's hook on bytes: enciphers (send) or deciphers (receive) n bytes in place and
// advances that direction's keystream by n. Set by the own-channel handshake together with
// recv_cipher and send_cipher; null in every other mode.
using ChannelHook = void (*)(Connection* c, unsigned char* bytes, size_t n);

struct Connection {
  uint32_t address;  // resolved server address, network byte order
  uint16_t port;     // host order
  char* database;    // owned copies of the login values
  char* user;
  char* password;
  char* char_set;  // absent: null
  char* time_zone;
  char* encryptor;
  char* iso_level;
  int32_t lock_timeout;  // 0 or less: none sent

  platform::Socket socket;  // INVALID_SOCKET once closed (a lost transport closes it)

  // Nesting depth of the client-library operations that have set a recovery point (see
  // wire.h RecoveryPoint). A transport failure unwinds, as TransportFailure, to the innermost one.
  int32_t recovery_point;

  // 1 while one thread sends and another receives on this connection (the loader's stream; see
  // wire.h begin_split_io). A lost transport then only shuts the socket down, and split_broken
  // records it until end_split_io closes the socket with no other thread inside it.
  int32_t split_io = 0;
  int32_t split_broken = 0;

  int32_t channel_encrypted;     // "ssl", "tls", "gmssl"
  int32_t use_tls;               // "tls", "gmssl": every byte goes through tls_session
  secure::Session* tls_session;  // the TLS/NTLS session (owned; released by transport->close)
  int32_t deferred_fetch;        // 0: a query's rows are read before the execute operation returns
  // With deferred_fetch 0: a query's rows are left on the connection after its column list and
  // read one by one through row_source, on the thread that reads the result, instead of before
  // the execute operation returns.
  int32_t fetch_on_demand;
  // The query result whose rows are still on this connection (fetch_on_demand), or null, with the
  // fetch's row counter for its "." cancel messages. The next request reads them off first.
  result::ResultSet* pending_rows;
  int32_t pending_counter;
  // Its column count and records (result_columns), looked up once: the row source reads one row
  // per call.
  int32_t pending_column_count;
  const result::ColumnInfo* pending_columns;
  // The text of the last NOTICE event a row source reported (valid until its next call): one
  // reused buffer, so notices among the rows are handed on, never gathered.
  std::string event_text;
  int32_t auto_commit;  // 1 on, 0 off
  // Whether the request of the last execute operation left whole (its last byte was handed to
  // the transport). 0 after a failure means the server cannot have run it.
  int32_t request_left = 0;
  // The largest text or block length accepted from the wire on this connection; anything above
  // (or negative) is a transport failure, never an allocation.
  int32_t max_wire_length = result::MAX_WIRE_LENGTH_DEFAULT;
  MessageCallback on_message;  // see ClientMessage; may be empty

  unsigned char server_key[64];      // exponent and modulus the server sends after "~ssl~"
  crypto::TuringState* recv_cipher;  // own channel only; owned
  crypto::TuringState* send_cipher;
  ChannelHook encipher;                    // applied to every byte handed to the send side, in order
  ChannelHook decipher;                    // applied to every byte as it enters the receive side, in order
  void (*release_channel)(Connection* c);  // frees recv_cipher and send_cipher (close_connection)

  const TransportOps* transport;  // PLAIN_TRANSPORT unless a secure transport replaced it

  unsigned char send_buffer[SEND_BUFFER_SIZE];  // already enciphered in the own channel
  int32_t send_fill;

  // LOGIN until the login succeeded (enable_receive_buffer switches to SESSION).
  WirePhase phase = WirePhase::LOGIN;
  // The receive buffer: bytes already received (and deciphered) but not yet consumed, at
  // recv_buffer[recv_start .. recv_end), recv_start <= recv_end <= RECV_BUFFER_SIZE. Allocated
  // when the phase becomes SESSION; null during the LOGIN phase.
  unsigned char* recv_buffer;
  size_t recv_start;
  size_t recv_end;
};

// --- connect.cpp ---

// A malloc'd copy of s (released with free), or null when s is null or memory is short.
char* dup_text(const char* s);

// Tests, fuzzers and benchmarks: a Connection in the session phase on a socket that is already
// connected, as after a login (no login is made), moving its bytes through `transport`. Of the
// options only those the session uses are taken: deferred_fetch, fetch_on_demand, auto_commit,
// max_wire_length and on_message. Release with close_connection (it closes the socket).
Connection* connection_on_socket(platform::Socket s, const ConnectOptions& options,
                                 const TransportOps* transport = &PLAIN_TRANSPORT);

// --- response.cpp ---

// Reads off the rows of the connection's pending on-demand result, if any, so that a new request
// starts on a clean stream: into the result for its owner (complete), or, when its owner has
// released it already, as a cancel would (and the result is freed).
void finish_pending_rows(Connection* c);

// The connection is going away with a pending on-demand result: that result ends where it is,
// ok 0 with the fatal LOST_DURING_FETCH message (freed, when its owner has released it).
void abandon_pending_rows(Connection* c);

// --- wire.cpp ---

// For the login and the handshake (the LOGIN phase, before the receive buffer takes over):
// Writes n bytes straight to the transport (no buffer, no cipher), looping over partial writes.
// Throws TransportFailure on failure.
void write_raw(Connection* c, const void* bytes, size_t n);
// Reads exactly n bytes straight from the transport (no buffer, no cipher). Throws on failure.
void read_exact_raw(Connection* c, void* buffer, size_t n);
// Ends the LOGIN phase: reads are served from the receive buffer from now on (connect_server
// calls it once the login succeeded).
void enable_receive_buffer(Connection* c);

// Closes the connection's socket and the transport's own state, once, whichever thread gets there
// first; later calls do nothing. The record itself stays valid.
void close_socket(Connection* c);

// The head of a statement request, everything before its parameter count: "?", the text's int32
// length, the text and its zero byte. Throws TransportFailure on a failed send.
void put_statement_text(Connection* c, const char* text);

// --- tls_contexts.cpp ---

// Builds the process-wide context of the given kind if it does not exist yet: for TLS from
// ssl/cacert.pem, ssl/crl.pem, ssl/driver.crt and ssl/driver.key; for NTLS from gmssl/cacert.pem,
// gmssl/crl.pem and the two driver certificate/key pairs (paths relative to the current
// directory). Each failed step hands its exact message to say (SECURE_SETUP) and drops what was
// built, so the next attempt starts afresh; a missing CRL file is reported and the context goes
// on without one. NONE when the context exists; SECURE_FILES for a file that failed,
// REVOCATION_LIST for a CRL file that is there but could not be read or parsed. Safe to call from
// several threads.
ConnectFailure setup_tls_contexts(secure::Kind kind, const MessageCallback& say);

// The built contexts (null before a successful setup_tls_contexts of their kind). Never freed.
SSL_CTX* tls_context();
const tlcp::Context* ntls_context();

// Tests only: forgets the built contexts, so that the next connect builds them from the files
// again (a process otherwise keeps them for its life). No connection may be in use.
void forget_tls_contexts();

// --- transport_secure.cpp ---

// The TLS/NTLS login on a connected c whose contexts exist: the preamble ("~tls~" or "gmssl"),
// its one reply byte, the session (made before the reply is looked at), the handshake, the 256
// bytes of auth_str through the session and one read of at most 32 reply bytes. On success c
// owns the session, with SECURE_TRANSPORT as its transport. Failure messages go to say. Transport
// failures propagate as TransportFailure.
ConnectFailure login_secure(Connection* c, secure::Kind kind, const char* host,
                            const char (&auth_str)[AUTH_STR_SIZE], const MessageCallback& say);

}  // namespace vorn::client
