// The block arena that every result owns: pieces of 65,536-byte chunks, handed out in order and
// released all at once. A ResultSet keeps two (result.h): one for its column records and message
// texts, one for its rows, which a forward-only listing recycles as it goes.
//
// A piece is either aligned to 8 bytes (records) or packed byte by byte (value bytes and texts);
// numbers inside packed values are therefore not aligned: read them with memcpy (result.h's value
// accessors do), never by casting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::result {

constexpr size_t ARENA_CHUNK_SIZE = 65536;
constexpr size_t ARENA_DEDICATED_AT = 32768;  // requests this large get a chunk of their own
constexpr size_t ARENA_RETIRE_AT = 13107;     // a chunk with this little left is given up

struct ArenaChunk;  // header followed by its bytes; see arena.cpp

// The arena itself. Zero-initialised ({}) it is empty and ready; arena_release empties it again.
// Chunks given back early (arena_recycle_below) remember the highest `tag` (row index) cut from
// them; full-size ones are kept in `spare` for reuse instead of being freed.
struct ResultArena {
  ArenaChunk* head;     // list of every chunk in use (the release list)
  ArenaChunk* current;  // the chunk small requests are cut from, or null before the first
  size_t chunk_count;
  size_t bytes_reserved;  // sum of the sizes of the chunks in use
  ArenaChunk* spare;      // full-size chunks given back, ready for reuse (not counted above)
  int32_t tag;            // stamped on every chunk a piece is cut from (the row being stored)
};

// --- arena.cpp ---

// n bytes, 8-byte aligned (records), following the chunk rules of arena.cpp. Never null (n 0
// gives a valid 0-byte piece); a failed allocation throws std::bad_alloc.
void* arena_alloc(ResultArena* arena, size_t n);
// As arena_alloc, without alignment: for value bytes and texts, which are packed byte by byte.
char* arena_alloc_bytes(ResultArena* arena, size_t n);

// Releases every chunk (spares included) and leaves the arena empty (reusable).
void arena_release(ResultArena* arena);

// Gives back every chunk except the current one whose pieces were all cut under tags below
// `tag`: full-size chunks become spares for the next chunk the arena needs, dedicated ones are
// freed. The caller guarantees that nothing in them is used any more.
void arena_recycle_below(ResultArena* arena, int32_t tag);

}  // namespace vorn::result
