// One secure session over a connected socket, the same few calls whichever protocol runs inside:
// TLS (OpenSSL) or NTLS (our TLCP engine, src/tlcp/). The console's client library and vornd both
// use it; neither knows which backend is behind a session once it is made.
//
// Shape: make a session on a connected socket from an already-built context (an SSL_CTX* for
// TLS, a tlcp::Context for NTLS), run the handshake within a time bound, then read, write, ask
// whether bytes are pending, close. The contexts stay the caller's: it builds them from its files
// and prints its own messages; this layer loads nothing and prints nothing.
//
// Threads: one writer thread and one reader thread may use a session at the same time (the bulk
// loader sends on one thread while another receives). The session puts the socket into
// non-blocking mode; every call into the backend is a non-blocking one made under the session's
// lock, and every wait is a poll() outside it, so a reader waiting for bytes never holds up a
// writer. poll() and the socket calls are retried after EINTR, so a signal handler installed
// without SA_RESTART does not break a transfer. More than one reader, or more than one writer, at
// a time is not supported. handshake and close must not run alongside any other call.
//
// The socket stays the caller's: free_session restores its blocking mode but never closes it, so
// free the session before closing the socket (a closed descriptor's number may be in use again).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::tlcp {
struct Context;
}

namespace vorn::secure {

// What went wrong, in the terms a caller reports to its user; last_error_text gives the detail.
enum class Failure {
  none,
  untrusted,      // the peer's certificate does not chain to our CA (another CA, bad signature,
                  // expired, no certificate where one was required)
  revoked,        // the peer's certificate (or one of its chain) is listed in the CRL
  wrong_address,  // the server's certificate does not name the host or address connected to
  timeout,        // the handshake did not end in time, or a read/write time-out ran out
  closed,         // the peer closed the connection (read returns 0 for an orderly close instead)
  other,          // anything else: protocol errors, alerts from the peer, socket errors
};

// Short fixed name of a failure ("untrusted", ...), for logs and tests.
const char* failure_name(Failure f);

// Which protocol a session runs.
enum class Kind { tls, tlcp };

struct Session;
struct SessionDeleter {
  void operator()(Session* s) const;
};
using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

// Client sessions on the connected socket fd. `host` is the address or host name the caller
// connected to: the server's certificate must name it (an IP address in subjectAltName, or a DNS
// name), on top of chaining to the context's CA. The context must outlive the session. Returns
// null only when no session can be made at all (an empty host, OpenSSL out of memory, a TLCP
// context without a CA file); a null session has no last_error, so callers report that case on
// their own ("Initialize ssl structure failed" in the console). The client checks the server
// whatever the context's verify mode says.
SessionPtr client_tls(SSL_CTX* ctx, int fd, const std::string& host);
SessionPtr client_tlcp(const tlcp::Context& ctx, int fd, const std::string& host);

// Server sessions on an accepted socket. Whether client certificates are required is the
// context's setting (SSL_VERIFY_FAIL_IF_NO_PEER_CERT; tlcp::context_set_verify_peer).
SessionPtr server_tls(SSL_CTX* ctx, int fd);
SessionPtr server_tlcp(const tlcp::Context& ctx, int fd);

// Releases the session without sending anything and gives the socket back in blocking mode.
void free_session(Session* s);

Kind kind(const Session& s);

// Runs the handshake (connect or accept, by the session's side), bounded by timeout_ms (> 0).
// Returns true once application data may flow; false with last_error set otherwise.
bool handshake(Session& s, int timeout_ms);

// Time-outs for the data phase, in milliseconds, 0 = wait for ever (the default for both). A read
// that sees no byte for read_ms fails with Failure::timeout; a write whose bytes the peer takes
// none of for write_ms fails the same way.
void set_timeouts(Session& s, int read_ms, int write_ms);

// Reads at most n (> 0) bytes, waiting until at least one is there. Returns the count, 0 when the
// peer ended the session in order (close_notify; a TCP close without one counts as
// Failure::closed, -1), or -1 on failure.
long read(Session& s, void* data, size_t n);

// Writes all n bytes. Returns n, or -1 on failure (some bytes may have gone out).
long write(Session& s, const void* data, size_t n);

// True when read can return bytes without waiting for the socket (they arrived with an earlier
// record). Callers that poll the socket themselves need it: poll alone does not see them.
bool pending(Session& s);

// Sends close_notify once, best effort and without waiting. The socket stays open.
void close(Session& s);

// The first failure of the session and its text ("" when none). A failed session stays failed:
// further reads and writes return -1.
Failure last_error(const Session& s);
const std::string& last_error_text(const Session& s);

// After the handshake: the negotiated protocol version and cipher suite ("TLSv1.3",
// "TLS_AES_256_GCM_SHA384"; "NTLSv1.1", "ECC-SM2-SM4-GCM-SM3"), for logs.
std::string protocol_name(const Session& s);
std::string cipher_name(const Session& s);

// Server side, after the handshake: whether the client presented a certificate that verified.
bool peer_authenticated(const Session& s);

}  // namespace vorn::secure
