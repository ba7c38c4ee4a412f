// The libgcrypt back end (1.10 or later): SM4 in GCM and CBC mode, HMAC-SM3 and SM3. Its SM4 runs
// many blocks at once with AES-NI and AVX2 and its GHASH with PCLMUL; GCM, CBC decryption, SM3
// and the MAC are several times OpenSSL 3.0's here (see backend.cpp for the figures).
//
// Every handle is a libgcrypt handle used by one thread at a time (one per record direction, or
// per handshake hash), as libgcrypt asks. Closing a cipher or MAC handle wipes its key schedule.
#include "tlcp/backend.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>

namespace vorn::tlcp {

namespace {

// The oldest release whose SM4 has the many-blocks-at-once code this back end is chosen for.
constexpr const char* MIN_VERSION = "1.10.0";

// libgcrypt wants its version checked before the first call and its set-up declared finished.
// A program that set the library up itself keeps its own settings. A library that refuses SM3 or
// SM4 (as in FIPS mode) leaves every operation to OpenSSL, rather than failing a handshake later.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (gcry_check_version(MIN_VERSION) == nullptr) return false;
    } else {
      if (gcry_check_version(MIN_VERSION) == nullptr) return false;
      // Keys live in the handles' ordinary memory, as they do in OpenSSL's; no secure pool.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return gcry_cipher_test_algo(GCRY_CIPHER_SM4) == 0 && gcry_md_test_algo(GCRY_MD_SM3) == 0 &&
           gcry_mac_test_algo(GCRY_MAC_HMAC_SM3) == 0;
  }();
  return ready;
}

gcry_cipher_hd_t open_sm4(int mode, const uint8_t key[16]) {
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_SM4, mode, 0) != 0) return nullptr;
  if (gcry_cipher_setkey(h, key, 16) != 0) {
    gcry_cipher_close(h);
    return nullptr;
  }
  return h;
}

// ---- SM4-GCM ----

GcmKey* gcm_make(const uint8_t key[16]) {
  return reinterpret_cast<GcmKey*>(open_sm4(GCRY_CIPHER_MODE_GCM, key));
}

void gcm_free(GcmKey* k) { gcry_cipher_close(reinterpret_cast<gcry_cipher_hd_t>(k)); }

// A new nonce starts the mode afresh (counter, additional data, tag).
bool gcm_start(gcry_cipher_hd_t h, const uint8_t nonce[12], ByteView aad) {
  return gcry_cipher_setiv(h, nonce, 12) == 0 && gcry_cipher_authenticate(h, aad.data(), aad.size()) == 0;
}

bool gcm_seal(GcmKey* k, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
              uint8_t tag[16]) {
  auto h = reinterpret_cast<gcry_cipher_hd_t>(k);
  // libgcrypt names work in place by a null input.
  return gcm_start(h, nonce, aad) &&
         gcry_cipher_encrypt(h, out, n, in == out ? nullptr : in, in == out ? 0 : n) == 0 &&
         gcry_cipher_gettag(h, tag, 16) == 0;
}

// libgcrypt deciphers before it checks the tag: on a bad tag the plaintext is wiped at once.
bool gcm_open(GcmKey* k, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
              const uint8_t tag[16]) {
  auto h = reinterpret_cast<gcry_cipher_hd_t>(k);
  const bool ok = gcm_start(h, nonce, aad) &&
                  gcry_cipher_decrypt(h, out, n, in == out ? nullptr : in, in == out ? 0 : n) == 0 &&
                  gcry_cipher_checktag(h, tag, 16) == 0;
  if (!ok && n > 0) memset(out, 0, n);
  return ok;
}

// ---- SM4-CBC ----

CbcKey* cbc_make(const uint8_t key[16]) {
  return reinterpret_cast<CbcKey*>(open_sm4(GCRY_CIPHER_MODE_CBC, key));
}

void cbc_free(CbcKey* k) { gcry_cipher_close(reinterpret_cast<gcry_cipher_hd_t>(k)); }

bool cbc_encrypt(CbcKey* k, const uint8_t iv[16], uint8_t* data, size_t n) {
  auto h = reinterpret_cast<gcry_cipher_hd_t>(k);
  return gcry_cipher_setiv(h, iv, 16) == 0 && gcry_cipher_encrypt(h, data, n, nullptr, 0) == 0;
}

bool cbc_decrypt(CbcKey* k, const uint8_t iv[16], uint8_t* data, size_t n) {
  auto h = reinterpret_cast<gcry_cipher_hd_t>(k);
  return gcry_cipher_setiv(h, iv, 16) == 0 && gcry_cipher_decrypt(h, data, n, nullptr, 0) == 0;
}

// ---- HMAC-SM3 ----

MacKey* mac_make(ByteView key) {
  gcry_mac_hd_t h = nullptr;
  if (gcry_mac_open(&h, GCRY_MAC_HMAC_SM3, 0, nullptr) != 0 ||
      gcry_mac_setkey(h, key.data(), key.size()) != 0)
    abort();
  return reinterpret_cast<MacKey*>(h);
}

void mac_free(MacKey* k) { gcry_mac_close(reinterpret_cast<gcry_mac_hd_t>(k)); }

// A reset keeps the key and starts the next message.
Digest mac_run(MacKey* k, std::initializer_list<ByteView> parts) {
  auto h = reinterpret_cast<gcry_mac_hd_t>(k);
  Digest d{};
  size_t n = d.size();
  if (gcry_mac_reset(h) != 0) abort();
  for (ByteView p : parts)
    if (!p.empty() && gcry_mac_write(h, p.data(), p.size()) != 0) abort();
  if (gcry_mac_read(h, d.data(), &n) != 0 || n != d.size()) abort();
  return d;
}

// ---- SM3 ----

Digest sm3_digest(ByteView data) {
  Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SM3, d.data(), data.data(), data.size());
  return d;
}

Sm3State* sm3_start() {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SM3, 0) != 0) abort();
  return reinterpret_cast<Sm3State*>(h);
}

void sm3_free(Sm3State* s) { gcry_md_close(reinterpret_cast<gcry_md_hd_t>(s)); }

void sm3_add(Sm3State* s, ByteView data) {
  if (!data.empty()) gcry_md_write(reinterpret_cast<gcry_md_hd_t>(s), data.data(), data.size());
}

// The hash so far, from a copy: reading a libgcrypt hash ends it.
Digest sm3_peek(const Sm3State* s) {
  gcry_md_hd_t copy = nullptr;
  if (gcry_md_copy(&copy, reinterpret_cast<gcry_md_hd_t>(const_cast<Sm3State*>(s))) != 0) abort();
  const unsigned char* p = gcry_md_read(copy, GCRY_MD_SM3);
  if (p == nullptr) abort();
  Digest d{};
  memcpy(d.data(), p, d.size());
  gcry_md_close(copy);
  return d;
}

}  // namespace

const CryptoOps* gcrypt_ops() {
  static const CryptoOps ops{
      {"gcrypt", gcm_make, gcm_free, gcm_seal, gcm_open},
      {"gcrypt", cbc_make, cbc_free, cbc_encrypt},
      {"gcrypt", cbc_make, cbc_free, cbc_decrypt},
      {"gcrypt", mac_make, mac_free, mac_run},
      {"gcrypt", sm3_digest, sm3_start, sm3_free, sm3_add, sm3_peek},
  };
  return gcrypt_ready() ? &ops : nullptr;
}

}  // namespace vorn::tlcp
