// The OpenSSL 3 back end: SM4-CBC, HMAC-SM3 and SM3 through the EVP interfaces, and SM4-GCM put
// together here, since OpenSSL 3.0 has SM4 in ECB, CBC and CTR modes but no SM4-GCM: the
// keystream from SM4-CTR, the tag from our own GHASH (the 8-bit table method: 16 lookups per
// 16-byte block, a 4 KiB table per key).
//
// GHASH's bit order is GCM's: bit 0 of a block is the most significant bit of its first byte; a
// block is held as two 64-bit halves, hi = bytes 0..7 and lo = bytes 8..15, each big-endian.
#include "tlcp/backend.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace vorn::tlcp {

// ---- SM4-GCM: SM4-CTR and GHASH ----

// GHASH's multiplication table for one key H: entry n (two words) is the byte n times H.
using GhashTable = std::array<uint64_t, 512>;

struct GcmKey {
  EVP_CIPHER_CTX* ctr = nullptr;  // the keystream
  EVP_CIPHER_CTX* ecb = nullptr;  // H and the tag mask E(J0)
  GhashTable table{};
};

namespace {

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Reduction of the eight bits shifted out when a value is multiplied by x^8: bit i of the index
// leaves at step i + 1 and its 0xE1 pattern then moves 7 - i more places.
constexpr std::array<uint64_t, 256> make_rem8() {
  std::array<uint64_t, 256> r{};
  for (unsigned n = 0; n < 256; ++n)
    for (unsigned i = 0; i < 8; ++i)
      if (n & (1u << i)) r[n] ^= 0xE100000000000000ull >> (7 - i);
  return r;
}
constexpr std::array<uint64_t, 256> REM8 = make_rem8();

// Y = Y * H with the table of H (entry n = the byte n, MSB first, times H), by Horner's rule
// from the last byte: Z = Z * x^8 + T[byte].
void gmul(uint64_t& hi, uint64_t& lo, const GhashTable& t) {
  uint8_t x[16];
  store_be64(x, hi);
  store_be64(x + 8, lo);
  uint64_t zh = t[2 * x[15]], zl = t[2 * x[15] + 1];
  for (int k = 14; k >= 0; --k) {
    const unsigned rem = static_cast<unsigned>(zl & 0xFF);
    zl = (zl >> 8) | (zh << 56);
    zh = (zh >> 8) ^ REM8[rem];
    zh ^= t[2 * x[k]];
    zl ^= t[2 * x[k] + 1];
  }
  hi = zh;
  lo = zl;
}

void ghash_blocks(uint64_t& hi, uint64_t& lo, const GhashTable& t, const uint8_t* p, size_t n) {
  while (n >= 16) {
    hi ^= load_be64(p);
    lo ^= load_be64(p + 8);
    gmul(hi, lo, t);
    p += 16;
    n -= 16;
  }
  if (n > 0) {
    uint8_t last[16] = {};
    memcpy(last, p, n);
    hi ^= load_be64(last);
    lo ^= load_be64(last + 8);
    gmul(hi, lo, t);
  }
}

bool ecb_block(EVP_CIPHER_CTX* ecb, const uint8_t in[16], uint8_t out[16]) {
  int n = 0;
  return EVP_EncryptUpdate(ecb, out, &n, in, 16) == 1 && n == 16;
}

// H = E_K(0); the table entry for byte bits b0..b7 (b0 the first bit) is the sum of bj * H x^j,
// where multiplying by x is a right shift with the 0xE1 reduction.
bool ghash_init(GcmKey& g) {
  uint8_t zero[16] = {}, h[16];
  if (!ecb_block(g.ecb, zero, h)) return false;
  uint64_t vh = load_be64(h), vl = load_be64(h + 8);
  GhashTable& t = g.table;
  t.fill(0);
  for (unsigned bit = 0x80; bit > 0; bit >>= 1) {
    t[2 * bit] = vh;
    t[2 * bit + 1] = vl;
    const uint64_t carry = vl & 1;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (carry ? 0xE100000000000000ull : 0);
  }
  for (unsigned n = 1; n < 256; ++n) {
    unsigned top = 0x80;
    while (!(n & top)) top >>= 1;
    if (n == top) continue;
    t[2 * n] = t[2 * top] ^ t[2 * (n ^ top)];
    t[2 * n + 1] = t[2 * top + 1] ^ t[2 * (n ^ top) + 1];
  }
  OPENSSL_cleanse(h, sizeof h);
  return true;
}

void gcm_free(GcmKey* g) {
  if (g == nullptr) return;
  EVP_CIPHER_CTX_free(g->ctr);
  EVP_CIPHER_CTX_free(g->ecb);
  OPENSSL_cleanse(g->table.data(), sizeof g->table);
  delete g;
}

GcmKey* gcm_make(const uint8_t key[16]) {
  auto* g = new GcmKey;
  g->ctr = EVP_CIPHER_CTX_new();
  g->ecb = EVP_CIPHER_CTX_new();
  if (g->ctr == nullptr || g->ecb == nullptr ||
      EVP_EncryptInit_ex(g->ctr, EVP_sm4_ctr(), nullptr, key, nullptr) != 1 ||
      EVP_EncryptInit_ex(g->ecb, EVP_sm4_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(g->ecb, 0) != 1 || !ghash_init(*g)) {
    gcm_free(g);
    return nullptr;
  }
  return g;
}

// Counter blocks start at J0 + 1 = nonce || 00000002. A record holds at most 1025 blocks, so the
// 32-bit counter never wraps and CTR's 128-bit increment gives the same blocks as GCM's inc32.
bool gcm_crypt(GcmKey* g, const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t ctr[16];
  memcpy(ctr, nonce, 12);
  ctr[12] = 0, ctr[13] = 0, ctr[14] = 0, ctr[15] = 2;
  int len = 0;
  return EVP_EncryptInit_ex(g->ctr, nullptr, nullptr, nullptr, ctr) == 1 &&
         (n == 0 || (EVP_EncryptUpdate(g->ctr, out, &len, in, static_cast<int>(n)) == 1 &&
                     static_cast<size_t>(len) == n));
}

bool gcm_tag(const GcmKey* g, const uint8_t nonce[12], ByteView aad, const uint8_t* ct, size_t n,
             uint8_t tag[16]) {
  uint64_t hi = 0, lo = 0;
  ghash_blocks(hi, lo, g->table, aad.data(), aad.size());
  ghash_blocks(hi, lo, g->table, ct, n);
  hi ^= static_cast<uint64_t>(aad.size()) * 8;
  lo ^= static_cast<uint64_t>(n) * 8;
  gmul(hi, lo, g->table);
  uint8_t j0[16], mask[16];
  memcpy(j0, nonce, 12);
  j0[12] = 0, j0[13] = 0, j0[14] = 0, j0[15] = 1;
  if (!ecb_block(g->ecb, j0, mask)) return false;
  store_be64(tag, hi);
  store_be64(tag + 8, lo);
  for (int i = 0; i < 16; ++i) tag[i] ^= mask[i];
  return true;
}

bool gcm_seal(GcmKey* g, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
              uint8_t tag[16]) {
  return gcm_crypt(g, nonce, in, n, out) && gcm_tag(g, nonce, aad, out, n, tag);
}

// The tag is checked on the ciphertext before anything is deciphered.
bool gcm_open(GcmKey* g, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
              const uint8_t tag[16]) {
  uint8_t want[16];
  return gcm_tag(g, nonce, aad, in, n, want) && CRYPTO_memcmp(want, tag, 16) == 0 &&
         gcm_crypt(g, nonce, in, n, out);
}

// ---- SM4-CBC ----

template <int ENCRYPT>
CbcKey* cbc_make(const uint8_t key[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, nullptr, ENCRYPT) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return reinterpret_cast<CbcKey*>(ctx);
}

void cbc_free(CbcKey* k) { EVP_CIPHER_CTX_free(reinterpret_cast<EVP_CIPHER_CTX*>(k)); }

bool cbc_run(CbcKey* k, const uint8_t iv[16], uint8_t* data, size_t n) {
  auto* ctx = reinterpret_cast<EVP_CIPHER_CTX*>(k);
  int len = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
         EVP_CipherUpdate(ctx, data, &len, data, static_cast<int>(n)) == 1 && static_cast<size_t>(len) == n;
}

// ---- HMAC-SM3 ----

// One HMAC MAC object fetched once: fetching per record costs more than the MAC itself.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) abort();
  return mac;
}

MacKey* mac_make(ByteView key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  char digest_name[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still needs a non-null pointer for OpenSSL to take it as a key.
  static const uint8_t none = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params) != 1) abort();
  return reinterpret_cast<MacKey*>(ctx);
}

