// The Connection and the login: one TCP connection to the server, the transport mode chosen for
// it, the login values kept for a later login, the cipher or TLS state, the send buffer and the
// receive buffer. connect_server opens and logs in; close_connection releases.
//
// Login state chart (connect_server):
//
//   login values checked --unsendable--> none (LOGIN_NOT_SENT message, VALUES_REFUSED)
//        |
//   resolve + TCP connect --fail--> none (CONNECT_FAILED)
//        |
//   secure 0 ----------------------> plain login text, 1 reply byte --"K"--> Connection
//   secure 1, "ssl"/"SSL" ---------> own-channel handshake (login_own_channel) --"K"--> Connection
//   secure 1, "tls"/"gmssl" -------> contexts of that mode (files --fail--> none, SECURE_FILES)
//        |                            "~tls~"/"gmssl", 1 reply byte, session made
//        |                            reply not "K" --> none (MODE_NOT_OFFERED)
//        |                            handshake --fail--> none (CERTIFICATE*, SECURE_SESSION)
//        |                            256-byte login, one reply read of <= 32 --"K"--> Connection
//   secure 1, anything else -------> nothing sent --> none (MODE_NOT_OFFERED)
//   any reply other than "K" --> none (LOGIN_REFUSED); a closed or broken socket --> none
//   (CONNECTION_LOST)
//
// The TLS and NTLS contexts are built once per process, each from its own folder (ssl/ for "tls",
// gmssl/ for "gmssl", relative to the current directory), on the first connect in that mode; a
// context whose set-up failed is built again from scratch at the next attempt. The server's
// certificate must chain to the folder's CA, pass its CRL when one was loaded, and name the host
// connected to.
//
// The library prints nothing: what the caller may want to show (a server notice, a login that
// was not sent) is handed to the ClientMessage callback given in the ConnectOptions.
//
// Framing and reading after the login are in wire.h; statements in execute.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/net.h"
#include "result/protocol.h"

namespace vorn::crypto {
struct TuringState;
}
namespace vorn::secure {
struct Session;
}
namespace vorn::result {
struct ResultSet;
}

namespace vorn::client {

struct Connection;

constexpr size_t SEND_BUFFER_SIZE = 8192;
constexpr size_t RECV_BUFFER_SIZE = 65536;
constexpr size_t AUTH_STR_SIZE = 256;

// What the library hands to its caller instead of printing it, at the moment it arrives.
enum class ClientMessageKind {
  SERVER_NOTICE,         // an "M" of a response, among the rows or not: `text` is the notice
  FUNCTION_RETURN_NONE,  // an "O" that carries no value: `text` is empty
  LOGIN_NOT_SENT,        // connect_server refused the login values before sending: `text` says why
  SECURE_SETUP,          // a step of the TLS/NTLS set-up failed ("Load CA certificate file failed",
                         // "Connect ssl server failed", ...): `text` is the exact line, shown as
                         // it is, without a line end; a missing CRL is reported so and the
                         // connect goes on
};
struct ClientMessage {
  ClientMessageKind kind;
  std::string_view text;  // valid only during the call
};
// Called on the thread that reads the response (or runs connect_server). Empty: dropped.
using MessageCallback = std::function<void(const ClientMessage&)>;

// Why connect_server returned none.
enum class ConnectFailure {
  NONE,                 // it did not fail
  VALUES_REFUSED,       // the login values cannot be sent: host, user or password missing, or
                        // refused with a LOGIN_NOT_SENT message that says why
  CONNECT_FAILED,       // no address for the host, or the TCP connect was refused or failed
  CONNECTION_LOST,      // the connection closed or broke during the login
  LOGIN_REFUSED,        // the server answered the login with something other than "K"
  MODE_NOT_OFFERED,     // a secure mode that is unknown (nothing was sent), or that the server
                        // refused (its reply to "~tls~" / "gmssl" was not "K")
  SECURE_FILES,         // a CA, certificate or key file of the mode's folder could not be loaded
  SECURE_SESSION,       // the TLS/NTLS session could not be made, or its handshake failed for a
                        // reason other than the server's certificate (protocol, alert, time-out)
  CERTIFICATE,          // the server's certificate does not chain to our CA (another CA, expired,
                        // bad signature, none sent)
  CERTIFICATE_REVOKED,  // the server's certificate (or one of its chain) is listed in our CRL
  CERTIFICATE_ADDRESS,  // the server's certificate is for another address or host name
};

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

