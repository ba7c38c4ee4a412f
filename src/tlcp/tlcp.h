// The NTLS engine: GM/T 0024 TLCP ("NTLSv1.1", version 0x0101) on stock OpenSSL 3's SM2, SM3 and
// SM4, client and server side, interoperable with the dual-certificate NTLS of the peers the
// console meets in "gmssl" mode.
//
// Shape: a context (client or server) loaded step by step from PEM files, each step reporting its
// own failure so that the caller can print its own message; a session bound to a connected
// socket, with connect or accept, write, read and close. The engine starts no threads and never
// touches the socket's blocking mode (it polls before every receive and sends with MSG_DONTWAIT,
// so a blocking and a non-blocking socket both work); every wait during the handshake is bounded
// by the context's time-out, reads after it by the session's read time-out (none by default); a
// write fails when the peer takes none of its bytes for the length of the context's time-out.
// A session in non-blocking mode (session_set_nonblocking) does not wait at all after the
// handshake, for callers that run a reader and a writer thread under their own lock.
//
// Suites: ECC-SM2-SM4-GCM-SM3 (0xE053), ECC-SM2-SM4-CBC-SM3 (0xE013) and ECDHE-SM2-SM4-CBC-SM3
// (0xE011, the SM2 key-exchange protocol: it always authenticates the client, so a client offers
// it only with its certificates loaded and a server chooses it only with a CA file to check them).
//
// Certificate checks on the peer (both roles): the signature certificate ([0]) and the encryption
// certificate ([1]) each chain to the CA file with SM2 signatures under the identifier
// 1234567812345678, at the verification time (now, or the fixed time set on the context); a CRL,
// when loaded, is checked for every certificate of the chain (revoked = failure); key usage, when
// the certificate carries the extension, must fit the role (digitalSignature for [0];
// keyEncipherment or keyAgreement for [1]) and the TLS purpose of the peer's side; on the client,
// the signature certificate must name the address or host the caller connected to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vorn::tlcp {

constexpr uint16_t VERSION = 0x0101;
constexpr uint16_t ECC_SM4_CBC_SM3 = 0xE013;
constexpr uint16_t ECC_SM4_GCM_SM3 = 0xE053;
constexpr uint16_t ECDHE_SM4_CBC_SM3 = 0xE011;  // SM2 key exchange; needs both sides' certificates

// The SM2 distinguishing identifier that every signature and certificate check uses.
constexpr const char* SM2_ID = "1234567812345678";

// Why an operation failed. Each certificate failure has its own code so that callers and tests
// can tell them apart; `session_error_text` gives the human-readable detail.
enum class Error {
  none,
  io,                  // send or receive failed (errno in the text)
  timeout,             // the peer did not answer within the time-out
  closed,              // the peer closed the connection (TCP) in the middle of a record or handshake
  peer_alert,          // the peer sent a fatal alert (its description in the text)
  decode,              // a malformed record or handshake message
  unexpected_message,  // a message out of order
  record_overflow,     // a record or handshake message larger than allowed
  bad_record_mac,      // a protected record failed its MAC, tag or padding check
  protocol_version,    // the peer does not speak NTLSv1.1
  no_shared_suite,     // no cipher suite in common
  no_certificate,      // the peer sent fewer than two certificates when they were needed
  cert_untrusted,      // a certificate does not chain to the CA file (other CA, bad signature)
  cert_revoked,        // a certificate is listed in the CRL
  cert_expired,        // a certificate is outside its validity at the verification time
  cert_key_usage,      // key usage or purpose does not fit the certificate's role
  cert_address,        // the server's signature certificate does not name the address connected to
  cert_invalid,        // any other certificate verification failure (CRL missing or bad, ...)
  bad_signature,       // ServerKeyExchange or CertificateVerify signature does not verify
  bad_finished,        // the peer's Finished does not match
  bad_key_exchange,    // the pre-master secret cannot be decrypted or has the wrong length
  not_configured,      // the context lacks a certificate, key or CA needed for this step
  state,               // the call does not fit the session's state (read before handshake, ...)
  internal,            // an OpenSSL primitive failed
};

// Short fixed name of an error code ("cert_revoked", ...).
const char* error_name(Error e);

enum class Role { client, server };

// A loaded configuration, shared by the sessions made from it. Opaque; built with context_new and
// the load steps below, released with context_free (or the ContextPtr deleter). A context is not
// changed by the sessions that use it, so several threads may run sessions of one context.
struct Context;
struct ContextDeleter {
  void operator()(Context* c) const;
};
using ContextPtr = std::unique_ptr<Context, ContextDeleter>;

// Creates an empty context for the given role. Never returns null (aborts on allocation failure).
ContextPtr context_new(Role role);
void context_free(Context* ctx);

