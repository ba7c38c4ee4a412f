// The result model: what one statement yields (ResultSet), its columns (ColumnInfo), the row
// store with its cursor, and the per-result block arena. The type codes are protocol.h's, their
// names and in-memory forms the type table's (types.h).
//
// The client library (client/execute.h) creates and fills a ResultSet; the presentation reads it;
// whoever received it releases it with result_free. The library vorn_result holds this model only;
// it knows nothing of sockets.
//
// Memory, per stored cell: one FieldValue record (16 bytes: int32 length, 4 bytes padding, data
// pointer) in the row's record, plus the value's bytes and one NUL, packed byte by byte in the
// arena with no alignment padding. An INTEGER cell costs 16 + 5 = 21 bytes, a 10-character text
// 16 + 11 = 27 bytes, a NULL 16 bytes (all NULL cells share one static empty text). Each row
// record starts on an 8-byte boundary (at most 7 bytes of padding per row); each row also takes one
// 8-byte slot of its RowBlock (8,016 bytes per 1000 rows). Arena chunks are 65,536 bytes and are
// cut at most 13,107 bytes short of full, so a large result wastes under 20% of its chunks and
// usually far less. Numbers of any width are therefore NOT aligned in memory: read them with
// value_int16/value_int32/value_int64/value_float/value_double (memcpy), never by casting data.
//
// Threads: one producer (the row fetch) and one consumer (the presenter) may use a ResultSet at the
// same time. row_count, complete and cancel_requested are the only shared fields (atomics); the
// producer publishes a row's reference before it increments row_count and sets complete last.
//
// On-demand rows: a producer may instead install `pull`, which the row operations call on the
// consumer's own thread whenever they need a row that has not arrived (rather than waiting for
// another thread). The console's listing works this way: rows are read off the wire one by one
// as they are drawn, and nothing is read while it waits (at a page pause).
//
// Recycling: a consumer that walks the rows only forwards (result_next) may say so with
// result_forward_only. Row blocks and row-arena chunks whose rows all lie before the cursor are
// then reused for the rows still to come, so a listing of any length holds about one block of
// rows. Such a result forgets the rows it has passed: result_previous, result_seek, result_row_at
// and result_rewind must not go back before the first kept row (they find none there). Column
// records and message texts live in the main arena, which is never recycled.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "result/protocol.h"
#include "result/types.h"

namespace vorn::client {
struct Connection;  // only carried (for fetch_rows), never reached into
}

namespace vorn::result {

// --- records ----------------------------------------------------------------------------------

struct ColumnInfo {
  char* name;         // as the server sent it, NUL-terminated, in the arena
  int32_t type;       // DataType code
  int32_t precision;  // NUMERIC: (precision << 16) | scale, or -1; CHAR/31: declared length
  int32_t flags;      // COLUMN_NOT_NULL; other bits not interpreted
};

// One stored value. length <= 0 is NULL (and an empty value); data is never null: it points at
// the value's bytes followed by one NUL (for NULL, at a shared empty text).
struct FieldValue {
  int32_t length;
  char* data;
};

// A stored row is the array of column_count FieldValues, in column order; a row reference points
// at its first FieldValue.
using ResultRow = FieldValue;

constexpr int32_t ROWS_PER_BLOCK = 1000;

// The index of stored rows: row n is slot n % 1000 of block n / 1000.
struct RowBlock {
  RowBlock* previous;
  RowBlock* next;
  ResultRow* rows[ROWS_PER_BLOCK];
};

constexpr size_t ARENA_CHUNK_SIZE = 65536;
constexpr size_t ARENA_DEDICATED_AT = 32768;  // requests this large get a chunk of their own
constexpr size_t ARENA_RETIRE_AT = 13107;     // a chunk with this little left is given up

struct ArenaChunk;  // header followed by its bytes; see arena.cpp

// The result's allocator: pieces of 65,536-byte chunks, released all at once. The row arena of a
// forward-only listing also gives back chunks early (arena_recycle_below): every chunk remembers
// the highest `tag` (row index) cut from it, and full-size chunks given back are kept in `spare`
// for reuse instead of being freed.
struct ResultArena {
  ArenaChunk* head;     // list of every chunk in use (the release list)
  ArenaChunk* current;  // the chunk small requests are cut from, or null before the first
  size_t chunk_count;
  size_t bytes_reserved;  // sum of the sizes of the chunks in use
  ArenaChunk* spare;      // full-size chunks given back, ready for reuse (not counted above)
  int32_t tag;            // stamped on every chunk a piece is cut from (the row being stored)
};

enum MessageLevel : int32_t { MSG_NONE = 0, MSG_WARNING = 1, MSG_ERROR = 2, MSG_FATAL = 3 };

enum ResultKind : int32_t {
  RESULT_NONE = 0,
  RESULT_INSERT = 1,
  RESULT_ROWS = 2,
  RESULT_UPDATE = 3,
  RESULT_DELETE = 4,
};

// Room for the identifier of the last insert report: up to 24 bytes of text are kept (a longer
// identifier is read in full and cut to its first 24 bytes), always followed by a NUL.
constexpr int32_t LAST_INSERT_ID_SIZE = 24;

// The outcome of one statement. Create with result_new (zero-filled, ok 1), release with
// result_free. Fields may be read directly; the accessors below exist for the ones callers use most.
struct ResultSet {
  int32_t ok;                      // 1 at creation; 0 after an error/fatal message (or a row-set warning)
  std::atomic<int32_t> complete;   // 1 once the last row is stored
  client::Connection* connection;  // the connection that executed it; not owned
  std::atomic<int32_t> row_count;  // rows stored so far
  int32_t column_count;
  int32_t position;        // cursor: -1 before the first row, row_count after the last
  int32_t block_position;  // row index current_block was last selected for, -1 at the start
  RowBlock* first_block;
  RowBlock* last_block;
  RowBlock* current_block;
  ColumnInfo* columns;  // column_count entries, in the arena
  ResultArena arena;
  char* message;          // last warning/error/fatal text (arena), or null
  int32_t message_level;  // MessageLevel
  int32_t error_code;     // server error number, negated; 0 when none is known
  int32_t kind;           // ResultKind: the last report received decides
  int32_t inserted_count;
  int32_t updated_count;
  int32_t deleted_count;
  char last_insert_id[LAST_INSERT_ID_SIZE + 1];  // text of the last insert report, NUL-terminated
  int32_t last_insert_id_length;                 // bytes kept in last_insert_id (0..24)
  std::atomic<int32_t> cancel_requested;         // consumer -> producer: stop the row transfer
  std::atomic<int32_t> filling;  // 1 while a row fetch is filling it (result_free waits for it)

