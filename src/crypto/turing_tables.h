// The Turing cipher's three published constant tables (compiled in from turing_tables.cpp,
// which gen_turing_tables.py writes from the cipher's hexadecimal tables).
#pragma once

#include <cstdint>

namespace vorn::crypto {

// The 8-bit S-box: a permutation of 0..255.
extern const uint8_t TURING_SBOX[256];
// The 8-to-32-bit S-box.
extern const uint32_t TURING_QBOX[256];
// Entry x: the four bytes of 0xD02B4367 each multiplied by x in GF(2^8) (polynomial 0x14D).
extern const uint32_t TURING_MULTAB[256];

}  // namespace vorn::crypto
