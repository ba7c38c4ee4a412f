// The NTLS backend: a session of our TLCP engine (src/tlcp/) on the non-blocking socket. The
// engine runs its handshake with its own bounded waits, and after it switches to its non-blocking
// data phase, whose WANT_READ / WANT_WRITE answers fit the session's loops as OpenSSL's do.
#include "secure/internal.h"

namespace vorn::secure {

namespace {

// Errors not listed, such as cert_invalid or bad_finished, become other; only the text built by
// fail_from_engine still tells them apart.
Failure failure_of(tlcp::Error e) {
  switch (e) {
    case tlcp::Error::cert_untrusted:
    case tlcp::Error::cert_expired:
    case tlcp::Error::cert_key_usage:
    case tlcp::Error::no_certificate: return Failure::untrusted;
    case tlcp::Error::cert_revoked: return Failure::revoked;
    case tlcp::Error::cert_address: return Failure::wrong_address;
    case tlcp::Error::timeout: return Failure::timeout;
    case tlcp::Error::closed: return Failure::closed;
    default: return Failure::other;
  }
}

// Call it only after an engine call has failed, because the reason is read back from the engine. A
// timed-out read is recorded as Failure::timeout with a text of the form "read: ... (timeout)".
void fail_from_engine(Session& s, const char* what) {
  const tlcp::Error e = tlcp::session_error(*s.tlcp);
  fail(s, failure_of(e),
       std::string(what) + ": " + tlcp::session_error_text(*s.tlcp) + " (" + tlcp::error_name(e) + ")");
}

bool tlcp_handshake(Session& s, int64_t deadline_ms) {
  const int64_t left = deadline_ms - now_ms();
  // Returning here keeps a zero or negative value from reaching the engine as its timeout.
  if (left <= 0) {
    fail(s, Failure::timeout, "the handshake did not complete in time");
    return false;
  }
  // The deadline is a point on the clock of now_ms, so a deadline of 5000 at time 3200 gives the
  // engine 1800 ms.
  tlcp::session_set_timeout_ms(*s.tlcp, static_cast<int>(left));
  const bool ok = s.server ? tlcp::session_accept(*s.tlcp) : tlcp::session_connect(*s.tlcp);
  if (!ok) {
    fail_from_engine(s, s.server ? "accept" : "connect");
    return false;
  }
  tlcp::session_set_timeout_ms(*s.tlcp, 0);
  tlcp::session_set_nonblocking(*s.tlcp, true);
  return true;
}

IoResult tlcp_read(Session& s, void* data, size_t n) {
  const long r = tlcp::session_read(*s.tlcp, data, n);
  // Zero also counts as done, the answer the TLS backend gives after the peer's close_notify.
  if (r >= 0) return {Io::done, r};
  if (r == tlcp::WANT_READ) return {Io::want_read, 0};
  fail_from_engine(s, "read");
  return {Io::failed, 0};
}

IoResult tlcp_write(Session& s, const void* data, size_t n) {
  const long r = tlcp::session_write(*s.tlcp, data, n);
  if (r >= 0) return {Io::done, r};
  // Only WANT_WRITE asks for another try; other negative results are recorded as failures.
  if (r == tlcp::WANT_WRITE) return {Io::want_write, 0};
  fail_from_engine(s, "write");
  return {Io::failed, 0};
}

bool tlcp_pending(Session& s) { return tlcp::session_pending(*s.tlcp); }
void tlcp_close(Session& s) { tlcp::session_close(*s.tlcp); }
void tlcp_release(Session& s) { s.tlcp.reset(); }
std::string tlcp_protocol(const Session& s) { return tlcp::session_version(*s.tlcp) != 0 ? "NTLSv1.1" : ""; }

std::string tlcp_cipher(const Session& s) {
  const uint16_t suite = tlcp::session_suite(*s.tlcp);
  // Suite 0 is tested here because suite_name would turn it into "(none)", not an empty string.
  return suite != 0 ? tlcp::suite_name(suite) : "";
}

bool tlcp_peer_authenticated(const Session& s) { return tlcp::session_peer_authenticated(*s.tlcp); }

SessionPtr make(const tlcp::Context& ctx, int fd, bool server) {
  tlcp::SessionPtr engine = tlcp::session_new(ctx);
  if (!engine || !tlcp::session_set_fd(*engine, fd)) return nullptr;
  SessionPtr s = make_session(TLCP_BACKEND, fd, server);
  if (!s) return nullptr;
  // Only the address is stored, so the context must outlive the session's use of it.
  s->tlcp_ctx = &ctx;
  s->tlcp = std::move(engine);
  return s;
}

}  // namespace

// The entries are matched by position. tlcp_close and tlcp_release share a signature, as do
// tlcp_protocol and tlcp_cipher, so swapping them would still compile.
const Backend TLCP_BACKEND = {
    Kind::tlcp, tlcp_handshake, tlcp_read,     tlcp_write,  tlcp_pending,
    tlcp_close, tlcp_release,   tlcp_protocol, tlcp_cipher, tlcp_peer_authenticated};

SessionPtr client_tlcp(const tlcp::Context& ctx, int fd, const std::string& host) {
  // verify_peer_certs checks the address only for a non-empty host, so a client without one gets
  // no session.
  if (host.empty()) return nullptr;
  SessionPtr s = make(ctx, fd, false);
  if (!s) return nullptr;
  s->host = host;
  tlcp::session_set_peer_name(*s->tlcp, host);
  return s;
}

SessionPtr server_tlcp(const tlcp::Context& ctx, int fd) { return make(ctx, fd, true); }

}  // namespace vorn::secure
