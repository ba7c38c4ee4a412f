// Which back end runs each operation. The choice is fixed here from bench_tlcp's Op figures on
// x86-64 with AES-NI, AVX2 and PCLMUL (16 KiB pieces, medians in MB/s, libgcrypt 1.10.1 against
// OpenSSL 3.0 with our GHASH, on a machine shared with other work):
//
//   SM4-GCM seal, open    668, 606 against 108, 107    libgcrypt
//   SM4-CBC encryption     98 against 131               OpenSSL: each block waits for the one
//                                                       before it, and OpenSSL's one-block code
//                                                       is the quicker
//   SM4-CBC decryption    692 against 142               libgcrypt
//   HMAC-SM3              520 against 438               libgcrypt
//   SM3                   510 against 461               libgcrypt
//
// Without libgcrypt (a build without it, or an older library at run time) everything is OpenSSL's.
#include "tlcp/backend.h"

#include <atomic>

namespace vorn::tlcp {

namespace {

const CryptoOps& best_ops() {
  static const CryptoOps ops = [] {
    const CryptoOps* g = gcrypt_ops();
    if (g == nullptr) return openssl_ops();
    return CryptoOps{g->gcm, openssl_ops().cbc_encrypt, g->cbc_decrypt, g->hmac_sm3, g->sm3};
  }();
  return ops;
}

// Constant-initialised, so that a test may force a back end before main runs.
std::atomic<const CryptoOps*> forced{nullptr};

}  // namespace

const CryptoOps& crypto_ops() {
  const CryptoOps* f = forced.load(std::memory_order_acquire);
  return f != nullptr ? *f : best_ops();
}

bool use_backend(std::string_view name) {
  const CryptoOps* ops = nullptr;
  if (name == "openssl")
    ops = &openssl_ops();
  else if (name == "gcrypt")
    ops = gcrypt_ops();
  else if (name == "best")
    ops = &best_ops();
  if (ops == nullptr) return false;
  forced.store(ops, std::memory_order_release);
  return true;
}

}  // namespace vorn::tlcp