// Load steps. Each returns true on success; on failure it returns false, leaves the context as it
// was, and (when `detail` is not null) stores OpenSSL's reason there. Files are PEM.
bool context_load_ca(Context& ctx, const std::string& path, std::string* detail = nullptr);
bool context_load_crl(Context& ctx, const std::string& path, std::string* detail = nullptr);
bool context_use_sign_cert(Context& ctx, const std::string& path, std::string* detail = nullptr);
bool context_use_sign_key(Context& ctx, const std::string& path, std::string* detail = nullptr);
bool context_use_enc_cert(Context& ctx, const std::string& path, std::string* detail = nullptr);
bool context_use_enc_key(Context& ctx, const std::string& path, std::string* detail = nullptr);

// Certificates sent after the two own ones (the CA chain of a PKI with intermediate CAs), in the
// order of the file. Optional; may be called more than once.
bool context_use_chain(Context& ctx, const std::string& path, std::string* detail = nullptr);

// Server only: ask the client for its two certificates and refuse the handshake without them.
// Client: has no effect (the client always verifies the server; it cannot be switched off).
void context_set_verify_peer(Context& ctx, bool on);

// The suites offered (client) or accepted (server), in order of preference. Unknown values are
// ignored; an empty list restores the default {0xE053, 0xE013, 0xE011}. Returns false if nothing
// known was in the list.
bool context_set_suites(Context& ctx, const std::vector<uint16_t>& suites);

// Bound on the whole handshake, in milliseconds (default 30000). Also bounds each write.
void context_set_timeout_ms(Context& ctx, int ms);

// Verify certificates at a fixed time instead of the clock (recorded material, tests).
void context_set_verify_time(Context& ctx, time_t t);

// A connection. Opaque; made with session_new on a context that outlives it.
struct Session;
struct SessionDeleter {
  void operator()(Session* s) const;
};
using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

// Creates a session for the context. Returns null only if the context is unusable for its role
// (a server context without both certificates and keys, a context without a CA file).
SessionPtr session_new(const Context& ctx);
// Releases the session without sending anything; the socket is not closed (the caller owns it).
void session_free(Session* s);

// Binds the session to a connected, blocking socket. Returns false if fd is negative or the
// session has already started.
bool session_set_fd(Session& s, int fd);

// Client: the address or host name the caller connected to; the server's signature certificate
// must name it (IP address in subjectAltName, or DNS name / common name). Required before connect.
void session_set_peer_name(Session& s, const std::string& host);

// Bound on each read after the handshake in milliseconds; 0 (the default) waits for ever.
void session_set_read_timeout_ms(Session& s, int ms);

// This session's bound on the handshake and on each write, in place of the context's; 0 returns
// to the context's.
void session_set_timeout_ms(Session& s, int ms);

// Non-blocking data phase. When on, session_read and session_write never wait for the socket:
// session_read returns WANT_READ when no whole record has arrived; session_write seals at most
// 64 KiB of the data into records and returns the count once they are all on the socket, or
// WANT_WRITE when the socket took only part of them; the next session_write then goes on with
// those records and reports their count (pass the same data again: it is not looked at until
// the count is reported). session_close sends close_notify only as far as the socket takes it;
// a session_write of 0 bytes (also allowed after session_close) sends what is still queued and
// returns 0 once it is all out, or WANT_WRITE.
// Failure alerts and the answer to a renegotiation request still wait (bounded) for the socket.
// The handshake is not affected: it waits within its deadline either way. The caller must not
// run two calls on one session at once.
constexpr long WANT_READ = -2;
constexpr long WANT_WRITE = -3;
void session_set_nonblocking(Session& s, bool on);

// Runs the client handshake. Returns true once application data may flow.
bool session_connect(Session& s);
// Runs the server handshake.
bool session_accept(Session& s);

// Writes all n bytes (in records of at most 16384 bytes). Returns n, or -1 on failure.
long session_write(Session& s, const void* data, size_t n);

// Reads at most n bytes of application data, blocking until at least one is available. Returns
// the count, 0 when the peer closed the session in order (close_notify), or -1 on failure.
long session_read(Session& s, void* data, size_t n);

// True if session_read can return data without waiting for the socket (bytes already received
// and not yet handed out), for callers that poll the socket: poll alone does not see them.
bool session_pending(const Session& s);

// Sends close_notify (best effort, once). The socket stays open for the caller to close.
void session_close(Session& s);

// The last failure's code and text ("" when none).
Error session_error(const Session& s);
const std::string& session_error_text(const Session& s);

// After a successful handshake: the negotiated suite and version, and its suite's name.
uint16_t session_suite(const Session& s);
uint16_t session_version(const Session& s);
const char* suite_name(uint16_t suite);

// Server side, after accept: whether the client presented certificates (and they verified).
bool session_peer_authenticated(const Session& s);

}  // namespace vorn::tlcp
