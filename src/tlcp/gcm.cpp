// GCM with SM4 as its block cipher, for ECC-SM2-SM4-GCM-SM3. OpenSSL 3.0 has SM4 in ECB, CBC and
// CTR modes but no SM4-GCM, so the mode is put together here: the keystream from SM4-CTR, the
// tag from our own GHASH (the 8-bit table method: 16 lookups per 16-byte block, a 4 KiB table
// per key).
//
// Bit order is GCM's: bit 0 of a block is the most significant bit of its first byte; a block is
// held as two 64-bit halves, hi = bytes 0..7 and lo = bytes 8..15, each big-endian.
#include "tlcp/tlcp_int.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace vorn::tlcp {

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

void ecb_block(EVP_CIPHER_CTX* ecb, const uint8_t in[16], uint8_t out[16]) {
  int n = 0;
  if (EVP_EncryptUpdate(ecb, out, &n, in, 16) != 1 || n != 16) abort();
}

}  // namespace

// H = E_K(0); the table entry for byte bits b0..b7 (b0 the first bit) is the sum of bj * H x^j,
// where multiplying by x is a right shift with the 0xE1 reduction.
void gcm_init_key(RecordCipher& rc) {
  uint8_t zero[16] = {}, h[16];
  ecb_block(rc.ecb, zero, h);
  uint64_t vh = load_be64(h), vl = load_be64(h + 8);
  GhashTable& t = rc.ghash_table;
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
}

// Counter blocks start at J0 + 1 = nonce || 00000002. A record holds at most 1025 blocks, so the
// 32-bit counter never wraps and CTR's 128-bit increment gives the same blocks as GCM's inc32.
void gcm_crypt(RecordCipher& rc, const uint8_t iv12[12], const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t ctr[16];
  memcpy(ctr, iv12, 12);
  ctr[12] = 0, ctr[13] = 0, ctr[14] = 0, ctr[15] = 2;
  int len = 0;
  if (EVP_EncryptInit_ex(rc.ctx, nullptr, nullptr, nullptr, ctr) != 1) abort();
  if (n > 0 &&
      (EVP_EncryptUpdate(rc.ctx, out, &len, in, static_cast<int>(n)) != 1 || static_cast<size_t>(len) != n))
    abort();
}

void gcm_tag(const RecordCipher& rc, const uint8_t iv12[12], ByteView aad, const uint8_t* ct, size_t n,
             uint8_t tag[16]) {
  uint64_t hi = 0, lo = 0;
  ghash_blocks(hi, lo, rc.ghash_table, aad.data(), aad.size());
  ghash_blocks(hi, lo, rc.ghash_table, ct, n);
  hi ^= static_cast<uint64_t>(aad.size()) * 8;
  lo ^= static_cast<uint64_t>(n) * 8;
  gmul(hi, lo, rc.ghash_table);
  uint8_t j0[16], mask[16];
  memcpy(j0, iv12, 12);
  j0[12] = 0, j0[13] = 0, j0[14] = 0, j0[15] = 1;
  ecb_block(rc.ecb, j0, mask);
  store_be64(tag, hi);
  store_be64(tag + 8, lo);
  for (int i = 0; i < 16; ++i) tag[i] ^= mask[i];
}

}  // namespace vorn::tlcp
