// The arena's chunk rules (the 32,768 and 13,107 thresholds) and a random fill-and-verify.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "result/arena.h"

using namespace vorn::result;

namespace {

// True when b was cut from the same chunk as a, right after it.
bool adjacent(const char* a, size_t a_size, const char* b) { return a + a_size == b; }

}  // namespace

TEST(Arena, ChunkRules) {
  struct Case {
    const char* name;
    size_t first;       // bytes taken before the request under test
    size_t n;           // the request
    size_t chunks;      // chunk count after the request
    bool same_chunk;    // the request came right after the first piece
    bool current_kept;  // a further small request still comes from the first piece's chunk
  };
  const Case cases[] = {
      {"a small request starts the first chunk", 0, 100, 1, false, true},
      {"a request that fits is cut from the current chunk", 1000, 2000, 1, true, true},
      {"32767 bytes still share a chunk", 8, 32767, 1, true, true},
      {"32768 bytes get a chunk of their own", 8, 32768, 2, false, true},
      {"a request that fills the chunk exactly", ARENA_CHUNK_SIZE - 20000, 20000, 1, true, false},
      // 65536 - 52429 = 13107 left: a request that does not fit retires the chunk.
      {"13107 left: a new current chunk", ARENA_CHUNK_SIZE - 13107, 20000, 2, false, false},
      // 13108 left (more than 13107) but fewer than n: a dedicated chunk, the current one stays.
      {"13108 left: dedicated chunk, current kept", ARENA_CHUNK_SIZE - 13108, 20000, 2, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResultArena a{};
    // The bytes before the request, in pieces small enough to share the first chunk; `first` is
    // the last of them.
    char* first = nullptr;
    size_t first_size = 0;
    for (size_t left = k.first; left > 0; left -= first_size) {
      first_size = left < 30000 ? left : 30000;
      first = arena_alloc_bytes(&a, first_size);
    }
    char* p = arena_alloc_bytes(&a, k.n);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, k.n);
    EXPECT_EQ(a.chunk_count, k.chunks);
    if (first) {
      EXPECT_EQ(adjacent(first, first_size, p), k.same_chunk);
      char* next = arena_alloc_bytes(&a, 1);
      bool after_first = adjacent(first, first_size, next) || (k.same_chunk && adjacent(p, k.n, next));
      EXPECT_EQ(after_first, k.current_kept);
    }
    arena_release(&a);
    EXPECT_EQ(a.chunk_count, 0u);
    EXPECT_EQ(a.head, nullptr);
  }
}

TEST(Arena, DedicatedChunksHaveExactlyTheirSize) {
  ResultArena a{};
  arena_alloc_bytes(&a, 10);
  arena_alloc_bytes(&a, 100000);
  EXPECT_EQ(a.chunk_count, 2u);
  EXPECT_EQ(a.bytes_reserved, ARENA_CHUNK_SIZE + 100000);
  arena_release(&a);
}

TEST(Arena, AlignedPiecesStartOnEightBytes) {
  ResultArena a{};
  arena_alloc_bytes(&a, 3);
  for (size_t n : {1u, 7u, 16u, 33u}) {
    auto p = reinterpret_cast<uintptr_t>(arena_alloc(&a, n));
    EXPECT_EQ(p % 8, 0u) << n;
    arena_alloc_bytes(&a, 5);
  }
  // The bytes left are counted after the padding: 65536 - 65533 leaves none for an aligned piece.
  ResultArena b{};
  arena_alloc_bytes(&b, ARENA_CHUNK_SIZE - 3);
  arena_alloc(&b, 8);
  EXPECT_EQ(b.chunk_count, 2u);
  arena_release(&a);
  arena_release(&b);
}

TEST(Arena, RandomSizesFillAndVerify) {
  std::mt19937 rng(301);
  ResultArena a{};
  struct Piece {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Piece> pieces;
  size_t total = 0;
  for (int i = 0; i < 20000; ++i) {
    size_t n = (i % 500 == 0) ? rng() % 100000 : (rng() % 3 == 0 ? rng() % 4000 : rng() % 40);
    bool aligned = rng() % 2;
    auto* p = static_cast<unsigned char*>(aligned ? arena_alloc(&a, n) : arena_alloc_bytes(&a, n));
    if (aligned) { ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u); }
    auto fill = static_cast<unsigned char>(i);
    std::memset(p, fill, n);
    pieces.push_back({p, n, fill});
    total += n;
  }
  for (const Piece& pc : pieces)
    for (size_t k = 0; k < pc.n; ++k) ASSERT_EQ(pc.p[k], pc.fill);
  EXPECT_GE(a.bytes_reserved, total);
  // The waste rules keep the arena close to what it holds.
  EXPECT_LT(a.bytes_reserved, total + total / 4 + ARENA_CHUNK_SIZE);
  arena_release(&a);
}
