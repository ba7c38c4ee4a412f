// The result model: what one statement yields (a ResultSet handle), its columns (ColumnInfo), the
// row store with its cursor, and the values of a row (FieldValue). The type codes are
// protocol.h's, their names and in-memory forms the type table's (types.h).
//
// The client library (client/execute.h) creates and fills a ResultSet through the filling calls
// below; the presentation reads it through the accessors; whoever received it releases it with
// result_free. The record's fields are this folder's own (result/internal.h). The library
// vorn_result holds this model only: it knows no connection, and nothing here reads or writes a
// byte of the wire. Rows that are still arriving are read through the producer's RowSource
// (row_source.h), never through the result.
//
// Memory, per stored cell: one FieldValue record (16 bytes: int32 length, 4 bytes padding, data
// pointer) in the row's record, plus the value's bytes and one NUL, packed byte by byte in the
// arena with no alignment padding. An INTEGER cell costs 16 + 5 = 21 bytes, a 10-character text
// 16 + 11 = 27 bytes, a NULL 16 bytes (all NULL cells share one static empty text). Each row
// record starts on an 8-byte boundary (at most 7 bytes of padding per row); each row also takes one
// 8-byte slot of its row block (8,016 bytes per 1000 rows). Arena chunks are 65,536 bytes and are
// cut at most 13,107 bytes short of full, so a large result wastes under 20% of its chunks and
// usually far less. Numbers of any width are therefore NOT aligned in memory: read them with
// value_int16/value_int32/value_int64/value_float/value_double (memcpy), never by casting data.
//
// Who fills it: either the consumer's own thread, through a RowSource (a streamed result: the
// row operations never wait, they report what is stored), or a producer on another thread
// (result_set_filling: the row operations wait, polling every 1 ms, for rows still to come). In
// the second case row_count, complete and cancel_requested are the only shared state (atomics);
// the producer publishes a row's reference before it increments row_count and sets complete last.
//
// Recycling: a consumer that walks the rows only forwards (result_next) may say so with
// result_forward_only. Row blocks and row-arena chunks whose rows all lie before the cursor are
// then reused for the rows still to come, so a listing of any length holds about one block of
// rows. Such a result forgets the rows it has passed: result_previous, result_seek, result_row_at
// and result_rewind must not go back before the first kept row (they find none there). Column
// records live in the main arena, which is never recycled; the message has a buffer of its own.
//
// Kept inline: the value accessors on a row (value_length, value_data), which the listing calls
// for every value; FieldValue and ColumnInfo are therefore plain records. Everything on the
// ResultSet is a call: the listing makes a handful of them per row, none per value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "result/protocol.h"
#include "result/types.h"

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

constexpr int32_t ROWS_PER_BLOCK = 1000;  // row n is slot n % 1000 of its block n / 1000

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

// The outcome of one statement (result/internal.h).
struct ResultSet;

// The empty text that every NULL cell points at.
extern char EMPTY_VALUE[1];

// --- result.cpp: creation and release ----------------------------------------------------------

// A new zero-filled ResultSet with ok 1, no message, position -1 and empty arenas. Never null
// (allocation failure ends the process, as for any new).
ResultSet* result_new();

// Releases the result whole: its arena chunks, its row blocks and the record. It does no I/O.
// While a producer on another thread fills it (result_set_filling, complete 0) it first sets
// cancel_requested and waits, polling every 1 ms, until the producer sets complete. A streamed
// result whose rows have not ended is not freed under its producer: it is handed over to it
// (result_orphaned), and the producer frees it once its rows have ended; the console ends such
// rows itself before it releases a result (client/execute.h: finish_rows, cancel_rows). Null is
// ignored.
void result_free(ResultSet* result);

// Asks a producer on another thread to stop the row transfer (it sees result_cancel_requested);
// result_free asks so itself before it waits.
void result_request_cancel(ResultSet* result);

// --- result.cpp: outcome, counts and columns ---------------------------------------------------

// 1 at creation; 0 after an error/fatal message (or a warning among the rows of a row set).
int32_t result_ok(const ResultSet* r);
// The last warning/error/fatal text, or null; valid until the next message replaces it.
const char* result_message(const ResultSet* r);
int32_t result_message_level(const ResultSet* r);  // MessageLevel
int32_t result_error_code(const ResultSet* r);     // server error number, negated; 0 when unknown
int32_t result_kind(const ResultSet* r);           // ResultKind: the last report received decides
int32_t result_row_count(const ResultSet* r);      // rows stored so far
bool result_complete(const ResultSet* r);          // the last row is stored
int32_t result_inserted_count(const ResultSet* r);
int32_t result_updated_count(const ResultSet* r);
int32_t result_deleted_count(const ResultSet* r);
const char* result_last_insert_id(const ResultSet* r);  // NUL-terminated, at most 24 bytes
// platform::clock_ms() when a streamed result's producer read the end of its rows; 0 otherwise
// (the end came with the execute operation, or not yet).
int64_t result_complete_ms(const ResultSet* r);

// Columns; the caller keeps i below result_column_count.
int32_t result_column_count(const ResultSet* r);
// The column_count records in column order (null when there are none), for a reader that walks
// them per value.
const ColumnInfo* result_columns(const ResultSet* r);
const ColumnInfo& result_column(const ResultSet* r, int32_t i);
const char* column_name(const ResultSet* r, int32_t i);
int32_t column_type(const ResultSet* r, int32_t i);
const char* type_name(const ResultSet* r, int32_t i);  // the type table's name of its code

