// The Turing cipher: key and IV set-up as published, and the generator in the reference's fast
// form: the 17-word register stays in place while a start offset moves, and the 17 rounds of
// one call are written out (a template instantiated per offset), so one call makes 340 bytes
// with no loop over rounds and no data movement. After 17 rounds of 5 steps the register is
// back in its starting arrangement, so every call starts at offset 0.
#include "crypto/turing.h"

#include <cstring>
#include <utility>

#include "crypto/bignum.h"
#include "crypto/turing_tables.h"

namespace vorn::crypto {

namespace {

constexpr uint32_t rotl(uint32_t w, unsigned r) { return r == 0 ? w : (w << r) | (w >> (32 - r)); }

// Byte i of w counted from the most significant.
constexpr uint32_t byte_of(uint32_t w, int i) { return (w >> (24 - 8 * i)) & 0xFF; }

uint32_t load_be(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

inline void store_be(uint8_t* b, uint32_t w) {
  b[0] = static_cast<uint8_t>(w >> 24);
  b[1] = static_cast<uint8_t>(w >> 16);
  b[2] = static_cast<uint8_t>(w >> 8);
  b[3] = static_cast<uint8_t>(w);
}

// The fixed (unkeyed) S-box on a whole word, one byte at a time from the most significant.
uint32_t fixed_s(uint32_t w) {
  for (int i = 0; i < 4; ++i) {
    const unsigned shift = 24 - 8 * i;
    const uint32_t b = TURING_SBOX[byte_of(w, i)];
    w = ((w ^ rotl(TURING_QBOX[b], 8 * i)) & ~(0xFFu << shift)) | (b << shift);
  }
  return w;
}

// The word-wide pseudo-Hadamard transform.
void mix_words(uint32_t* w, int n) {
  if (n < 1) return;
  uint32_t sum = 0;
  for (int i = 0; i < n - 1; ++i) sum += w[i];
  w[n - 1] += sum;
  for (int i = 0; i < n - 1; ++i) w[i] += w[n - 1];
}

// The keyed S-box with the byte roles rotated by r.
uint32_t keyed_s(const TuringState& s, uint32_t w, int r) {
  return s.S0[byte_of(w, r & 3)] ^ s.S1[byte_of(w, (r + 1) & 3)] ^ s.S2[byte_of(w, (r + 2) & 3)] ^
         s.S3[byte_of(w, (r + 3) & 3)];
}

// ---- The fast generator ----

constexpr int off(int zero, int i) { return (zero + i) % TURING_LFSR; }

// One register step with the register's logical start at physical offset Z: the new word
// replaces the oldest one, which makes offset Z + 1 the new start.
template <int Z>
inline __attribute__((always_inline)) void step(uint32_t* R) {
  const uint32_t r0 = R[off(Z, 0)];
  R[off(Z, 0)] = R[off(Z, 15)] ^ R[off(Z, 4)] ^ (r0 << 8) ^ TURING_MULTAB[r0 >> 24];
}

// The keyed S-box without rotation, on a word already rotated into place.
inline __attribute__((always_inline)) uint32_t s_plain(const TuringState& s, uint32_t w) {
  return s.S0[w >> 24] ^ s.S1[(w >> 16) & 0xFF] ^ s.S2[(w >> 8) & 0xFF] ^ s.S3[w & 0xFF];
}

// One round: five steps, five output words.
template <int Z>
inline __attribute__((always_inline)) void round(TuringState& s, uint8_t* out) {
  uint32_t* R = s.R;
  step<Z>(R);
  uint32_t a = R[off(Z + 1, 16)], b = R[off(Z + 1, 13)], c = R[off(Z + 1, 6)];
  uint32_t d = R[off(Z + 1, 1)], e = R[off(Z + 1, 0)];
  e += a + b + c + d;
  a += e, b += e, c += e, d += e;
  a = s_plain(s, a);
  b = s_plain(s, rotl(b, 8));
  c = s_plain(s, rotl(c, 16));
  d = s_plain(s, rotl(d, 24));
  e = s_plain(s, e);
  e += a + b + c + d;
  a += e, b += e, c += e, d += e;
  step<Z + 1>(R);
  step<Z + 2>(R);
  step<Z + 3>(R);
  a += R[off(Z + 4, 14)];
  b += R[off(Z + 4, 12)];
  c += R[off(Z + 4, 8)];
  d += R[off(Z + 4, 1)];
  e += R[off(Z + 4, 0)];
  store_be(out, a);
  store_be(out + 4, b);
  store_be(out + 8, c);
  store_be(out + 12, d);
  store_be(out + 16, e);
  step<Z + 4>(R);
}

template <size_t... I>
inline void all_rounds(TuringState& s, uint8_t* out, std::index_sequence<I...>) {
  (round<(5 * I) % TURING_LFSR>(s, out + 20 * I), ...);
}

}  // namespace

void TuringFree::operator()(TuringState* s) const {
  if (!s) return;
  secure_wipe(s, sizeof *s);
  delete s;
}

TuringHandle turing_new() { return TuringHandle(new TuringState{}); }

void turing_key(TuringState& s, const uint8_t* key, int length) {
  if (length < 0) length = 0;
  if (length > TURING_MAXKEY) length = TURING_MAXKEY;
  length &= ~3;
  s.keylen = length / 4;
  for (int i = 0; i < s.keylen; ++i) s.K[i] = fixed_s(load_be(key + 4 * i));
  for (int i = s.keylen; i < 8; ++i) s.K[i] = 0;
  mix_words(s.K, s.keylen);
  // The keyed S-boxes: table t chains byte t of every key word through the fixed S-box.
  uint32_t* tables[4] = {s.S0, s.S1, s.S2, s.S3};
  for (int t = 0; t < 4; ++t) {
    const unsigned shift = 24 - 8 * t;
    for (uint32_t j = 0; j < 256; ++j) {
      uint32_t w = 0, k = j;
      for (int i = 0; i < s.keylen; ++i) {
        k = TURING_SBOX[byte_of(s.K[i], t) ^ k];
        w ^= rotl(TURING_QBOX[k], static_cast<unsigned>(i + 8 * t));
      }
      tables[t][j] = (w & ~(0xFFu << shift)) | (k << shift);
    }
  }
}

int turing_iv(TuringState& s, const uint8_t* iv, int length) {
  if (length < 0 || (length & 3) != 0 || length + 4 * s.keylen > TURING_MAXKIV) return -1;
  uint32_t* R = s.R;
  int i = 0;
  for (int j = 0; j < length / 4; ++j) R[i++] = fixed_s(load_be(iv + 4 * j));
  for (int j = 0; j < s.keylen; ++j) R[i++] = s.K[j];
  R[i++] = static_cast<uint32_t>(s.keylen << 4) | static_cast<uint32_t>(length >> 2) | 0x01020300u;
  for (int j = 0; i < TURING_LFSR; ++i, ++j) R[i] = keyed_s(s, R[j] + R[i - 1], 0);
  mix_words(R, TURING_LFSR);
  return 0;
}

int turing_gen(TuringState& s, uint8_t* out) {
  all_rounds(s, out, std::make_index_sequence<TURING_LFSR>{});
  return TURING_BLOCK;
}

}  // namespace vorn::crypto
