// The context: its load steps from PEM files, each failing on its own with OpenSSL's reason, and
// its settings. A failed step leaves the context as it was, so a caller may report it and stop, or
// try another file.
#include "tlcp/tlcp_int.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace vorn::tlcp {

// Slots that were never loaded are null, which the free functions accept, so a half-loaded context
// can be destroyed. The CA certificates and CRLs are not freed here because the destructor of
// TrustStore does that.
Context::~Context() {
  X509_free(sign_cert);
  X509_free(enc_cert);
  EVP_PKEY_free(sign_key);
  EVP_PKEY_free(enc_key);
}

void ContextDeleter::operator()(Context* c) const { delete c; }
void context_free(Context* ctx) { delete ctx; }

ContextPtr context_new(Role role) {
  ContextPtr c(new Context);
  c->role = role;
  return c;
}

namespace {

// Stores OpenSSL's last reason (or the fallback) into detail and clears the error queue.
bool load_failed(std::string* detail, const std::string& path, const char* fallback) {
  // A queued OpenSSL reason wins over the fallback, which is used only when the queue is empty.
  // The result is false in either case, so a load step can return this call directly.
  const unsigned long e = ERR_peek_last_error();
  char buf[256];
  // buf stays unset when there is no error, so the line below must read it only under the same
  // condition.
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  if (detail) *detail = path + ": " + (e != 0 ? buf : fallback);
  ERR_clear_error();
  return false;
}

BIO* open_file(const std::string& path) { return BIO_new_file(path.c_str(), "r"); }

Bytes der_of(X509* x) {
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free. If encoding fails, the result is empty.
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Bytes out;
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

// A key must be SM2 and, when its certificate is loaded, belong to it.
bool key_fits(EVP_PKEY* key, X509* cert) {
  // A missing key or certificate passes, so the two may be loaded in either order; whichever comes
  // second is compared with the first.
  if (key == nullptr) return true;
  // EVP_PKEY_eq can also return negative values, so only 1 counts as a match.
  return cert == nullptr || EVP_PKEY_eq(X509_get0_pubkey(cert), key) == 1;
}

// Our own certificates must fit their role as the peers require it when they load theirs:
// signature with digitalSignature, encryption with keyEncipherment or dataEncipherment (or
// keyAgreement, which the client encryption certificates of this protocol carry).
const char* own_cert_problem(X509* x, bool signing) {
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (key == nullptr || !EVP_PKEY_is_a(key, "SM2")) return "the certificate does not carry an SM2 key";
  // A certificate without the key usage extension is not restricted to a use, so it is accepted
  // for either role.
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return nullptr;
  const uint32_t ku = X509_get_key_usage(x);
  if (signing && !(ku & (KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN)))
    return "the signature certificate lacks the digitalSignature key usage";
  // One of the three bits is enough: a certificate with keyAgreement alone passes.
  if (!signing && !(ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT)))
    return "the encryption certificate lacks the keyEncipherment key usage";
  return nullptr;
}

// Nothing in ctx changes until the new certificate has passed its checks, and each failure path
// after parsing frees x. Once a certificate and its key are both loaded, a different pair cannot
// replace them in the same context: the new certificate fails against the old key, and the new key
// fails against the old certificate.
bool use_cert(Context& ctx, const std::string& path, std::string* detail, bool signing) {
  BIO* bio = open_file(path);
  if (bio == nullptr) return load_failed(detail, path, "cannot open the file");
  // Only the first certificate in the file is used; further ones have to be added through
  // context_use_chain.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return load_failed(detail, path, "no certificate in the file");
  if (const char* problem = own_cert_problem(x, signing)) {
    X509_free(x);
    return load_failed(detail, path, problem);
  }
  EVP_PKEY* key = signing ? ctx.sign_key : ctx.enc_key;
  if (!key_fits(key, x)) {
    X509_free(x);
    return load_failed(detail, path, "the certificate does not match the private key loaded before it");
  }
  // The slot is a reference, so the assignment below changes the context's own pointer. The DER
  // copy is replaced together with it, so that both describe the same certificate.
  X509*& slot = signing ? ctx.sign_cert : ctx.enc_cert;
  X509_free(slot);
  slot = x;
  (signing ? ctx.sign_cert_der : ctx.enc_cert_der) = der_of(x);
  return true;
}

bool use_key(Context& ctx, const std::string& path, std::string* detail, bool signing) {
  BIO* bio = open_file(path);
  if (bio == nullptr) return load_failed(detail, path, "cannot open the file");
  // With no callback given, OpenSSL asks for the passphrase of an encrypted key on the terminal,
  // so this call can wait for input.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return load_failed(detail, path, "no private key in the file");
  // The type is tested here because key_fits accepts whatever key it gets while no certificate is
  // loaded.
  if (!EVP_PKEY_is_a(key, "SM2")) {
    EVP_PKEY_free(key);
    return load_failed(detail, path, "the key is not an SM2 key");
  }
  if (!key_fits(key, signing ? ctx.sign_cert : ctx.enc_cert)) {
    EVP_PKEY_free(key);
    return load_failed(detail, path, "the private key does not match its certificate");
  }
  EVP_PKEY*& slot = signing ? ctx.sign_key : ctx.enc_key;
  EVP_PKEY_free(slot);
  slot = key;
  return true;
}

}  // namespace

