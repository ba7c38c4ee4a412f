// The own channel's two keystream hooks. After the handshake every byte a connection sends is
// combined with the send keystream and every byte it receives with the receive keystream, in
// stream order, one keystream position per byte; the server does the same on its side, so
// skipping or repeating a single byte puts the channel out of step for good.
//
// Schedule (what the server applies too): byte i of a direction uses byte i mod 340 of
// generator block floor(i / 3400). Each 340-byte block serves 3400 consecutive bytes before the
// generator is stepped; block 0 is made at set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/turing.h"

namespace vorn::crypto {

inline constexpr int CHANNEL_REUSE = 3400;  // bytes served by one generator block

// Creates both directions' states from the session key (32 bytes in the channel): for each,
// recv first, key set-up, an empty IV, the first block, position 0. Both therefore run through
// identical keystreams. Replaces (and wipes) any states the handles held.
void channel_init(TuringHandle& recv_cipher, TuringHandle& send_cipher, const uint8_t* key, int length);

// Combines length bytes in place with the keystream of state and advances it by length.
// Encrypting and decrypting are the same operation; the two names say which state to pass.
void channel_apply_long(TuringState& state, uint8_t* bytes, size_t length);
inline void channel_apply(TuringState& state, uint8_t* bytes, size_t length) {
  // Tags and integers are enciphered a few bytes at a time: keep them off the call path when
  // they stay within the current block (and so cannot reach the point where the next is due).
  const size_t at = static_cast<size_t>(state.pos) % TURING_BLOCK;
  if (length <= 16 && at + length < static_cast<size_t>(TURING_BLOCK)) {
    for (size_t i = 0; i < length; ++i) bytes[i] ^= state.block[at + i];
    state.pos += static_cast<int32_t>(length);
    return;
  }
  channel_apply_long(state, bytes, length);
}
inline void channel_encrypt(TuringState& send_cipher, uint8_t* bytes, size_t length) {
  channel_apply(send_cipher, bytes, length);
}
inline void channel_decrypt(TuringState& recv_cipher, uint8_t* bytes, size_t length) {
  channel_apply(recv_cipher, bytes, length);
}

// out = in combined with the keystream (one pass instead of a copy and an in-place pass): for
// a large item that is enciphered into a private copy while the caller's bytes stay unchanged.
// out and in may be the same buffer; they must not otherwise overlap.
void channel_apply_copy(TuringState& state, uint8_t* out, const uint8_t* in, size_t length);

}  // namespace vorn::crypto