void mac_free(MacKey* k) { EVP_MAC_CTX_free(reinterpret_cast<EVP_MAC_CTX*>(k)); }

// Each MAC runs on a copy of the keyed context: the key is set once per direction, and every MAC
// starts from the same state whatever the last one left behind.
Digest mac_run(MacKey* k, std::initializer_list<ByteView> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(reinterpret_cast<EVP_MAC_CTX*>(k));
  Digest d{};
  size_t n = 0;
  if (ctx == nullptr) abort();
  for (ByteView p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) abort();
  if (EVP_MAC_final(ctx, d.data(), &n, d.size()) != 1 || n != 32) abort();
  EVP_MAC_CTX_free(ctx);
  return d;
}

// ---- SM3 ----

Digest sm3_digest(ByteView data) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sm3(), nullptr) != 1 || n != 32) abort();
  return d;
}

Sm3State* sm3_start() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sm3(), nullptr) != 1) abort();
  return reinterpret_cast<Sm3State*>(md);
}

void sm3_free(Sm3State* s) { EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(s)); }

void sm3_add(Sm3State* s, ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(reinterpret_cast<EVP_MD_CTX*>(s), data.data(), data.size()) != 1)
    abort();
}

Digest sm3_peek(const Sm3State* s) {
  Digest d{};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, reinterpret_cast<const EVP_MD_CTX*>(s)) != 1 ||
      EVP_DigestFinal_ex(copy, d.data(), &n) != 1 || n != 32)
    abort();
  EVP_MD_CTX_free(copy);
  return d;
}

}  // namespace

const CryptoOps& openssl_ops() {
  static const CryptoOps ops{
      {"openssl", gcm_make, gcm_free, gcm_seal, gcm_open},
      {"openssl", cbc_make<1>, cbc_free, cbc_run},
      {"openssl", cbc_make<0>, cbc_free, cbc_run},
      {"openssl", mac_make, mac_free, mac_run},
      {"openssl", sm3_digest, sm3_start, sm3_free, sm3_add, sm3_peek},
  };
  return ops;
}

}  // namespace vorn::tlcp