  // The on-demand fetch (see the top of this header): reads until one more row is stored or
  // complete is set; called by the row operations on the consumer's thread. Null otherwise.
  void (*pull)(ResultSet* r);
  int64_t complete_ms;  // platform::clock_ms() when an on-demand fetch read the end; 0 otherwise

  ResultArena row_arena;  // row records and their values (recyclable); everything else: arena
  bool forward_only;      // set by result_forward_only
  int32_t first_kept;     // index of the first row of first_block (0 unless recycled)
  int32_t keep_from;      // forward-only: rows below this index are no longer needed
  RowBlock* spare_block;  // a recycled block, reused for the next 1000 rows
};

// --- creation and release ---------------------------------------------------------------------

// A new zero-filled ResultSet with ok 1, no message, position and block_position -1, and an empty
// arena. Never null (allocation failure ends the process, as for any new).
ResultSet* result_new(client::Connection* connection);

// Releases the result whole: its arena chunks, its row blocks and the record. If rows may still
// arrive (complete 0 while a row fetch is filling it) it first sets cancel_requested and waits,
// polling every 1 ms, until the producer sets complete; with an on-demand fetch it sets
// cancel_requested and pulls until complete (the fetch then drops the rows it still reads). A
// result nobody fills (a deferred fetch that was never started) is released at once rather than
// waited for. Null is ignored.
void result_free(ResultSet* result);

// --- storage, for the filler ------------------------------------------------------------------

// n bytes owned by the result, 8-byte aligned (row records, column records), following the
// chunk rules of arena.cpp. Never null (n 0 gives a valid 0-byte piece).
void* arena_alloc(ResultSet* result, size_t n);

// As arena_alloc, without alignment: for value bytes and texts, which are packed byte by byte.
char* arena_alloc_bytes(ResultSet* result, size_t n);

// The same, on a bare arena (the result functions above call these).
void* arena_alloc(ResultArena* arena, size_t n);
char* arena_alloc_bytes(ResultArena* arena, size_t n);

// Releases every chunk (spares included) and leaves the arena empty (reusable).
void arena_release(ResultArena* arena);

// Gives back every chunk except the current one whose pieces were all cut under tags below
// `tag`: full-size chunks become spares for the next chunk the arena needs, dedicated ones are
// freed. The caller guarantees that nothing in them is used any more.
void arena_recycle_below(ResultArena* arena, int32_t tag);

// Row storage for the filler: pieces of the row arena, tagged with the index of the row being
// stored (row_count), 8-byte aligned for the row record, unaligned for value bytes.
inline void* row_alloc(ResultSet* result, size_t n) { return arena_alloc(&result->row_arena, n); }
inline char* row_alloc_bytes(ResultSet* result, size_t n) { return arena_alloc_bytes(&result->row_arena, n); }

// A copy of the n bytes at text with a NUL after them, in the arena.
char* arena_copy_text(ResultSet* result, const char* text, size_t n);

// Appends a row at index row_count (allocating a RowBlock when row_count is a multiple of 1000)
// and then increments row_count. The row must stay valid as long as the result (arena memory).
// On a forward-only result, starting a block first recycles the blocks and row-arena chunks that
// hold only rows below keep_from.
void result_append_row(ResultSet* result, ResultRow* row);

// The empty text that every NULL cell points at.
extern char EMPTY_VALUE[1];

// Stores the first LAST_INSERT_ID_SIZE bytes of an insert report's identifier.
void result_set_last_insert_id(ResultSet* result, const char* bytes, size_t n);

// Replaces the message and its level (the text is copied into the arena).
void result_set_message(ResultSet* result, int32_t level, const char* text, size_t n);

// --- accessors --------------------------------------------------------------------------------

inline int32_t result_ok(const ResultSet* r) { return r->ok; }
inline const char* result_message(const ResultSet* r) { return r->message; }
inline int32_t result_message_level(const ResultSet* r) { return r->message_level; }
inline int32_t result_error_code(const ResultSet* r) { return r->error_code; }
inline int32_t result_kind(const ResultSet* r) { return r->kind; }
inline int32_t result_row_count(const ResultSet* r) { return r->row_count.load(std::memory_order_acquire); }
inline int32_t result_column_count(const ResultSet* r) { return r->column_count; }
inline int32_t result_inserted_count(const ResultSet* r) { return r->inserted_count; }
inline int32_t result_updated_count(const ResultSet* r) { return r->updated_count; }
inline int32_t result_deleted_count(const ResultSet* r) { return r->deleted_count; }
inline const char* result_last_insert_id(const ResultSet* r) { return r->last_insert_id; }

// Columns; the caller keeps i below column_count.
inline const char* column_name(const ResultSet* r, int32_t i) { return r->columns[i].name; }
inline int32_t column_type(const ResultSet* r, int32_t i) { return r->columns[i].type; }
inline const char* type_name(const ResultSet* r, int32_t i) { return data_type_name(r->columns[i].type); }

// Values of a row; the caller keeps i below column_count. NULL when value_length < 1.
inline int32_t value_length(const ResultRow* row, int32_t i) { return row[i].length; }
inline const char* value_data(const ResultRow* row, int32_t i) { return row[i].data; }

// Numbers of a row, in host order (the decoder converted them). A value shorter than the width
// asked for (NULL included) reads as 0.
int16_t value_int16(const ResultRow* row, int32_t i);
int32_t value_int32(const ResultRow* row, int32_t i);
int64_t value_int64(const ResultRow* row, int32_t i);
float value_float(const ResultRow* row, int32_t i);
double value_double(const ResultRow* row, int32_t i);
// The double at byte offset `offset` of a multi-double value (POINT, BOX, type 35); 0 when short.
double value_double_at(const ResultRow* row, int32_t i, int32_t offset);
// The int16 at byte offset `offset` (the zone offset of the TZ types); 0 when short.
int16_t value_int16_at(const ResultRow* row, int32_t i, int32_t offset);

// --- cursor -----------------------------------------------------------------------------------
// Every operation that needs row n while row_count <= n and complete is 0 waits, polling every
// 1 ms, until the row has arrived or complete is set.

// Before the first row: position and block_position -1, current_block the first block.
void result_rewind(ResultSet* r);
// The next row, or null at the end (position then equals row_count).
ResultRow* result_next(ResultSet* r);
// The previous row, or null before the first (position then -1).
ResultRow* result_previous(ResultSet* r);
// Positions on row n (after the last row when n is not below the final row_count).
void result_seek(ResultSet* r, int32_t n);
// Positions on row n and returns it, or null when n is not below the final row_count.
ResultRow* result_row_at(ResultSet* r, int32_t n);
// The row at position, or null when position is negative or not below row_count.
ResultRow* result_current(ResultSet* r);
// Waits for complete, then positions after the last row. On a forward-only result the rows read
// meanwhile are recycled as they come (none of them is needed any more).
void result_to_end(ResultSet* r);

// Declares that the rows will only be walked forwards with result_next from the cursor's place
// (see Recycling at the top of this header). Recycling happens as an on-demand fetch stores rows,
// so only a result that is complete or filled on demand may be declared so, never one that a
// fetch on another thread is filling.
void result_forward_only(ResultSet* r);

}  // namespace vorn::result
