// The Turing cipher against its published test vectors, and its tables against their
// definitions.
#include "crypto/turing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "crypto/turing_tables.h"

namespace vorn::crypto {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

const uint8_t TEST_KEY[] = "test key 128bits";

TEST(TuringVectors, OneChunkAndStream) {
  TuringHandle s = turing_new();
  turing_key(*s, TEST_KEY, 16);
  const uint8_t iv[4] = {0, 0, 0, 0};
  ASSERT_EQ(turing_iv(*s, iv, 4), 0);
  std::vector<uint8_t> stream;
  uint8_t block[TURING_BLOCK];
  while (stream.size() < 10019) {
    ASSERT_EQ(turing_gen(*s, block), TURING_BLOCK);
    stream.insert(stream.end(), block, block + TURING_BLOCK);
  }
  EXPECT_EQ(hex(stream.data(), 20), "69 66 26 bb dc 6e 09 f6 da 9a ba b5 b5 6c 14 87 82 46 df 18");
  EXPECT_EQ(hex(stream.data() + 9999, 20), "5d a8 8c ed 8a a6 55 ba 78 08 ef f8 cf 32 63 c0 75 e4 40 3c");
}

// The million key set-ups take seconds optimised and half a minute instrumented; the sanitizer
// build runs the same paths through the other cases (and the IV-iterated one).
#ifdef VORN_SANITIZED
#define SLOW_UNDER_SANITIZER(name) DISABLED_##name
#else
#define SLOW_UNDER_SANITIZER(name) name
#endif

TEST(TuringVectors, SLOW_UNDER_SANITIZER(KeyIterated)) {
  TuringHandle s = turing_new();
  turing_key(*s, TEST_KEY, 16);
  const uint8_t iv[4] = {0, 0, 0, 0};
  ASSERT_EQ(turing_iv(*s, iv, 4), 0);
  uint8_t buf[TURING_BLOCK];
  turing_gen(*s, buf);
  for (int i = 0; i < 999999; ++i) {
    turing_key(*s, buf, 20);
    ASSERT_EQ(turing_iv(*s, nullptr, 0), 0);
    turing_gen(*s, buf);
  }
  EXPECT_EQ(hex(buf, 20), "62 a4 e8 a7 b0 49 6d 45 9e 00 d5 5e 98 21 41 55 f9 68 81 8c");
}

TEST(TuringVectors, IvIterated) {
  TuringHandle s = turing_new();
  turing_key(*s, TEST_KEY, 16);
  ASSERT_EQ(turing_iv(*s, nullptr, 0), 0);
  uint8_t buf[TURING_BLOCK] = {};
  turing_gen(*s, buf);
  for (int i = 0; i < 999999; ++i) {
    ASSERT_EQ(turing_iv(*s, buf, 4), 0);
    turing_gen(*s, buf);
  }
  EXPECT_EQ(hex(buf, 20), "7e 37 ee 34 9c 06 14 72 20 cb b9 d3 f1 db c5 d0 ac 0f d5 cf");
}

// The Sbox is the RC4 state after keying RC4 with "Alan Turing" and generating 736 bytes.
TEST(TuringTables, SboxIsTheKeyedRc4State) {
  uint8_t st[256];
  for (int i = 0; i < 256; ++i) st[i] = static_cast<uint8_t>(i);
  const std::string key = "Alan Turing";
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + st[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xFF;
    std::swap(st[i], st[j]);
  }
  for (int n = 0, i = 0, j = 0; n < 736; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + st[i]) & 0xFF;
    std::swap(st[i], st[j]);
  }
  EXPECT_EQ(0, std::memcmp(st, TURING_SBOX, 256));
}

uint8_t gf_mult(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1, x <<= 1) {
    if (x & 0x100) x ^= 0x14D;
    if (b & 1) r ^= x;
  }
  return static_cast<uint8_t>(r);
}

TEST(TuringTables, MultabIsTheFieldProduct) {
  for (unsigned x = 0; x < 256; ++x) {
    uint32_t want = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = static_cast<uint8_t>(0xD02B4367u >> (24 - 8 * i));
      want |= uint32_t{gf_mult(byte, static_cast<uint8_t>(x))} << (24 - 8 * i);
    }
    ASSERT_EQ(TURING_MULTAB[x], want) << "entry " << x;
  }
}

std::string first_block(const uint8_t* key, int keylen) {
  TuringHandle s = turing_new();
  turing_key(*s, key, keylen);
  EXPECT_EQ(turing_iv(*s, nullptr, 0), 0);
  uint8_t out[TURING_BLOCK];
  turing_gen(*s, out);
  return hex(out, sizeof out);
}

// Key lengths are rounded down to whole words and cut to 32 bytes instead of aborting.
TEST(TuringKey, LengthIsRoundedAndCut) {
  uint8_t key[40];
  for (int i = 0; i < 40; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
  struct Case {
    int given, used;
  };
  for (Case c :
       {Case{33, 32}, Case{40, 32}, Case{30, 28}, Case{31, 28}, Case{5, 4}, Case{3, 0}, Case{-4, 0}}) {
    EXPECT_EQ(first_block(key, c.given), first_block(key, c.used)) << c.given;
  }
  // And the bytes that are dropped really are the ones past the rounded length.
  EXPECT_NE(first_block(key, 32), first_block(key, 28));
  TuringHandle s = turing_new();
  turing_key(*s, key, 33);
  EXPECT_EQ(s->keylen, 8);
}

// A bad IV length is refused and leaves the register as it was.
TEST(TuringIv, BadLengthIsRefusedWithoutChange) {
  uint8_t key[32] = {1, 2, 3};
  uint8_t iv[48] = {9};
  TuringHandle s = turing_new();
  turing_key(*s, key, 32);
  ASSERT_EQ(turing_iv(*s, iv, 16), 0);  // 16 + 32 = 48: the largest that fits
  uint32_t before[TURING_LFSR];
  std::memcpy(before, s->R, sizeof before);
  for (int len : {-4, 3, 6, 20, 48}) {
    EXPECT_EQ(turing_iv(*s, iv, len), -1) << len;
    EXPECT_EQ(0, std::memcmp(before, s->R, sizeof before)) << len;
  }
  turing_key(*s, key, 16);
  EXPECT_EQ(turing_iv(*s, iv, 32), 0);
  EXPECT_EQ(turing_iv(*s, iv, 36), -1);
}

}  // namespace
}  // namespace vorn::crypto