bool context_load_ca(Context& ctx, const std::string& path, std::string* detail) {
  BIO* bio = open_file(path);
  if (bio == nullptr) return load_failed(detail, path, "cannot open the file");
  // The parsed certificates are collected here first, so the trust store gets either the whole
  // batch or nothing. PEM blocks of other types are skipped by the reader.
  std::vector<X509*> got;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) got.push_back(x);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as "no start line"
  bool ok = !got.empty();
  // OpenSSL checks a certificate's SM2 signature with the identifier stored in that certificate,
  // so CA certificates need it as the peer's do in parse_peer_certs. One failure rejects the whole
  // batch.
  for (X509* x : got) ok = ok && set_sm2_id(x);
  if (!ok) {
    for (X509* x : got) X509_free(x);
    return load_failed(detail, path, "no certificate in the file");
  }
  // Ownership of the pointers passes to the trust store. Loading appends, so several CA files add
  // up, and loading one file twice stores its certificates twice.
  ctx.trust.cas.insert(ctx.trust.cas.end(), got.begin(), got.end());
  return true;
}

bool context_use_chain(Context& ctx, const std::string& path, std::string* detail) {
  BIO* bio = open_file(path);
  if (bio == nullptr) return load_failed(detail, path, "cannot open the file");
  std::vector<Bytes> got;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The chain keeps encoded bytes, not X509 objects, so x can be freed at once. File order is
    // preserved, and neither key type nor key usage is checked here.
    got.push_back(der_of(x));
    X509_free(x);
  }
  BIO_free(bio);
  // This must come before the empty check: load_failed prefers a queued reason, so a file without
  // certificates would otherwise be reported with OpenSSL's end-of-file error.
  ERR_clear_error();
  if (got.empty()) return load_failed(detail, path, "no certificate in the file");
  ctx.chain_der.insert(ctx.chain_der.end(), got.begin(), got.end());
  return true;
}

// Loading a first CRL changes how peers are verified: verify_peer_certs then turns on revocation
// checks for the whole chain. Each certificate in it needs a CRL from its issuer, and verification
// fails when one is missing.
bool context_load_crl(Context& ctx, const std::string& path, std::string* detail) {
  BIO* bio = open_file(path);
  if (bio == nullptr) return load_failed(detail, path, "cannot open the file");
  std::vector<X509_CRL*> got;
  while (X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) got.push_back(c);
  BIO_free(bio);
  ERR_clear_error();
  if (got.empty()) return load_failed(detail, path, "no certificate revocation list in the file");
  ctx.trust.crls.insert(ctx.trust.crls.end(), got.begin(), got.end());
  return true;
}

bool context_use_sign_cert(Context& ctx, const std::string& path, std::string* detail) {
  return use_cert(ctx, path, detail, true);
}
bool context_use_sign_key(Context& ctx, const std::string& path, std::string* detail) {
  return use_key(ctx, path, detail, true);
}
bool context_use_enc_cert(Context& ctx, const std::string& path, std::string* detail) {
  return use_cert(ctx, path, detail, false);
}
bool context_use_enc_key(Context& ctx, const std::string& path, std::string* detail) {
  return use_key(ctx, path, detail, false);
}

