// The Connection and the login: one TCP connection to the server, the transport mode chosen for
// it, the login values kept for a later login, the cipher or TLS state, the send buffer and the
// receive buffer. connect_server opens and logs in; close_connection releases. The record is the
// client library's own (client/internal.h): everything outside holds a handle and calls the
// functions below, wire.h, execute.h and session.h.
//
// Login state chart (connect_server):
//
//   login values checked --unsendable--> none (LOGIN_NOT_SENT message, VALUES_REFUSED)
//        |
//   resolve + TCP connect --fail--> none (CONNECT_FAILED, with the system's error number)
//        |                   (the connect and each login reply wait at most LOGIN_TIME_LIMIT_MS:
//        |                    ETIMEDOUT, TIMED_OUT)
//        |
//   secure 0 ----------------------> plain login text, 1 reply byte --"K"--> Connection
//   secure 1, "ssl"/"SSL" ---------> own-channel handshake (login_own_channel) --"K"--> Connection
//   secure 1, "tls"/"gmssl" -------> contexts of that mode (files --fail--> none, SECURE_FILES;
//        |                            a CRL file there but unusable: REVOCATION_LIST)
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
// certificate must chain to the folder's CA, pass its CRL (checked unless the CRL file is
// missing), and name the host connected to.
//
// The library prints nothing: what the caller may want to show (a server notice or warning, a
// login that was not sent) is handed to the ClientMessage callback given in the ConnectOptions,
// at the moment it arrives; nothing of it is gathered.
//
// Framing and reading after the login are in wire.h; statements in execute.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/net.h"
#include "result/protocol.h"

namespace vorn::client {

// One connection to the server (client/internal.h).
struct Connection;

// What the library hands to its caller instead of printing it, at the moment it arrives.
enum class ClientMessageKind {
  SERVER_NOTICE,         // an "M" of a response that no row consumer asked for (a notice among
                         // the rows read through a RowSource is that source's NOTICE event
                         // instead): `text` is the notice
  SERVER_WARNING,        // a "W" of such a response, as it arrives (among the rows read through a
                         // RowSource: that source's MESSAGE event instead): `text` is the
                         // warning; the result keeps the last one as its message as well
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
  REVOCATION_LIST,      // the mode's CRL file (ssl/crl.pem, gmssl/crl.pem) is there but could not
                        // be read or parsed: nothing is sent (a missing one is only reported)
  SECURE_SESSION,       // the TLS/NTLS session could not be made, or its handshake failed for a
                        // reason other than the server's certificate (protocol, alert, time-out)
  CERTIFICATE,          // the server's certificate does not chain to our CA (another CA, expired,
                        // bad signature, none sent)
  CERTIFICATE_REVOKED,  // the server's certificate (or one of its chain) is listed in our CRL
  CERTIFICATE_ADDRESS,  // the server's certificate is for another address or host name
  TIMED_OUT,            // the server did not answer the login within the time limit
};

// How long connect_server waits for the TCP connect, and for each reply of the login; statements
// never time out.
inline constexpr int LOGIN_TIME_LIMIT_MS = 10000;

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
  // A query's rows are left on the connection after its column list: read by whoever calls
  // fetch_rows (deferred_fetch), or one by one through row_source (fetch_on_demand); execute.h.
  bool deferred_fetch = false;
  bool fetch_on_demand = false;
  int32_t max_wire_length = result::MAX_WIRE_LENGTH_DEFAULT;  // <= 0: the default
  MessageCallback on_message = {};    // kept by the Connection; also told of a login not sent
  ConnectFailure* failure = nullptr;  // out, when given: why none was returned (NONE on success)
  // Out, when given: the system's error number behind CONNECT_FAILED (ECONNREFUSED, ETIMEDOUT
  // after LOGIN_TIME_LIMIT_MS, ...), 0 when the host had no address or anything else failed.
  int* failure_errno = nullptr;
  // How long the TCP connect, and each reply of the login, may take (> 0).
  int time_limit_ms = LOGIN_TIME_LIMIT_MS;
};

// --- connect.cpp ---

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
// both see a failure, and the first one closes the socket. INVALID_SOCKET once closed.
platform::Socket socket_of(const Connection* c);

// True while the connection's socket is open (a lost transport closes it).
bool connection_open(const Connection* c);

// True when the connection's bytes are protected: the own channel, TLS or NTLS.
bool connection_encrypted(const Connection* c);

}  // namespace vorn::client
