// The TLS backend: an OpenSSL SSL object on the non-blocking socket. OpenSSL's own non-blocking
// contract fits the session's loops as it is: SSL_read and SSL_write report WANT_READ or
// WANT_WRITE, and a write that wants more is repeated with the bytes still unsent (partial writes
// and a moving buffer are allowed, since the caller's pointer advances between tries).
#include "secure/internal.h"

#include <arpa/inet.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace vorn::secure {

namespace {

// OpenSSL's queued reasons as one line ("" when the queue is empty); empties the queue.
std::string openssl_errors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// Classifies the failure of a certificate check.
Failure verify_failure(long v) {
  switch (v) {
    case X509_V_ERR_CERT_REVOKED: return Failure::revoked;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return Failure::wrong_address;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER: return Failure::other;
    default: return Failure::untrusted;
  }
}

// Turns a failed SSL call into an IoResult, recording the failure when it is one.
IoResult failed_call(Session& s, int rc, const char* what) {
  const int e = SSL_get_error(s.ssl, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ: return {Io::want_read, 0};
    case SSL_ERROR_WANT_WRITE: return {Io::want_write, 0};
    case SSL_ERROR_ZERO_RETURN: return {Io::done, 0};
    default: break;
  }
  const int saved_errno = errno;
  const unsigned long first = ERR_peek_error();
  std::string detail = openssl_errors();
  if (e == SSL_ERROR_SYSCALL && detail.empty())
    detail = saved_errno != 0 ? strerror(saved_errno) : "the peer closed the connection";
  Failure f = Failure::other;
  if (e == SSL_ERROR_SYSCALL && saved_errno == 0) f = Failure::closed;
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    f = Failure::closed;
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    f = Failure::untrusted;
  const long v = SSL_get_verify_result(s.ssl);
  if (v != X509_V_OK && ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    f = verify_failure(v);
    detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
  }
  fail(s, f, std::string(what) + ": " + detail);
  return {Io::failed, 0};
}

bool tls_handshake(Session& s, int64_t deadline_ms) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(s.ssl);
    if (rc == 1) return true;
    const IoResult r = failed_call(s, rc, s.server ? "accept" : "connect");
    if (r.io == Io::done) {  // close_notify before the handshake ended
      fail(s, Failure::closed, "the peer closed the connection during the handshake");
      return false;
    }
    if (r.io == Io::failed) return false;
    if (!wait_for(s, r.io == Io::want_read ? POLLIN : POLLOUT, deadline_ms)) return false;
  }
}

IoResult tls_read(Session& s, void* data, size_t n) {
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int rc = SSL_read_ex(s.ssl, data, n, &got);
  if (rc == 1) return {Io::done, static_cast<long>(got)};
  return failed_call(s, rc, "read");
}

IoResult tls_write(Session& s, const void* data, size_t n) {
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  const int rc = SSL_write_ex(s.ssl, data, n, &put);
  if (rc == 1) return {Io::done, static_cast<long>(put)};
  const IoResult r = failed_call(s, rc, "write");
  if (r.io == Io::done) {  // a write cannot succeed after the peer's close_notify
    fail(s, Failure::closed, "write: the peer closed the session");
    return {Io::failed, 0};
  }
  return r;
}

bool tls_pending(Session& s) { return SSL_pending(s.ssl) > 0; }

void tls_close(Session& s) {
  ERR_clear_error();
  (void)SSL_shutdown(s.ssl);  // one try: close_notify goes out if the socket takes it now
  ERR_clear_error();
}

void tls_release(Session& s) {
  SSL_free(s.ssl);
  s.ssl = nullptr;
}

std::string tls_protocol(const Session& s) { return SSL_get_version(s.ssl); }

std::string tls_cipher(const Session& s) {
  const char* name = SSL_get_cipher_name(s.ssl);
  return name != nullptr ? name : "";
}

bool tls_peer_authenticated(const Session& s) {
  return SSL_get0_peer_certificate(s.ssl) != nullptr && SSL_get_verify_result(s.ssl) == X509_V_OK;
}

// The SSL object on fd with our modes, or null.
SSL* new_ssl(SSL_CTX* ctx, int fd) {
  if (ctx == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ssl;
}

SessionPtr wrap(SSL* ssl, int fd, bool server) {
  if (ssl == nullptr) return nullptr;
  SessionPtr s = make_session(TLS_BACKEND, fd, server);
  if (!s) {
    SSL_free(ssl);
    return nullptr;
  }
  s->ssl = ssl;
  return s;
}

}  // namespace

const Backend TLS_BACKEND = {Kind::tls, tls_handshake, tls_read,     tls_write,  tls_pending,
                             tls_close, tls_release,   tls_protocol, tls_cipher, tls_peer_authenticated};

SessionPtr client_tls(SSL_CTX* ctx, int fd, const std::string& host) {
  SSL* ssl = new_ssl(ctx, fd);
  if (ssl == nullptr) return nullptr;
  // The client always checks the server, whatever the context says, and against the address it
  // dialled as well as the CA: a certificate of the same CA for another machine must not pass.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  in_addr v4{};
  in6_addr v6{};
  const bool is_ip =
      inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (host.empty() || ok != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  SessionPtr s = wrap(ssl, fd, false);
  if (s) s->host = host;
  return s;
}

SessionPtr server_tls(SSL_CTX* ctx, int fd) {
  SSL* ssl = new_ssl(ctx, fd);
  if (ssl == nullptr) return nullptr;
  SSL_set_accept_state(ssl);
  return wrap(ssl, fd, true);
}

}  // namespace vorn::secure
