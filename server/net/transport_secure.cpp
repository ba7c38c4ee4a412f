// TLS ("~tls~") and NTLS ("gmssl") on vornd's side. The contexts are built once at start-up from
// the folder of --tls-dir (DIR/ssl/ for TLS, DIR/gmssl/ for NTLS, as scripts/make-test-pki lays
// them out); each mode is served when its folder exists. After the preamble the server answers
// "K" in the clear, runs the server handshake within the login deadline (a client certificate
// from our CA is required: a client without one, or from another CA, is refused there), then
// reads the 256-byte login block through the session: the login text, its zero and the zero fill.
// From then on every byte goes through the secure session (src/secure/), which allows the debug
// pipe's writer thread and the session's reader at once.
#include "net/transport.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "net/server.h"
#include "platform/net.h"
#include "secure/secure.h"
#include "tlcp/tlcp.h"

namespace vorn::server {
namespace {

using Clock = std::chrono::steady_clock;

// The login block of the secure modes: the text, its terminating zero and zero fill.
constexpr size_t LOGIN_BLOCK = 256;

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown reason";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// DIR/ssl: server.crt (may carry its chain), server.key, cacert.pem (the CA of the clients),
// crl.pem (optional).
bool load_tls(SecureContexts& c, const std::string& dir, std::string& why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return why = "TLS: cannot create a context", false;
  c.tls.reset(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // OpenSSL deciphers a record in place in its read buffer, where the login's plaintext would
  // stay until later records overwrite it: cleansed once the session has read it.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  const std::string cert = dir + "/server.crt", key = dir + "/server.key", ca = dir + "/cacert.pem",
                    crl = dir + "/crl.pem";
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    return why = "TLS: cannot load " + cert + ": " + openssl_reason(), false;
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return why = "TLS: cannot load " + key + " (or it does not fit the certificate): " + openssl_reason(),
           false;
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    return why = "TLS: cannot load " + ca + ": " + openssl_reason(), false;
  // The CA names in the certificate request let a client pick the right certificate.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str()))
    SSL_CTX_set_client_CA_list(ctx, names);
  if (is_file(crl)) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_load_file(store, crl.c_str()) != 1)
      return why = "TLS: cannot load " + crl + ": " + openssl_reason(), false;
    // CRL_CHECK makes the check happen at all; CRL_CHECK_ALL extends it to the whole chain.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  static const unsigned char id[] = "vornd";
  SSL_CTX_set_session_id_context(ctx, id, sizeof id - 1);
  return true;
}

// DIR/gmssl: server-sign.crt/.key, server-enc.crt/.key, cacert.pem, crl.pem (optional).
bool load_ntls(SecureContexts& c, const std::string& dir, std::string& why) {
  c.ntls = tlcp::context_new(tlcp::Role::server);
  struct Step {
    const char* file;
    bool (*load)(tlcp::Context&, const std::string&, std::string*);
  };
  const Step steps[] = {
      {"server-sign.crt", tlcp::context_use_sign_cert},
      {"server-sign.key", tlcp::context_use_sign_key},
      {"server-enc.crt", tlcp::context_use_enc_cert},
      {"server-enc.key", tlcp::context_use_enc_key},
      {"cacert.pem", tlcp::context_load_ca},
  };
  for (const Step& st : steps) {
    std::string detail;
    const std::string path = dir + "/" + st.file;
    if (!st.load(*c.ntls, path, &detail)) return why = "NTLS: cannot load " + path + ": " + detail, false;
  }
  const std::string crl = dir + "/crl.pem";
  std::string detail;
  if (is_file(crl) && !tlcp::context_load_crl(*c.ntls, crl, &detail))
    return why = "NTLS: cannot load " + crl + ": " + detail, false;
  tlcp::context_set_verify_peer(*c.ntls, true);
  return true;
}

// A secure write restarts its time-out whenever the backend has written a piece, so the time-out
// alone bounds only the wait for each piece. A write is made of chunks of one piece each (a TLS
// record; a batch of four NTLS records), each given what is left of the write's deadline.
constexpr size_t TLS_CHUNK = 16 * 1024;
constexpr size_t NTLS_CHUNK = 64 * 1024;

// The shared state of one secure transport. The session is freed before the socket is closed
// (it gives the socket back in blocking mode), when the last copy of the Transport goes.
struct SecureState {
  int fd = -1;
  secure::SessionPtr session;
  int read_ms = 0, send_ms = 0;  // the request and send time-outs
  size_t chunk = TLS_CHUNK;
  std::atomic<bool> closed{false};
  ~SecureState() {
    session.reset();
    if (fd >= 0) platform::sock_close(fd);
  }
};

// Writes all n bytes within the send time-out.
bool write_by_deadline(SecureState& st, const void* buf, size_t n) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(st.send_ms);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const int left = ms_until(deadline);
    if (left == 0) return false;
    secure::set_timeouts(*st.session, st.read_ms, left);
    const size_t k = std::min(n, st.chunk);
    if (secure::write(*st.session, p, k) != static_cast<long>(k)) return false;
    p += k;
    n -= k;
  }
  return true;
}

