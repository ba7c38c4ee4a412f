// The fields of the result record, for the files of src/result/ only (everything outside reads
// and fills a result through result.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "result/arena.h"
#include "result/result.h"

namespace vorn::result {

// The index of stored rows: row n is slot n % 1000 of block n / 1000.
struct RowBlock {
  RowBlock* previous;
  RowBlock* next;
  ResultRow* rows[ROWS_PER_BLOCK];
};

struct ResultSet {
  int32_t ok;                      // 1 at creation; 0 after an error/fatal message (or a row-set warning)
  std::atomic<int32_t> complete;   // 1 once the last row is stored
  std::atomic<int32_t> row_count;  // rows stored so far
  int32_t column_count;
  int32_t position;        // cursor: -1 before the first row, row_count after the last
  int32_t block_position;  // row index current_block was last selected for, -1 at the start
  RowBlock* first_block;
  RowBlock* last_block;
  RowBlock* current_block;
  ColumnInfo* columns;  // column_count entries, in the arena
  ResultArena arena;
  // The last warning/error/fatal text, when has_message. Its own buffer, reused by each message
  // that replaces it: a response of endless warnings costs one text, not one per warning.
  std::string message;
  bool has_message;
  int32_t message_level;  // MessageLevel
  int32_t error_code;     // server error number, negated; 0 when none is known
  int32_t kind;           // ResultKind: the last report received decides
  int32_t inserted_count;
  int32_t updated_count;
  int32_t deleted_count;
  char last_insert_id[LAST_INSERT_ID_SIZE + 1];  // text of the last insert report, NUL-terminated
  int32_t last_insert_id_length;                 // bytes kept in last_insert_id (0..24)
  std::atomic<int32_t> cancel_requested;         // consumer -> producer thread: stop the transfer
  std::atomic<int32_t> filling;  // 1 while a producer on another thread fills it (result_free waits)

  bool streamed;        // filled through a RowSource on the consumer's thread (never waited for)
  bool orphaned;        // streamed, and released by its owner before its rows ended
  int64_t complete_ms;  // when a streamed result's rows ended; 0 otherwise

  ResultArena row_arena;  // row records and their values (recyclable); everything else: arena
  bool forward_only;      // set by result_forward_only
  int32_t first_kept;     // index of the first row of first_block (0 unless recycled)
  int32_t keep_from;      // forward-only: rows below this index are no longer needed
  RowBlock* spare_block;  // a recycled block, reused for the next 1000 rows
};

// --- rows.cpp ---

// The consumer asks for the row after the cursor: on a forward-only result every row up to the
// cursor's is no longer needed (the next block started recycles them). result_next calls it; so
// does a reader that asks the source for that row first.
void pass_rows_read(ResultSet* r);

}  // namespace vorn::result
