// RSA block encryption with a server key, against OpenSSL's BN_mod_exp, and the random words.
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace vorn::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A server key from a little-endian exponent and modulus given as BIGNUM hex.
std::vector<uint8_t> key_of(const char* e_hex, const char* m_hex) {
  std::vector<uint8_t> key(SERVER_KEY_SIZE);
  BIGNUM* e = nullptr;
  BIGNUM* m = nullptr;
  BN_hex2bn(&e, e_hex);
  BN_hex2bn(&m, m_hex);
  BN_bn2lebinpad(e, key.data(), 32);
  BN_bn2lebinpad(m, key.data() + 32, 32);
  BN_free(e);
  BN_free(m);
  return key;
}

// A 256-bit modulus above 2^255 (odd) and a modulus below the blocks' range.
const char* BIG_M = "C7A3E2F1D5B4968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF";
const char* SMALL_M = "1000000000000000000000000000000000000000000000000000000000000061";

// The expected encryption of one 32-byte block: block^e mod m by OpenSSL (which reduces the
// block first; equal whenever e > 1).
std::vector<uint8_t> reference_block(const uint8_t* block, const std::vector<uint8_t>& key) {
  Bn x(BN_lebin2bn(block, 32, nullptr)), e(BN_lebin2bn(key.data(), 32, nullptr)),
      m(BN_lebin2bn(key.data() + 32, 32, nullptr)), y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_TRUE(BN_mod_exp(y.get(), x.get(), e.get(), m.get(), ctx));
  BN_CTX_free(ctx);
  std::vector<uint8_t> out(32);
  BN_bn2lebinpad(y.get(), out.data(), 32);
  return out;
}

TEST(RsaBlocks, EveryBlockAndTheZeroPaddedTail) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> key = key_of("10001", BIG_M);
  struct Case {
    int32_t len, written;
  };
  for (Case c : {Case{0, 32}, Case{1, 32}, Case{31, 32}, Case{32, 64}, Case{33, 64}, Case{64, 96},
                 Case{95, 96}, Case{254, 256}}) {
    std::vector<uint8_t> buf(static_cast<size_t>(c.written) + 8, 0xEE);
    for (int32_t i = 0; i < c.len; ++i) buf[i] = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> plain = buf;
    ASSERT_EQ(rsa_output_size(c.len), c.written);
    ASSERT_EQ(rsa_encrypt_blocks(key.data(), buf.data(), c.len), 0);
    for (int32_t at = 0; at < c.written; at += 32) {
      uint8_t block[32] = {};
      std::memcpy(block, plain.data() + at, static_cast<size_t>(std::min(32, c.len - at)));
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + at, buf.begin() + at + 32), reference_block(block, key))
          << "len " << c.len << " block at " << at;
    }
    // Nothing past the written blocks is touched.
    for (size_t i = static_cast<size_t>(c.written); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
    // A length that is a multiple of 32 ends in the all-zero block, which encrypts to zeros.
    if (c.len % 32 == 0) {
      for (int32_t i = c.len; i < c.written; ++i) EXPECT_EQ(buf[i], 0) << c.len;
    }
  }
}

TEST(RsaBlocks, ExponentOneLeavesBlocksAsTheyAre) {
  const std::vector<uint8_t> key = key_of("1", SMALL_M);
  std::vector<uint8_t> buf(64, 0);
  for (int i = 0; i < 32; ++i) buf[i] = static_cast<uint8_t>(0xF0 + i % 16);  // above the modulus
  const std::vector<uint8_t> plain = buf;
  ASSERT_EQ(rsa_encrypt_blocks(key.data(), buf.data(), 32), 0);
  EXPECT_EQ(buf, plain);
}

TEST(RsaBlocks, ValueOneEncryptsToItself) {
  for (const char* e : {"2", "3", "10001", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
    for (const char* m : {"2", "3", BIG_M, SMALL_M}) {
      std::vector<uint8_t> buf(64, 0);
      buf[0] = 1;
      const std::vector<uint8_t> key = key_of(e, m);
      ASSERT_EQ(rsa_encrypt_blocks(key.data(), buf.data(), 32), 0);
      EXPECT_EQ(buf[0], 1) << e << " " << m;
      for (int i = 1; i < 32; ++i) EXPECT_EQ(buf[i], 0) << e << " " << m;
    }
  }
}

// Byte 31 is the most significant byte: 80 at byte 31 is 2^255.
TEST(RsaBlocks, LittleEndianBlocks) {
  uint8_t block[32] = {};
  block[31] = 0x80;
  Digit d[8];
  block_to_digits(d, block);
  EXPECT_EQ(d[7], 0x80000000u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d[i], 0u);
  uint8_t back[32];
  digits_to_block(back, d);
  EXPECT_EQ(0, std::memcmp(back, block, 32));
  // And squared modulo BIG_M, as OpenSSL computes (2^255)^2.
  const std::vector<uint8_t> key = key_of("2", BIG_M);
  uint8_t buf[64] = {};
  buf[31] = 0x80;
  ASSERT_EQ(rsa_encrypt_blocks(key.data(), buf, 32), 0);
  uint8_t plain[32] = {};
  plain[31] = 0x80;
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), reference_block(plain, key));
}

TEST(RsaBlocks, ZeroExponentAndNegativeLengthAreRefused) {
  std::vector<uint8_t> buf(64, 0x42);
  EXPECT_EQ(rsa_encrypt_blocks(key_of("0", BIG_M).data(), buf.data(), 10), -1);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x42));
  EXPECT_EQ(rsa_encrypt_blocks(key_of("3", BIG_M).data(), buf.data(), -1), -1);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x42));
}

// Every bit of the words varies: a constant, a counter or a 16-bit source would show.
TEST(RandomKeyWord, AllBitsVary) {
  int ones[32] = {};
  const int draws = 2000;
  for (int i = 0; i < draws; ++i) {
    uint32_t w = random_key_word();
    for (int b = 0; b < 32; ++b) ones[b] += (w >> b) & 1;
  }
  for (int b = 0; b < 32; ++b) {
    EXPECT_GT(ones[b], draws / 2 - 200) << "bit " << b;
    EXPECT_LT(ones[b], draws / 2 + 200) << "bit " << b;
  }
}

}  // namespace
}  // namespace vorn::crypto