void context_set_verify_peer(Context& ctx, bool on) { ctx.verify_peer = on; }

bool context_set_suites(Context& ctx, const std::vector<uint16_t>& suites) {
  std::vector<uint16_t> known;
  // The caller's order is kept, while unknown and repeated values are dropped: a list of
  // ECDHE_SM4_CBC_SM3, an unknown value and ECDHE_SM4_CBC_SM3 again leaves one entry.
  for (uint16_t s : suites)
    if ((s == ECC_SM4_GCM_SM3 || s == ECC_SM4_CBC_SM3 || s == ECDHE_SM4_CBC_SM3) &&
        std::find(known.begin(), known.end(), s) == known.end())
      known.push_back(s);
  // An empty list selects the defaults. A list with only unknown values is different: it fails
  // below and leaves the earlier setting in place.
  if (suites.empty()) known = {ECC_SM4_GCM_SM3, ECC_SM4_CBC_SM3, ECDHE_SM4_CBC_SM3};
  if (known.empty()) return false;
  ctx.suites = known;
  return true;
}

// Zero and negative values select 30000 ms, so the limit cannot be switched off here.
void context_set_timeout_ms(Context& ctx, int ms) { ctx.timeout_ms = ms > 0 ? ms : 30000; }
// verify_peer_certs treats 0 as no fixed time, and OpenSSL then uses the current clock.
void context_set_verify_time(Context& ctx, time_t t) { ctx.verify_time = t; }

const char* suite_name(uint16_t suite) {
  switch (suite) {
    case ECC_SM4_CBC_SM3: return "ECC-SM2-SM4-CBC-SM3";
    case ECC_SM4_GCM_SM3: return "ECC-SM2-SM4-GCM-SM3";
    case ECDHE_SM4_CBC_SM3: return "ECDHE-SM2-SM4-CBC-SM3";
    default: return "(none)";
  }
}

// The switch has no default, so compilers can warn when a new Error value lacks a name. The return
// after it covers values outside the enumeration.
const char* error_name(Error e) {
  switch (e) {
    case Error::none: return "none";
    case Error::io: return "io";
    case Error::timeout: return "timeout";
    case Error::closed: return "closed";
    case Error::peer_alert: return "peer_alert";
    case Error::decode: return "decode";
    case Error::unexpected_message: return "unexpected_message";
    case Error::record_overflow: return "record_overflow";
    case Error::bad_record_mac: return "bad_record_mac";
    case Error::protocol_version: return "protocol_version";
    case Error::no_shared_suite: return "no_shared_suite";
    case Error::no_certificate: return "no_certificate";
    case Error::cert_untrusted: return "cert_untrusted";
    case Error::cert_revoked: return "cert_revoked";
    case Error::cert_expired: return "cert_expired";
    case Error::cert_key_usage: return "cert_key_usage";
    case Error::cert_address: return "cert_address";
    case Error::cert_invalid: return "cert_invalid";
    case Error::bad_signature: return "bad_signature";
    case Error::bad_finished: return "bad_finished";
    case Error::bad_key_exchange: return "bad_key_exchange";
    case Error::not_configured: return "not_configured";
    case Error::state: return "state";
    case Error::internal: return "internal";
  }
  return "unknown";
}

// The argument is a raw byte, so unlisted values need the default. Codes 0 to 110 follow the TLS
// alert numbers, while 200 to 205 belong to TLCP.
const char* alert_name(uint8_t code) {
  switch (code) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 21: return "decryption_failed";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 90: return "user_canceled";
    case 100: return "no_renegotiation";
    case 110: return "unsupported_extension";
    case 200: return "unsupported_site2site";
    case 201: return "no_area";
    case 202: return "unsupported_areatype";
    case 203: return "bad_ibcparam";
    case 204: return "unsupported_ibcparam";
    case 205: return "identity_need";
    default: return "unknown alert";
  }
}

}  // namespace vorn::tlcp
