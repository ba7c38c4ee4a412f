// The peer's certificates: parsed from the Certificate message, given the SM2 identifier, checked
// for their roles, and verified twice against the context's CA file (once with the encryption
// certificate as leaf, once with the signature certificate), with the CRLs when loaded, the TLS
// purpose of the peer's side and, for a server, the address the client connected to.
//
// CRLs: stock OpenSSL verifies a CRL's SM2 signature with its default (empty) identifier; CRLs
// made by the peers' own tools are signed under 1234567812345678. The verify callback accepts a
// CRL whose signature fails the stock check only if it verifies under that identifier with a key
// from the CA file.
#include "tlcp/tlcp_int.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace vorn::tlcp {

TrustStore::~TrustStore() {
  for (X509* c : cas) X509_free(c);
  for (X509_CRL* c : crls) X509_CRL_free(c);
}

bool set_sm2_id(X509* cert) {
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (id == nullptr || ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(SM2_ID),
                                             static_cast<int>(strlen(SM2_ID))) != 1) {
    ASN1_OCTET_STRING_free(id);
    return false;
  }
  X509_set0_distinguishing_id(cert, id);  // takes ownership
  return true;
}

VerifyResult parse_peer_certs(const std::vector<Bytes>& ders, std::vector<X509*>& out) {
  out.clear();
  if (ders.size() < 2)
    return {Error::no_certificate,
            ders.empty()
                ? "the peer sent no certificate"
                : "the peer sent one certificate; a signature and an encryption certificate are needed"};
  for (const Bytes& d : ders) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (x == nullptr || p != d.data() + d.size() || !set_sm2_id(x)) {
      X509_free(x);
      for (X509* c : out) X509_free(c);
      out.clear();
      ERR_clear_error();
      return {Error::decode, "a certificate of the peer cannot be parsed"};
    }
    out.push_back(x);
  }
  return {};
}

namespace {

Error map_verify_error(int code) {
  switch (code) {
    case X509_V_ERR_CERT_REVOKED: return Error::cert_revoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return Error::cert_expired;
    case X509_V_ERR_INVALID_PURPOSE: return Error::cert_key_usage;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return Error::cert_address;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return Error::cert_untrusted;
    default: return Error::cert_invalid;
  }
}

bool crl_signed_by_ca_with_id(const TrustStore& trust, X509_CRL* crl) {
  unsigned char* tbs = nullptr;
  const int n = i2d_re_X509_CRL_tbs(crl, &tbs);
  if (n <= 0) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(crl, &sig, nullptr);
  bool ok = false;
  for (X509* ca : trust.cas) {
    if (X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca);
    if (key != nullptr && sig != nullptr &&
        sm2_verify(key, ByteView(tbs, static_cast<size_t>(n)),
                   ByteView(ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig))))) {
      ok = true;
      break;
    }
  }
  OPENSSL_free(tbs);
  return ok;
}

int verify_callback(int ok, X509_STORE_CTX* sctx) {
  if (ok || X509_STORE_CTX_get_error(sctx) != X509_V_ERR_CRL_SIGNATURE_FAILURE) return ok;
  const auto* trust = static_cast<const TrustStore*>(X509_STORE_CTX_get_app_data(sctx));
  X509_CRL* crl = X509_STORE_CTX_get0_current_crl(sctx);
  if (trust != nullptr && crl != nullptr && crl_signed_by_ca_with_id(*trust, crl)) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  return 0;
}

// Key usage, when present, must fit the certificate's role in the handshake.
VerifyResult check_role(X509* cert, bool signing, const char* who) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || !EVP_PKEY_is_a(key, "SM2"))
    return {Error::cert_invalid, std::string(who) + " does not carry an SM2 key"};
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0) return {};
  const uint32_t ku = X509_get_key_usage(cert);
  if (signing && !(ku & KU_DIGITAL_SIGNATURE))
    return {Error::cert_key_usage, std::string(who) + " lacks the digitalSignature key usage"};
  if (!signing && !(ku & (KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)))
    return {Error::cert_key_usage, std::string(who) + " lacks the keyEncipherment or keyAgreement key usage"};
  return {};
}

}  // namespace

VerifyResult verify_peer_certs(const TrustStore& trust, const std::vector<X509*>& certs,
                               bool server_side_peer, const std::string& host, time_t at) {
  const char* side = server_side_peer ? "server" : "client";
  const std::string sign_who = std::string(side) + " signature certificate";
  const std::string enc_who = std::string(side) + " encryption certificate";
  if (certs.size() < 2)
    return {Error::no_certificate, std::string("the ") + side + " sent fewer than two certificates"};
  if (VerifyResult r = check_role(certs[0], true, sign_who.c_str()); r.error != Error::none) return r;
  if (VerifyResult r = check_role(certs[1], false, enc_who.c_str()); r.error != Error::none) return r;

  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  VerifyResult result;
  if (store == nullptr || untrusted == nullptr || sctx == nullptr) {
    result = {Error::internal, "out of memory while verifying certificates"};
  } else {
    for (X509* ca : trust.cas) X509_STORE_add_cert(store, ca);
    for (X509_CRL* crl : trust.crls) X509_STORE_add_crl(store, crl);
    X509_STORE_set_verify_cb(store, verify_callback);
  }
  // The encryption certificate first, as the peers do; then the signature certificate, which
  // alone carries the server's identity (it signs the key exchange that names the other).
  for (size_t leaf : {size_t{1}, size_t{0}}) {
    if (result.error != Error::none) break;
    while (sk_X509_num(untrusted) > 0) sk_X509_pop(untrusted);
    for (size_t i = 0; i < certs.size(); ++i)
      if (i != leaf) sk_X509_push(untrusted, certs[i]);
    if (X509_STORE_CTX_init(sctx, store, certs[leaf], untrusted) != 1) {
      result = {Error::internal, "cannot set up certificate verification"};
      break;
    }
    X509_STORE_CTX_set_app_data(sctx, const_cast<TrustStore*>(&trust));
    X509_STORE_CTX_set_purpose(sctx, server_side_peer ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    if (!trust.crls.empty())
      X509_STORE_CTX_set_flags(sctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    if (at != 0) X509_STORE_CTX_set_time(sctx, 0, at);
    if (leaf == 0 && !host.empty()) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      }
    }
    if (X509_verify_cert(sctx) != 1) {
      const int code = X509_STORE_CTX_get_error(sctx);
      const std::string& who = leaf == 0 ? sign_who : enc_who;
      result = {map_verify_error(code), who + ": " + X509_verify_cert_error_string(code)};
      if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH)
        result.text = who + " does not name " + host;
    }
    X509_STORE_CTX_cleanup(sctx);
  }
  X509_STORE_CTX_free(sctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

}  // namespace vorn::tlcp