  int32_t channel_encrypted;     // "ssl", "tls", "gmssl"
  int32_t use_tls;               // "tls", "gmssl": every byte goes through tls_session
  secure::Session* tls_session;  // the TLS/NTLS session (owned; released by transport->close)
  int32_t deferred_fetch;        // 0: a query's rows are read before the execute operation returns
  // With deferred_fetch 0: a query's rows are read on demand, by the result's row operations on
  // the thread that walks them (result.h, pull), instead of before the execute operation returns.
  int32_t fetch_on_demand;
  // The query result whose rows are still on this connection (fetch_on_demand), or null, with the
  // fetch's row counter for its "." cancel messages. The next request reads them off first.
  result::ResultSet* pending_rows;
  int32_t pending_counter;
  int32_t auto_commit;  // 1 on, 0 off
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

// What connect_server needs, named at the call site:
//   connect_server({.mode = "ssl", .host = "127.0.0.1", .port = 5236, ...});
struct ConnectOptions {
  const char* mode =
      nullptr;  // consulted only when secure: "ssl"/"SSL", "tls"/"TLS", "gmssl"/"GMSSL" (exact)
  const char* host = nullptr;
  uint16_t port = 0;
  const char* database = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  const char* encryptor = nullptr;  // null: none sent (so for the next three)
  const char* char_set = nullptr;
  const char* time_zone = nullptr;
  const char* iso_level = nullptr;
  int32_t lock_timeout = 0;  // <= 0: none sent
  bool auto_commit = true;
  bool secure = false;
  bool deferred_fetch = false;                                // stored in the Connection
  bool fetch_on_demand = false;                               // stored in the Connection
  int32_t max_wire_length = result::MAX_WIRE_LENGTH_DEFAULT;  // <= 0: the default
  MessageCallback on_message = {};    // kept by the Connection; also told of a login not sent
  ConnectFailure* failure = nullptr;  // out, when given: why none was returned (NONE on success)
};

// Opens a TCP connection to host:port and logs in. Returns a new Connection owned by the caller
// (release with close_connection), or null when anything fails: no address for host, refused
// connect, a broken connection during the login, any reply other than "K", an unrecognised mode
// with secure set (nothing is sent), a TLS/NTLS set-up that failed (its exact message goes to
// on_message as SECURE_SETUP, before anything is sent for a file that cannot be loaded), or
// login values that cannot be sent (a database name that is empty or holds blanks, quotes or
// control characters, or a login text that does not fit auth_str: refused, with a LOGIN_NOT_SENT
// message, before anything is sent). Single quotes inside the quoted login values are doubled.
// host, user and password are required (null: none, VALUES_REFUSED).
Connection* connect_server(const ConnectOptions& options);

// Closes the socket (nothing is sent first) and releases the record with everything it owns.
// Null is ignored. Returns 0.
int close_connection(Connection* c);

// The connection's socket, read atomically: the loader's reader thread and the sending thread may
// both see a failure, and the first one closes the socket.
inline platform::Socket socket_of(const Connection* c) {
  return std::atomic_ref<platform::Socket>(const_cast<Connection*>(c)->socket)
      .load(std::memory_order_acquire);
}

// True while the connection's socket is open (a lost transport closes it).
inline bool connection_open(const Connection* c) { return c && socket_of(c) != platform::INVALID_SOCKET; }

// True when the connection's bytes are protected: the own channel, TLS or NTLS.
inline bool connection_encrypted(const Connection* c) { return c && c->channel_encrypted != 0; }

}  // namespace vorn::client
