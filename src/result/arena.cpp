// The result arena (arena.h): pieces of 65,536-byte chunks, handed out in order and released only
// all at once (a result's with result_free). The chunk rules keep big values from wasting a
// shared chunk and keep a nearly full chunk from being given up too early:
//   - a request of 32,768 bytes or more gets a chunk of exactly its size, never shared;
//   - a request that fits the current chunk is cut from it;
//   - when the current chunk has 13,107 bytes (a fifth) or fewer left, a new chunk replaces it;
//   - otherwise the request gets a chunk of its own and the current chunk stays for later ones.
// Aligned pieces (records) start on an 8-byte boundary; the bytes left are counted after that.
// A forward-only listing's row arena gives chunks back before the end (arena_recycle_below): each
// chunk carries the arena's tag of its last piece, and full-size chunks given back are reused.
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "result/arena.h"
#include "result/internal.h"
#include "result/result.h"

namespace vorn::result {

struct ArenaChunk {
  ArenaChunk* next;
  size_t size;  // bytes of data after the header
  size_t used;
  int64_t last_tag;  // the arena's tag when the chunk's last piece was cut (tags only grow)
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(ArenaChunk) % 8 == 0, "chunk data must start 8-byte aligned");
static_assert(ARENA_RETIRE_AT < ARENA_DEDICATED_AT && ARENA_DEDICATED_AT <= ARENA_CHUNK_SIZE,
              "a request small enough to share a chunk always fits a fresh one");

namespace {

ArenaChunk* new_chunk(ResultArena* a, size_t size) {
  ArenaChunk* c = nullptr;
  if (size == ARENA_CHUNK_SIZE && a->spare != nullptr) {
    c = a->spare;  // a recycled chunk: its old bytes are dead, only the header is renewed
    a->spare = c->next;
  } else {
    void* p = std::malloc(sizeof(ArenaChunk) + size);
    if (p == nullptr) throw std::bad_alloc();
    c = static_cast<ArenaChunk*>(p);
  }
  c->next = nullptr;
  c->size = size;
  c->used = 0;
  c->last_tag = a->tag;
  a->chunk_count++;
  a->bytes_reserved += size;
  return c;
}

char* dedicated(ResultArena* a, size_t n) {
  ArenaChunk* c = new_chunk(a, n);
  c->used = n;
  c->next = a->head;
  a->head = c;
  return c->data();
}

// The piece's place in its chunk: inside it, and aligned as asked.
[[maybe_unused]] bool piece_fits(const ArenaChunk* c, const char* piece, size_t n, size_t align) {
  const char* base = reinterpret_cast<const char*>(c + 1);
  return piece >= base && static_cast<size_t>(piece - base) + n <= c->size && c->used <= c->size &&
         reinterpret_cast<uintptr_t>(piece) % align == 0;
}

char* alloc(ResultArena* a, size_t n, size_t align) {
  assert(align == 1 || align == 8);
  if (n >= ARENA_DEDICATED_AT) return dedicated(a, n);
  if (a->current == nullptr) {
    ArenaChunk* c = new_chunk(a, ARENA_CHUNK_SIZE);
    c->next = a->head;  // joins the release list (at its head, which is where it goes when empty)
    a->head = c;
    a->current = c;
  }
  ArenaChunk* cur = a->current;
  size_t start = (cur->used + align - 1) & ~(align - 1);
  size_t left = start <= cur->size ? cur->size - start : 0;
  if (left >= n) {
    cur->used = start + n;
    cur->last_tag = a->tag;
    assert(piece_fits(cur, cur->data() + start, n, align));
    return cur->data() + start;
  }
  if (left <= ARENA_RETIRE_AT) {
    ArenaChunk* c = new_chunk(a, ARENA_CHUNK_SIZE);
    c->next = cur->next;
    cur->next = c;
    a->current = c;
    c->used = n;
    assert(piece_fits(c, c->data(), n, align));
    return c->data();
  }
  return dedicated(a, n);
}

}  // namespace

void* arena_alloc(ResultArena* arena, size_t n) { return alloc(arena, n, 8); }

char* arena_alloc_bytes(ResultArena* arena, size_t n) { return alloc(arena, n, 1); }

void* arena_alloc(ResultSet* result, size_t n) { return alloc(&result->arena, n, 8); }

char* arena_alloc_bytes(ResultSet* result, size_t n) { return alloc(&result->arena, n, 1); }

char* arena_copy_text(ResultSet* result, const char* text, size_t n) {
  char* p = alloc(&result->arena, n + 1, 1);
  if (n) std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

// The decoder's per-value calls: straight to the row arena, one call per piece.
void* row_alloc(ResultSet* result, size_t n) { return alloc(&result->row_arena, n, 8); }

char* row_alloc_bytes(ResultSet* result, size_t n) { return alloc(&result->row_arena, n, 1); }

void arena_release(ResultArena* arena) {
  for (ArenaChunk* list : {arena->head, arena->spare}) {
    for (ArenaChunk* c = list; c;) {
      ArenaChunk* next = c->next;
      std::free(c);
      c = next;
    }
  }
  *arena = ResultArena{};
}

void arena_recycle_below(ResultArena* arena, int32_t tag) {
  for (ArenaChunk** link = &arena->head; *link;) {
    ArenaChunk* c = *link;
    if (c == arena->current || c->last_tag >= tag) {
      link = &c->next;
      continue;
    }
    *link = c->next;
    arena->chunk_count--;
    arena->bytes_reserved -= c->size;
    if (c->size == ARENA_CHUNK_SIZE) {
      c->next = arena->spare;
      arena->spare = c;
    } else {
      std::free(c);
    }
  }
}

}  // namespace vorn::result