// What the result holds in memory: chunks and bytes of both arenas, and its row blocks.
struct ResultFootprint {
  size_t chunks;
  size_t bytes;  // arena chunk bytes plus row block bytes
  size_t blocks;
};
ResultFootprint result_footprint(const ResultSet* r);

// --- result.cpp: filling, for the producer -----------------------------------------------------

void result_set_ok(ResultSet* r, int32_t ok);
void result_set_kind(ResultSet* r, int32_t kind);
// Counts from the wire add with wrap-around: a hostile count is not undefined behaviour.
void result_add_inserted(ResultSet* r);
void result_add_updated(ResultSet* r, int32_t n);
void result_add_deleted(ResultSet* r, int32_t n);
// Stores the first LAST_INSERT_ID_SIZE bytes of an insert report's identifier.
void result_set_last_insert_id(ResultSet* r, const char* bytes, size_t n);
// Replaces the message and its level (the text is copied into the result's one message buffer,
// which the next message reuses); ok is left as it is.
void result_set_message(ResultSet* r, int32_t level, const char* text, size_t n);

// The column list: `count` ColumnInfo records in the arena (empty name, type 0, precision and
// flags 0), for the producer to fill in wire order; the column count becomes `count`.
ColumnInfo* result_set_columns(ResultSet* r, int32_t count);

// The rows will come through a RowSource on the consumer's thread: the row operations never
// wait for them, they report what is stored.
void result_set_streamed(ResultSet* r);
// A producer on another thread fills it from now on: the row operations wait for its rows, and
// result_free waits for complete.
void result_set_filling(ResultSet* r);
// Whether the consumer asked a producer on another thread to stop the row transfer.
bool result_cancel_requested(const ResultSet* r);
// The last row is stored: complete from now on, the last write of a producer on another thread
// (a consumer waiting in result_free may release it as soon as it sees it). at_ms: when a
// streamed result's rows ended (result_complete_ms), 0 when that does not matter.
void result_set_complete(ResultSet* r, int64_t at_ms = 0);
// Whether a streamed result was released before its rows ended (result_free handed it over):
// nobody reads its rows, and the producer frees it once they have ended.
bool result_orphaned(const ResultSet* r);

// --- arena.cpp: the result's memory ------------------------------------------------------------

// n bytes owned by the result, 8-byte aligned (column records), from its main arena.
void* arena_alloc(ResultSet* r, size_t n);
// As arena_alloc, without alignment: for texts, which are packed byte by byte.
char* arena_alloc_bytes(ResultSet* r, size_t n);
// A copy of the n bytes at text with a NUL after them, in the main arena.
char* arena_copy_text(ResultSet* r, const char* text, size_t n);
// Row storage for the producer: pieces of the row arena, tagged with the index of the row being
// stored (row_count), 8-byte aligned for the row record, unaligned for value bytes.
void* row_alloc(ResultSet* r, size_t n);
char* row_alloc_bytes(ResultSet* r, size_t n);

// --- result.cpp: values of a row --------------------------------------------------------------

// The caller keeps i below the column count. NULL when value_length < 1.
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

// --- rows.cpp: the row store and its cursor ---------------------------------------------------

// Appends a row at index row_count (starting a row block when row_count is a multiple of 1000)
// and then increments row_count. The row must stay valid as long as the result (row_alloc
// memory). On a forward-only result, starting a block first recycles the blocks and row-arena
// chunks that hold only rows the consumer has passed.
void result_append_row(ResultSet* r, ResultRow* row);

// The cursor:
// An operation that needs row n while row_count <= n and complete is 0 waits, polling every 1 ms,
// while a producer on another thread may still store it; on a streamed result it takes the rows
// stored so far (the consumer reads more through the RowSource).

// The cursor's place: -1 before the first row, row_count (or less) after the last.
int32_t result_position(const ResultSet* r);
// Before the first row.
void result_rewind(ResultSet* r);
// The next row, or null when there is none: the cursor then stands after the last row, except on
// a streamed result whose rows have not ended, where it stays on the last row read (the next row
// the source stores is the next one returned).
ResultRow* result_next(ResultSet* r);
// The previous row, or null before the first (position then -1).
ResultRow* result_previous(ResultSet* r);
// Positions on row n (after the last row when n is not below the final row count; on a streamed
// result whose rows have not ended, on the last row stored when n is not stored yet).
void result_seek(ResultSet* r, int32_t n);
// Positions on row n as result_seek does and returns it, or null when it is not there.
ResultRow* result_row_at(ResultSet* r, int32_t n);
// The row at position, or null when position is negative or not below row_count.
ResultRow* result_current(ResultSet* r);
// Positions after the last row (waiting for complete while a producer on another thread fills
// it). On a forward-only result every row stored from now on is passed at once and recycled as
// the rows come (none of them is needed any more).
void result_to_end(ResultSet* r);

// Declares that the rows will only be walked forwards with result_next from the cursor's place
// (see Recycling at the top of this header). Recycling happens as rows are stored, so only a
// result that is complete or streamed may be declared so, never one that a producer on another
// thread is filling.
void result_forward_only(ResultSet* r);

}  // namespace vorn::result
