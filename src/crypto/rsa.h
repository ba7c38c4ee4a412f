// RSA block encryption of the own channel's handshake, and the session key's random words.
//
// The server's public key travels as 64 bytes: the exponent, then the modulus, each a 256-bit
// little-endian number (byte 0 least significant). Blocks are raised to the exponent modulo the
// modulus with no padding scheme: that is what the server decrypts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"

namespace vorn::crypto {

inline constexpr int RSA_BLOCK = 32;        // bytes per block
inline constexpr int RSA_DIGITS = 8;        // digits per block
inline constexpr int SERVER_KEY_SIZE = 64;  // exponent block, then modulus block

// Reads a 32-byte little-endian block as 8 digits, and writes 8 digits back as 32 bytes.
void block_to_digits(Digit d[RSA_DIGITS], const uint8_t* block);
void digits_to_block(uint8_t* block, const Digit d[RSA_DIGITS]);

// Encrypts buf in place, 32 bytes at a time, with the exponent and modulus of server_key;
// the last 0..31 bytes are copied into a zero-filled block that is encrypted as well. So a
// buffer of length len is overwritten with rsa_output_size(len) bytes, and buf must have room
// for that many. Returns 0; -1 when len is negative or the exponent is all zero (a zero
// exponent is no key: nothing is written then).
int rsa_encrypt_blocks(const uint8_t server_key[SERVER_KEY_SIZE], uint8_t* buf, int32_t len);

// 32 * (floor(len / 32) + 1): the bytes rsa_encrypt_blocks writes for len >= 0.
inline constexpr int32_t rsa_output_size(int32_t len) { return RSA_BLOCK * (len / RSA_BLOCK + 1); }

// Fills n bytes from the operating system's cryptographically secure generator.
// Returns false only when the generator is unavailable, never with weaker bytes.
bool random_fill(void* out, size_t n);

// One uniformly random 32-bit word of session-key material from the system's secure generator.
// The process ends (with a message on standard error) if that generator is unavailable: a key
// word from anywhere else would be a weak key that still looks fine. The handshake itself uses
// random_fill and fails cleanly instead.
uint32_t random_key_word();

}  // namespace vorn::crypto
