// Clocks, sleeping, detached threads and secure random bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/random.h"

using namespace vorn::platform;

TEST(Clock, MonotonicMillisecondsAndSleep) {
  int64_t t0 = clock_ms();
  sleep_ms(15);
  int64_t t1 = clock_ms();
  EXPECT_GE(t1 - t0, 15);
  sleep_ms(0);
  EXPECT_GE(clock_ms(), t1);
  EXPECT_GT(wall_seconds(), 1600000000);  // after September 2020
}

TEST(Thread, DetachedThreadRunsWithItsArgument) {
  std::atomic<int> value{0};
  ASSERT_TRUE(start_detached_thread([](void* p) { static_cast<std::atomic<int>*>(p)->store(42); }, &value));
  for (int i = 0; i < 5000 && value.load() == 0; ++i) sleep_ms(1);
  EXPECT_EQ(value.load(), 42);
  EXPECT_FALSE(start_detached_thread(nullptr, nullptr));
}

TEST(Random, FillsEveryByte) {
  // Two 64-byte draws equal, or a draw with a zero byte at every place it was asked to fill, would
  // mean a broken source; either chance for a sound source is far below one in 2^256.
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(secure_random(a, sizeof a));
  ASSERT_TRUE(secure_random(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  unsigned char big[100000] = {};
  ASSERT_TRUE(secure_random(big, sizeof big));
  int zeros = 0;
  for (unsigned char ch : big) zeros += ch == 0;
  EXPECT_LT(zeros, 1000);  // about 390 expected
  EXPECT_NE(secure_random_word() | secure_random_word() | secure_random_word(), 0u);
  EXPECT_TRUE(secure_random(nullptr, 0));
}
