// The process-wide TLS and NTLS client contexts: built on the first connect of their mode from
// the certificate files of that mode's folder, kept for the life of the process.
//
// Each mode reads only its own folder (ssl/ for "tls", gmssl/ for "gmssl"): a user of one mode
// needs no files of the other, and the own channel needs none at all. A context whose set-up
// failed half-way is dropped whole, so fixing the file and connecting again works without a
// restart. A loaded CRL is consulted for every certificate of the server's chain. Without a CRL
// file the set-up says so and goes on, as users of this console expect; a CRL file that is there
// but cannot be read or parsed (damaged, a folder, unreadable) stops it: a revoked server must not
// get in because its list was broken.
// What the server's certificate must name (the address connected to) is set per session, in
// transport_secure.cpp.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "client/internal.h"
#include "platform/files.h"
#include "tlcp/tlcp.h"

namespace vorn::client {
namespace {

// The contexts are built by whichever thread connects first in their mode (the debug monitor
// connects in the main connection's mode, on its own thread).
std::mutex g_setup_lock;

// The CRL files each mode reads (relative to the current directory).
constexpr const char* TLS_CRL = "ssl/crl.pem";
constexpr const char* NTLS_CRL = "gmssl/crl.pem";
SSL_CTX* g_tls_ctx = nullptr;
tlcp::Context* g_ntls_ctx = nullptr;

void say_text(const MessageCallback& say, const char* text) {
  if (say) say(ClientMessage{ClientMessageKind::SECURE_SETUP, text});
}

// Drops a half-built TLS context after its step's message.
SSL_CTX* tls_failed(SSL_CTX* ctx, const MessageCallback& say, const char* text) {
  say_text(say, text);
  SSL_CTX_free(ctx);
  ERR_clear_error();  // nothing of this attempt may show up as a later session's reason
  return nullptr;
}

// A CRL that did not load: the set-up goes on without one only when there is no file at all.
ConnectFailure crl_not_loaded(const char* path) {
  return platform::path_kind(path) == platform::PathKind::MISSING ? ConnectFailure::NONE
                                                                  : ConnectFailure::REVOCATION_LIST;
}

// The CRL goes into the context's store and is then really consulted: CRL_CHECK makes OpenSSL
// look the server's certificate up, CRL_CHECK_ALL every certificate above it as well (on its own,
// CRL_CHECK_ALL checks nothing). NONE also when there is no file (said, and no check is made).
ConnectFailure load_tls_crl(SSL_CTX* ctx, const MessageCallback& say) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_load_locations(store, TLS_CRL, nullptr) != 1) {
    say_text(say, "Load CA certificate revocation list file failed");
    ERR_clear_error();
    return crl_not_loaded(TLS_CRL);
  }
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  if (param == nullptr) return ConnectFailure::REVOCATION_LIST;
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  const int set = SSL_CTX_set1_param(ctx, param);
  X509_VERIFY_PARAM_free(param);
  return set == 1 ? ConnectFailure::NONE : ConnectFailure::REVOCATION_LIST;
}

SSL_CTX* build_tls_context(const MessageCallback& say, ConnectFailure& why) {
  why = ConnectFailure::SECURE_FILES;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls_failed(ctx, say, "Initialize ssl structure failed");
  if (SSL_CTX_load_verify_locations(ctx, "ssl/cacert.pem", nullptr) != 1)
    return tls_failed(ctx, say, "Load CA certificate file failed");
  if ((why = load_tls_crl(ctx, say)) != ConnectFailure::NONE) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  why = ConnectFailure::SECURE_FILES;
  if (SSL_CTX_use_certificate_file(ctx, "ssl/driver.crt", SSL_FILETYPE_PEM) != 1)
    return tls_failed(ctx, say, "Load driver certificate file failed");
  // Refused as well when the key does not belong to the certificate just loaded.
  if (SSL_CTX_use_PrivateKey_file(ctx, "ssl/driver.key", SSL_FILETYPE_PEM) != 1)
    return tls_failed(ctx, say, "Load driver private key file failed");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  why = ConnectFailure::NONE;
  return ctx;
}

// One load step of the NTLS context: the file, the engine's loader and the message of its failure.
struct NtlsStep {
  const char* path;
  bool (*load)(tlcp::Context&, const std::string&, std::string*);
  const char* failed;
};

// In this order: the engine checks each private key against the certificate loaded before it.
constexpr NtlsStep NTLS_IDENTITY[] = {
    {"gmssl/driver-sign.crt", tlcp::context_use_sign_cert, "Load driver signature certificate file failed"},
    {"gmssl/driver-sign.key", tlcp::context_use_sign_key, "Load driver signature private key file failed"},
    {"gmssl/driver-enc.crt", tlcp::context_use_enc_cert, "Load driver encrypt certificate file failed"},
    {"gmssl/driver-enc.key", tlcp::context_use_enc_key, "Load driver encrypt private key file failed"},
};

// The engine verifies the server always (there is no switch to turn it off), every certificate of
// the chain against a loaded CRL, and the signature certificate against the address.
tlcp::ContextPtr build_ntls_context(const MessageCallback& say, ConnectFailure& why) {
  why = ConnectFailure::SECURE_FILES;
  tlcp::ContextPtr ctx = tlcp::context_new(tlcp::Role::client);
  if (!tlcp::context_load_ca(*ctx, "gmssl/cacert.pem")) {
    say_text(say, "Load CA certificate chain file failed");
    return nullptr;
  }
  if (!tlcp::context_load_crl(*ctx, NTLS_CRL)) {
    say_text(say, "Load CA certificate revocation list chain file failed");
    if ((why = crl_not_loaded(NTLS_CRL)) != ConnectFailure::NONE) return nullptr;
    why = ConnectFailure::SECURE_FILES;
  }
  for (const NtlsStep& step : NTLS_IDENTITY) {
    if (!step.load(*ctx, step.path, nullptr)) {
      say_text(say, step.failed);
      return nullptr;
    }
  }
  why = ConnectFailure::NONE;
  return ctx;
}

}  // namespace

ConnectFailure setup_tls_contexts(secure::Kind kind, const MessageCallback& say) {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::lock_guard g(g_setup_lock);
  ConnectFailure why = ConnectFailure::NONE;
  if (kind == secure::Kind::tls) {
    if (g_tls_ctx == nullptr) g_tls_ctx = build_tls_context(say, why);
  } else if (g_ntls_ctx == nullptr) {
    g_ntls_ctx = build_ntls_context(say, why).release();
  }
  return why;
}

SSL_CTX* tls_context() {
  std::lock_guard g(g_setup_lock);
  return g_tls_ctx;
}

const tlcp::Context* ntls_context() {
  std::lock_guard g(g_setup_lock);
  return g_ntls_ctx;
}

void forget_tls_contexts() {
  std::lock_guard g(g_setup_lock);
  SSL_CTX_free(g_tls_ctx);
  g_tls_ctx = nullptr;
  tlcp::context_free(g_ntls_ctx);
  g_ntls_ctx = nullptr;
}

}  // namespace vorn::client
