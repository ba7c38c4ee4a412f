// The TLS and NTLS transport: the login that sets up the session after the plain-text preamble,
// and the transport table through which the wire layer then moves every byte. Which protocol runs
// inside (OpenSSL's TLS or our TLCP engine) is the secure session's business, not ours: from here
// on both are a session that reads and writes bytes.
//
// The session runs its socket in non-blocking mode and waits with poll(), so the handshake and
// the login exchange can be bounded; after the login nothing times out (a statement may take as
// long as the server needs).
#include <cstring>

#include "client/internal.h"
#include "client/wire.h"
#include "result/protocol.h"
#include "tlcp/tlcp.h"

namespace vorn::client {
namespace {

// How long the handshake, and then the login's write and its reply, may each take.
constexpr int LOGIN_BOUND_MS = 10000;
// The most the login reply read takes; bytes after the verdict carry nothing we use.
constexpr size_t LOGIN_REPLY_MAX = 32;
// What goes out in the clear first, to tell the server which protocol follows.
constexpr char PREAMBLE_TLS[] = "~tls~";
constexpr char PREAMBLE_NTLS[] = "gmssl";
constexpr size_t PREAMBLE_SIZE = 5;

secure::Session& session_of(Connection* c) { return *c->tls_session; }

long secure_write(Connection* c, const void* bytes, size_t n) {
  return secure::write(session_of(c), bytes, n);
}

long secure_read(Connection* c, void* bytes, size_t n) { return secure::read(session_of(c), bytes, n); }

// No close_notify: the server learns of the end from the closed socket, as in every other mode.
// The session is freed before the caller closes the socket (it gives the descriptor its blocking
// mode back, which must not touch a number that is in use again).
void secure_close(Connection* c) {
  secure::free_session(c->tls_session);
  c->tls_session = nullptr;
}

void say(const MessageCallback& to, const char* text) {
  if (to) to(ClientMessage{ClientMessageKind::SECURE_SETUP, text});
}

// Why a handshake failed, in the caller's terms.
ConnectFailure handshake_failure(const secure::Session& s) {
  switch (secure::last_error(s)) {
    case secure::Failure::untrusted: return ConnectFailure::CERTIFICATE;
    case secure::Failure::revoked: return ConnectFailure::CERTIFICATE_REVOKED;
    case secure::Failure::wrong_address: return ConnectFailure::CERTIFICATE_ADDRESS;
    case secure::Failure::closed: return ConnectFailure::CONNECTION_LOST;
    default: return ConnectFailure::SECURE_SESSION;
  }
}

secure::SessionPtr new_session(secure::Kind kind, platform::Socket fd, const char* host) {
  if (kind == secure::Kind::tls) return secure::client_tls(tls_context(), fd, host);
  const tlcp::Context* ctx = ntls_context();
  return ctx ? secure::client_tlcp(*ctx, fd, host) : nullptr;
}

}  // namespace

const TransportOps SECURE_TRANSPORT = {secure_write, secure_read, secure_close};

ConnectFailure login_secure(Connection* c, secure::Kind kind, const char* host,
                            const char (&auth_str)[AUTH_STR_SIZE], const MessageCallback& to) {
  write_raw(c, kind == secure::Kind::tls ? PREAMBLE_TLS : PREAMBLE_NTLS, PREAMBLE_SIZE);
  unsigned char recv_k = 0;
  read_exact_raw(c, &recv_k, 1);
  // Made before the reply is looked at; it takes the socket only from the handshake on. A session
  // that is not kept is freed on return, before the caller closes the socket.
  secure::SessionPtr s = new_session(kind, socket_of(c), host);
  if (recv_k != result::LOGIN_ACCEPTED) return ConnectFailure::MODE_NOT_OFFERED;
  if (!s) {
    // Binding to the socket happens inside the session's creation here: one message covers both.
    say(to, "Initialize ssl structure failed");
    return ConnectFailure::SECURE_SESSION;
  }
  if (!secure::handshake(*s, LOGIN_BOUND_MS)) {
    say(to, "Connect ssl server failed");
    return handshake_failure(*s);
  }
  secure::set_timeouts(*s, LOGIN_BOUND_MS, LOGIN_BOUND_MS);
  c->tls_session = s.release();
  c->transport = &SECURE_TRANSPORT;

  // The whole buffer, zero fill included: the server reads exactly this many bytes.
  write_raw(c, auth_str, AUTH_STR_SIZE);
  unsigned char recv_buff[LOGIN_REPLY_MAX];
  if (read_some(c, recv_buff, sizeof recv_buff) < 1) fail_transport(c);
  std::memset(recv_buff + 1, 0, sizeof recv_buff - 1);
  secure::set_timeouts(*c->tls_session, 0, 0);
  return recv_buff[0] == result::LOGIN_ACCEPTED ? ConnectFailure::NONE : ConnectFailure::LOGIN_REFUSED;
}

}  // namespace vorn::client
