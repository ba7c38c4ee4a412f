// The Turing stream cipher (Rose and Hawkes, QUALCOMM, 2003) as published with its reference
// code: key set-up, IV set-up, and the fast keystream generator that yields 340 bytes a call.
// The channel hooks that apply it to a connection's byte stream are in channel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::crypto {

inline constexpr int TURING_MAXKEY = 32;  // bytes
inline constexpr int TURING_MAXKIV = 48;  // key and IV bytes together
inline constexpr int TURING_LFSR = 17;    // register words
inline constexpr int TURING_BLOCK = 340;  // keystream bytes per generator call

// One cipher instance with its current keystream block. About 4.5 KB; key material throughout,
// so it is wiped when released (TuringFree).
struct TuringState {
  int32_t keylen;           // key words in use, 0..8
  uint32_t K[8];            // key words after the fixed S-box and the word-wide mixing
  uint32_t R[TURING_LFSR];  // the shift register, in its starting arrangement between calls
  uint32_t S0[256], S1[256], S2[256], S3[256];  // the keyed S-box tables
  int32_t pos;  // keystream bytes used since `block` was made, 0..3399 (channel.h)
  uint8_t block[TURING_BLOCK];
};

// Wipes and frees a heap TuringState.
struct TuringFree {
  void operator()(TuringState* s) const;
};
using TuringHandle = std::unique_ptr<TuringState, TuringFree>;

// A new zero-filled state on the heap.
TuringHandle turing_new();

// Key set-up from length bytes of key, each 4-byte group a big-endian word. A length that is
// not a multiple of 4 is rounded down to one; one above 32 is cut to 32; a negative one counts
// as 0.
void turing_key(TuringState& s, const uint8_t* key, int length);

// IV set-up (after turing_key). Returns 0; -1, leaving the state as it was, when length is
// negative, not a multiple of 4, or length + 4 * keylen exceeds 48.
int turing_iv(TuringState& s, const uint8_t* iv, int length);

// Writes the next 340 keystream bytes to out (17 register steps of 5 words, each word
// big-endian). Returns 340.
int turing_gen(TuringState& s, uint8_t* out);

}  // namespace vorn::crypto
