// The channel hooks: the 3400-byte schedule, carrying the position across calls, both
// directions from one key.
#include "crypto/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace vorn::crypto {
namespace {

const uint8_t KEY[32] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1,  2,  3,  4,  5,  6,  7,  8,
                         9,    10,   11,   12,   13,   14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 0x7f};

// The generator's blocks as the cipher alone makes them, for comparison.
std::vector<uint8_t> generator_blocks(int count) {
  TuringHandle s = turing_new();
  turing_key(*s, KEY, 32);
  turing_iv(*s, nullptr, 0);
  std::vector<uint8_t> out(static_cast<size_t>(count) * TURING_BLOCK);
  for (int i = 0; i < count; ++i) turing_gen(*s, out.data() + i * TURING_BLOCK);
  return out;
}

// The keystream a direction applies to its first n bytes (zeros in, keystream out).
std::vector<uint8_t> keystream(TuringState& st, size_t n) {
  std::vector<uint8_t> z(n, 0);
  channel_apply(st, z.data(), n);
  return z;
}

TEST(ChannelSchedule, EachBlockServesThirtyFourHundredBytes) {
  TuringHandle recv, send;
  channel_init(recv, send, KEY, 32);
  const std::vector<uint8_t> blocks = generator_blocks(4);
  const size_t n = 3 * CHANNEL_REUSE + 17;
  const std::vector<uint8_t> ks = keystream(*send, n);
  for (size_t i = 0; i < n; ++i) {
    const size_t want = (i / CHANNEL_REUSE) * TURING_BLOCK + i % TURING_BLOCK;
    ASSERT_EQ(ks[i], blocks[want]) << "byte " << i;
  }
  // The named positions: 340 and 0 share a keystream byte, so do 3399 and 339; 3400 starts
  // the second block.
  EXPECT_EQ(ks[340], ks[0]);
  EXPECT_EQ(ks[3399], ks[339]);
  EXPECT_EQ(ks[3400], blocks[TURING_BLOCK]);
  EXPECT_NE(0, std::memcmp(&ks[3400], &ks[0], 340));
  EXPECT_EQ(send->pos, 17);
}

TEST(ChannelSchedule, BothDirectionsRunTheSameKeystream) {
  TuringHandle recv, send;
  channel_init(recv, send, KEY, 32);
  EXPECT_EQ(keystream(*recv, 2 * CHANNEL_REUSE + 5), keystream(*send, 2 * CHANNEL_REUSE + 5));
  EXPECT_EQ(recv->pos, 5);
}

// However a run is cut into calls, the result is the same: pos carries over.
TEST(ChannelSchedule, SplitCallsMatchOneCall) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(4 * CHANNEL_REUSE + 123);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  TuringHandle r0, whole;
  channel_init(r0, whole, KEY, 32);
  std::vector<uint8_t> expect = data;
  channel_encrypt(*whole, expect.data(), expect.size());

  const std::vector<std::vector<size_t>> cuts = {
      {1, 339, 1, 3059, 1},           // across the block end and the reuse point
      {3399, 1, 1, 3399},             // one byte either side of 3400
      {3400, 3400, 0, 3400},          // exact multiples, with an empty call
      {7, 13, 340, 680, 2048, 2049},  // sizes of the send side's items
  };
  for (const auto& pattern : cuts) {
    TuringHandle r, s;
    channel_init(r, s, KEY, 32);
    std::vector<uint8_t> got = data;
    size_t at = 0;
    for (size_t i = 0; at < got.size(); ++i) {
      size_t n = std::min(pattern[i % pattern.size()], got.size() - at);
      channel_encrypt(*s, got.data() + at, n);
      at += n;
    }
    EXPECT_EQ(got, expect);
  }
  // Random cuts too.
  TuringHandle r, s;
  channel_init(r, s, KEY, 32);
  std::vector<uint8_t> got = data;
  for (size_t at = 0; at < got.size();) {
    size_t n = std::min<size_t>(rng() % 5000, got.size() - at);
    channel_encrypt(*s, got.data() + at, n);
    at += n;
  }
  EXPECT_EQ(got, expect);
}

TEST(ChannelApply, RoundTripAndPrivateCopy) {
  std::vector<uint8_t> plain(10000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  TuringHandle r, s;
  channel_init(r, s, KEY, 32);
  std::vector<uint8_t> wire(plain.size());
  const std::vector<uint8_t> original = plain;
  channel_apply_copy(*s, wire.data(), plain.data(), 5);
  channel_apply_copy(*s, wire.data() + 5, plain.data() + 5, plain.size() - 5);
  EXPECT_EQ(plain, original);  // the caller's bytes are untouched
  EXPECT_NE(wire, plain);
  channel_decrypt(*r, wire.data(), wire.size());
  EXPECT_EQ(wire, plain);
}

TEST(ChannelInit, ReplacesEarlierStates) {
  TuringHandle r, s;
  channel_init(r, s, KEY, 32);
  std::vector<uint8_t> first = keystream(*s, 100);
  channel_init(r, s, KEY, 32);  // a new handshake starts the keystream over
  EXPECT_EQ(keystream(*s, 100), first);
  uint8_t other[32] = {};
  channel_init(r, s, other, 32);
  EXPECT_NE(keystream(*s, 100), first);
}

}  // namespace
}  // namespace vorn::crypto
