// The handshake's primitives: SM3 and the handshake hash, HMAC-SM3 and the TLS 1.2-style PRF
// built on it (each through the back end crypto_ops chooses), and on stock OpenSSL 3: SM2
// signatures "with Z" under the identifier 1234567812345678 (stock OpenSSL's default identifier
// is empty, the peers' is not), SM2 encryption of the pre-master secret, and random bytes.
#include "tlcp/tlcp_int.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::tlcp {

Digest sm3(ByteView data) { return crypto_ops().sm3.digest(data); }

Transcript::Transcript() : ops(&crypto_ops().sm3), state(ops->start()) {}
Transcript::~Transcript() { ops->free(state); }

void Transcript::add(ByteView data) { ops->add(state, data); }

Digest Transcript::peek() const { return ops->peek(state); }

Digest hmac_sm3(ByteView key, std::initializer_list<ByteView> parts) {
  const MacOps& hmac = crypto_ops().hmac_sm3;
  MacKey* k = hmac.make(key);
  const Digest d = hmac.mac(k, parts);
  hmac.free(k);
  return d;
}

// P_SM3 as RFC 5246 section 5 defines P_hash: A(0) = label || seed, A(i) = HMAC(secret, A(i-1)),
// output HMAC(secret, A(i) || label || seed) for i = 1, 2, ... truncated to n.
Bytes prf_sm3(ByteView secret, std::string_view label, ByteView seed, size_t n) {
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  Bytes out;
  out.reserve(n + 32);
  Digest a = hmac_sm3(secret, {label_seed});
  while (out.size() < n) {
    Digest block = hmac_sm3(secret, {a, label_seed});
    out.insert(out.end(), block.begin(), block.end());
    a = hmac_sm3(secret, {a});
  }
  out.resize(n);
  return out;
}

// The identifier goes on the signature context after init: OpenSSL 3.0 refuses it among the
// init parameters, and Z is computed only at the first update, so it still takes effect.

bool sm2_sign(EVP_PKEY* key, ByteView message, Bytes& signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  bool ok = md != nullptr && EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, SM2_ID, strlen(SM2_ID)) == 1 &&
            EVP_DigestSignUpdate(md, message.data(), message.size()) == 1 &&
            EVP_DigestSignFinal(md, nullptr, &len) == 1;
  if (ok) {
    signature.resize(len);
    ok = EVP_DigestSignFinal(md, signature.data(), &len) == 1;
    signature.resize(ok ? len : 0);
  }
  EVP_MD_CTX_free(md);
  return ok;
}

bool sm2_verify(EVP_PKEY* key, ByteView message, ByteView signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md != nullptr && EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set1_id(pctx, SM2_ID, strlen(SM2_ID)) == 1 &&
            EVP_DigestVerifyUpdate(md, message.data(), message.size()) == 1 &&
            EVP_DigestVerifyFinal(md, signature.data(), signature.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();  // a failed verification must not leave reasons for an unrelated caller
  return ok;
}

bool sm2_encrypt(EVP_PKEY* key, ByteView plain, Bytes& cipher) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1;
  if (ok) {
    cipher.resize(len);
    ok = EVP_PKEY_encrypt(ctx, cipher.data(), &len, plain.data(), plain.size()) == 1;
    cipher.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool sm2_decrypt(EVP_PKEY* key, ByteView cipher, Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &len, cipher.data(), cipher.size()) == 1;
  if (ok) {
    plain.resize(len);
    ok = EVP_PKEY_decrypt(ctx, plain.data(), &len, cipher.data(), cipher.size()) == 1;
    plain.resize(ok ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void random_bytes(uint8_t* out, size_t n) {
  if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) {
    fputs("vorn-tlcp: the random generator failed\n", stderr);
    abort();
  }
}

}  // namespace vorn::tlcp
