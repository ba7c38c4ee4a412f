// The Turing cipher against its published test vectors, and its tables against their
// definitions.
#include "crypto/turing.h"

#include <gtest/gtest.h>

#include <cstring>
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
  EXPECT_EQ(hex(stream.data() + 9999, 20),
            "5d a8 8c ed 8a a6 55 ba 78 08 ef f8 cf 32 63 c0 75 e4 40 3c");
}

// The iterated cases take seconds optimised and many times that instrumented; the sanitizer
// build already runs every path of them through the other cases.
#ifdef VORN_SANITIZED
#define ITERATED(name) DISABLED_##name
#else
#define ITERATED(name) name
#endif

TEST(TuringVectors, ITERATED(KeyIterated)) {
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

TEST(TuringVectors, ITERATED(IvIterated)) {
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

}  // namespace
}  // namespace vorn::crypto
