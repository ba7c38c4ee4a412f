// The channel hooks: an exclusive-or with the current 340-byte block, which is used ten times
// over (3400 bytes) before the generator makes the next one.
#include "crypto/channel.h"

#include <algorithm>
#include <cstring>

namespace vorn::crypto {

namespace {

// out[i] = in[i] ^ ks[i]; word-wide so the compiler can vectorise it.
inline void xor_run(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, k;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&k, ks + i, 8);
    a ^= k;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
}

}  // namespace

void channel_init(TuringHandle& recv_cipher, TuringHandle& send_cipher, const uint8_t* key, int length) {
  TuringHandle* states[2] = {&recv_cipher, &send_cipher};
  for (TuringHandle* h : states) {
    TuringHandle s = turing_new();
    turing_key(*s, key, length);
    turing_iv(*s, nullptr, 0);  // an empty IV always fits a key of at most 32 bytes
    turing_gen(*s, s->block);
    s->pos = 0;
    *h = std::move(s);
  }
}

void channel_apply_copy(TuringState& s, uint8_t* out, const uint8_t* in, size_t length) {
  while (length > 0) {
    // A run never crosses the end of the block; since 3400 is a multiple of 340, it never
    // crosses the point where the next block is due either.
    const size_t at = static_cast<size_t>(s.pos) % TURING_BLOCK;
    const size_t run = std::min(length, static_cast<size_t>(TURING_BLOCK) - at);
    xor_run(out, in, s.block + at, run);
    out += run;
    in += run;
    length -= run;
    s.pos += static_cast<int32_t>(run);
    if (s.pos == CHANNEL_REUSE) {
      turing_gen(s, s.block);
      s.pos = 0;
    }
  }
}

void channel_apply_long(TuringState& s, uint8_t* bytes, size_t length) {
  channel_apply_copy(s, bytes, bytes, length);
}

}  // namespace vorn::crypto