// Reads the 256-byte login block within the deadline; the text before its first zero. The block
// holds the password: it is wiped once the text is out (text is wiped by the session).
bool read_login_block(secure::Session& s, Clock::time_point deadline, std::string& text, std::string& why) {
  char block[LOGIN_BLOCK];
  struct Wipe {
    char* p;
    ~Wipe() { OPENSSL_cleanse(p, LOGIN_BLOCK); }
  } wipe{block};
  size_t got = 0;
  while (got < LOGIN_BLOCK) {
    const int left = ms_until(deadline);
    if (left == 0) return why = "the login did not arrive in time", false;
    secure::set_timeouts(s, left, left);
    const long r = secure::read(s, block + got, LOGIN_BLOCK - got);
    if (r <= 0)
      return why = "the login did not arrive: " + (r == 0 ? "closed" : secure::last_error_text(s)), false;
    got += static_cast<size_t>(r);
  }
  text.reserve(LOGIN_BLOCK);  // no growth that would leave a copy in freed memory
  text.assign(block, std::find(block, block + LOGIN_BLOCK, '\0'));
  return true;
}

}  // namespace

void SslCtxDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

bool load_secure_contexts(SecureContexts& c, const std::string& dir, std::string& why) {
  const bool tls = is_dir(dir + "/ssl"), ntls = is_dir(dir + "/gmssl");
  if (!tls && !ntls)
    return why = "--tls-dir " + dir + ": neither " + dir + "/ssl nor " + dir + "/gmssl exists", false;
  if (tls && !load_tls(c, dir + "/ssl", why)) return false;
  if (ntls && !load_ntls(c, dir + "/gmssl", why)) return false;
  return true;
}

TransportStart secure_transport(const Server& sv, int fd, Preamble p, Clock::time_point deadline) {
  TransportStart s;
  const char* mode = p == Preamble::TLS ? "TLS" : "NTLS";
  const bool served = p == Preamble::TLS ? sv.secure.tls != nullptr : sv.secure.ntls != nullptr;
  if (!served) {
    s.why = std::string(mode) + " is not served (start vornd with --tls-dir)";
    return s;
  }
  if (!platform::sock_send_all(fd, "K", 1)) {
    s.why = std::string(mode) + ": the client left after its preamble";
    return s;
  }
  auto st = std::make_shared<SecureState>();
  st->session = p == Preamble::TLS ? secure::server_tls(sv.secure.tls.get(), fd)
                                   : secure::server_tlcp(*sv.secure.ntls, fd);
  if (!st->session) {
    s.why = std::string(mode) + ": cannot create a session";
    return s;
  }
  secure::Session& ses = *st->session;
  const int left = ms_until(deadline);
  std::string login;
  if (left == 0 || !secure::handshake(ses, left)) {
    s.why = std::string(mode) +
            " handshake failed: " + (left == 0 ? std::string("no time left") : secure::last_error_text(ses));
  } else if (!read_login_block(ses, deadline, login, s.why)) {
    s.why = std::string(mode) + ": " + s.why;
  }
  if (!s.why.empty()) {
    // After "K" the stream belongs to the protocol: a refusal byte in the clear would only be
    // garbage to the client. End our side instead (the caller's refusal byte then goes nowhere);
    // the session goes with st, before the caller closes fd.
    ::shutdown(fd, SHUT_WR);
    return s;
  }
  // A request may stall half-sent for the request time-out, and a client that reads nothing
  // loses its session after the send time-out, as on the other transports (the session's socket
  // is non-blocking, so the socket's own SO_SNDTIMEO does not reach it).
  st->read_ms = sv.cfg.request_timeout * 1000;
  st->send_ms = sv.cfg.send_timeout * 1000;
  st->chunk = p == Preamble::TLS ? TLS_CHUNK : NTLS_CHUNK;
  secure::set_timeouts(ses, st->read_ms, st->send_ms);
  st->fd = fd;
  Transport t;
  t.fd = fd;
  t.read = [st](void* buf, size_t n) -> ssize_t { return secure::read(*st->session, buf, n); };
  t.write = [st](const void* buf, size_t n) { return write_by_deadline(*st, buf, n); };
  t.pending = [st] { return secure::pending(*st->session); };
  t.close = [st] {
    if (st->closed.exchange(true)) return;
    secure::close(*st->session);
    platform::sock_shutdown(st->fd);  // wakes a thread waiting on the socket; the descriptor goes with st
  };
  s.ok = true;
  s.transport = std::move(t);
  s.login_prefix = std::move(login);
  return s;
}

}  // namespace vorn::server
