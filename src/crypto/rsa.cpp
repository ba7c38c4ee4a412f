// RSA block encryption with the server's public key; the key's random words come from the
// platform layer's secure generator.
#include "crypto/rsa.h"

#include <cstring>

#include "platform/random.h"

namespace vorn::crypto {

void block_to_digits(Digit d[RSA_DIGITS], const uint8_t* block) {
  for (int i = 0; i < RSA_DIGITS; ++i) {
    const uint8_t* b = block + 4 * i;
    d[i] = Digit{b[0]} | Digit{b[1]} << 8 | Digit{b[2]} << 16 | Digit{b[3]} << 24;
  }
}

void digits_to_block(uint8_t* block, const Digit d[RSA_DIGITS]) {
  for (int i = 0; i < RSA_DIGITS; ++i) {
    block[4 * i] = static_cast<uint8_t>(d[i]);
    block[4 * i + 1] = static_cast<uint8_t>(d[i] >> 8);
    block[4 * i + 2] = static_cast<uint8_t>(d[i] >> 16);
    block[4 * i + 3] = static_cast<uint8_t>(d[i] >> 24);
  }
}

namespace {

void encrypt_block(uint8_t* block, const Digit* e, const Digit* m) {
  Digit x[RSA_DIGITS], y[RSA_DIGITS];
  block_to_digits(x, block);
  big_mod_exp(y, x, e, m, RSA_DIGITS);
  digits_to_block(block, y);
  secure_wipe(x, sizeof x);
  secure_wipe(y, sizeof y);
}

}  // namespace

int rsa_encrypt_blocks(const uint8_t server_key[SERVER_KEY_SIZE], uint8_t* buf, int32_t len) {
  if (len < 0) return -1;
  Digit e[RSA_DIGITS], m[RSA_DIGITS];
  block_to_digits(e, server_key);
  block_to_digits(m, server_key + RSA_BLOCK);
  if (big_is_zero(e, RSA_DIGITS)) return -1;
  int32_t at = 0;
  for (; len - at >= RSA_BLOCK; at += RSA_BLOCK) encrypt_block(buf + at, e, m);
  // The final block always goes out: the tail (possibly empty) padded with zeros.
  uint8_t last[RSA_BLOCK] = {};
  std::memcpy(last, buf + at, static_cast<size_t>(len - at));
  encrypt_block(last, e, m);
  std::memcpy(buf + at, last, RSA_BLOCK);
  secure_wipe(last, sizeof last);
  return 0;
}

bool random_fill(void* out, size_t n) { return platform::secure_random(out, n); }

uint32_t random_key_word() { return platform::secure_random_word(); }

}  // namespace vorn::crypto
