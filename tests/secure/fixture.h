// Helpers of the secure-session tests: the test PKI and connected loopback sockets (both from
// tests/support), TLS and NTLS contexts built from the PKI's files the way the console and vornd
// build theirs, and whole reads from a session.
#pragma once

#include "secure/secure.h"
#include "tlcp/tlcp.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "../support/tcp_pair.h"
#include "../support/test_pki.h"

namespace secure_test {

// The PKI of scripts/make-test-pki, one per test process (tests/support/test_pki.h).
inline const std::string& pki_dir() { return vorn::testsupport::test_pki(); }
inline std::string pki(const std::string& rel) { return pki_dir() + "/" + rel; }

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS context from files of the PKI. cert empty: none; ca empty: no check of the peer (server);
// a CRL is checked for the whole chain. A server with a CA requires the client's certificate.
inline SslCtx tls_ctx(bool server, const std::string& cert, const std::string& key, const std::string& ca,
                      const std::string& crl = "") {
  SslCtx c(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!c) throw std::runtime_error("SSL_CTX_new");
  if (!cert.empty() && (SSL_CTX_use_certificate_file(c.get(), pki(cert).c_str(), SSL_FILETYPE_PEM) != 1 ||
                        SSL_CTX_use_PrivateKey_file(c.get(), pki(key).c_str(), SSL_FILETYPE_PEM) != 1))
    throw std::runtime_error("cannot load " + cert);
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(c.get(), pki(ca).c_str(), nullptr) != 1)
      throw std::runtime_error("CA " + ca);
    SSL_CTX_set_verify(c.get(), server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       nullptr);
  }
  if (!crl.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(c.get());
    if (X509_STORE_load_file(store, pki(crl).c_str()) != 1) throw std::runtime_error("CRL " + crl);
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  return c;
}

// An NTLS context from files of tlcp/ by stem ("srv-sign" loads srv-sign.crt and .key; sign
// empty: no certificates). A server with a CA requires the client's certificates.
inline vorn::tlcp::ContextPtr tlcp_ctx(bool server, const std::string& sign, const std::string& enc,
                                       const std::string& ca, const std::string& crl = "") {
  using namespace vorn::tlcp;
  ContextPtr c = context_new(server ? Role::server : Role::client);
  const auto f = [](const std::string& stem, const char* ext) { return pki("tlcp/" + stem + ext); };
  bool ok = true;
  if (!sign.empty())
    ok = context_use_sign_cert(*c, f(sign, ".crt")) && context_use_sign_key(*c, f(sign, ".key")) &&
         context_use_enc_cert(*c, f(enc, ".crt")) && context_use_enc_key(*c, f(enc, ".key"));
  if (ok && !ca.empty()) ok = context_load_ca(*c, pki("tlcp/" + ca));
  if (ok && !crl.empty()) ok = context_load_crl(*c, pki("tlcp/" + crl));
  if (!ok) throw std::runtime_error("cannot build the NTLS context");
  if (server) context_set_verify_peer(*c, !ca.empty());
  return c;
}

// Reads n bytes from the session: all of them, or what came before it failed or closed.
inline std::string session_read(vorn::secure::Session& s, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const long r = vorn::secure::read(s, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// A connected pair of TCP sockets on 127.0.0.1: {client, server}.
using vorn::testsupport::tcp_pair;

}  // namespace secure_test
