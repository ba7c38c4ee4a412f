// The result record: the data-type table, creation and release, the row store with its
// 1000-row blocks, the cursor with its waiting semantics, and the value accessors.
//
// Sections: data types | creation, release, filling | value accessors | cursor.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "present/result.h"

namespace vorn::present {

// ---- data types ------------------------------------------------------------------------------

namespace {

// For the swapping rows of the table, first number times second plus third gives the value's size:
// {4, 1, 2} covers 4 * 1 + 2 = 6 bytes for code 12, {8, 4, 0} covers 32 for code 37.
constexpr ByteOrderRule KEEP{0, 0, 0};
constexpr ByteOrderRule SWAP16{2, 1, 0};
constexpr ByteOrderRule SWAP32{4, 1, 0};
constexpr ByteOrderRule SWAP64{8, 1, 0};

// Builds one table row. Rows that leave out the last two arguments get KEEP and size 0, as the
// text and RAW forms do.
constexpr DataTypeInfo T(const char* name, ValueForm form, ByteOrderRule order = KEEP, uint8_t size = 0) {
  return DataTypeInfo{name, form, order, size};
}

}  // namespace

using F = ValueForm;
// Indexed directly by type code, so a row's place is its meaning: codes without a name keep an
// empty row so that later ones don't shift.
const std::array<DataTypeInfo, DATA_TYPE_COUNT> DATA_TYPES = {{
    T("EMPTY", F::RAW),                                   // 0
    T("NULL", F::RAW),                                    // 1
    T("BOOLEAN", F::CHAR1, KEEP, 1),                      // 2
    T("TINYINT", F::INT8, KEEP, 1),                       // 3
    T("SMALLINT", F::INT16, SWAP16, 2),                   // 4
    T("INTEGER", F::INT32, SWAP32, 4),                    // 5
    T("BIGINT", F::INT64, SWAP64, 8),                     // 6
    T("NUMERIC", F::DECIMAL_TEXT),                        // 7
    T("FLOAT", F::FLOAT32, SWAP32, 4),                    // 8
    T("DOUBLE", F::FLOAT64, SWAP64, 8),                   // 9
    T("DATE", F::DAYS, SWAP32, 4),                        // 10
    T("TIME", F::MS_OF_DAY, SWAP32, 4),                   // 11
    T("TIME WITH TIME ZONE", F::TIME_TZ, {4, 1, 2}, 6),   // 12
    T("DATETIME", F::DATETIME_MS, SWAP64, 8),             // 13
    T("DATETIME WITH TIME ZONE", F::DATETIME_TZ, {8, 1, 2}, 10),  // 14
    T("INTERVAL_Y", F::INT32, SWAP32, 4),                 // 15
    T("INTERVAL_Y2M", F::INT32, SWAP32, 4),               // 16
    T("INTERVAL_M", F::INT32, SWAP32, 4),                 // 17
    T("INTERVAL_D", F::INT32, SWAP32, 4),                 // 18
    T("INTERVAL_D2H", F::INT32, SWAP32, 4),               // 19
    T("INTERVAL_H", F::INT32, SWAP32, 4),                 // 20
    T("INTERVAL_D2M", F::INT32, SWAP32, 4),               // 21
    T("INTERVAL_H2M", F::INT32, SWAP32, 4),               // 22
    T("INTERVAL_MI", F::INT32, SWAP32, 4),                // 23
    T("INTERVAL_D2S", F::INT64, SWAP64, 8),               // 24
    T("INTERVAL_H2S", F::INT64, SWAP64, 8),               // 25
    T("INTERVAL_M2S", F::INT64, SWAP64, 8),               // 26
    T("INTERVAL_S", F::INT64, SWAP64, 8),                 // 27
    T("ROWVERSION", F::RAW),                              // 28
    T("GUID", F::TEXT),                                   // 29
    T("CHAR", F::TEXT),                                   // 30
    T("", F::TEXT),                                       // 31
    T("CLOB", F::TEXT),                                   // 32
    T("BINARY", F::RAW),                                  // 33
    T("BLOB", F::RAW),                                    // 34
    T("", F::DOUBLES4_RAW, KEEP, 32),                     // 35
    T("POINT", F::POINT, {8, 2, 0}, 16),                  // 36
    T("BOX", F::BOX, {8, 4, 0}, 32),                      // 37
    T("POLYLINE", F::RAW),                                // 38
    T("POLYGON", F::RAW),                                 // 39
    T("", F::RAW),                                        // 40
    T("", F::RAW),                                        // 41
    T("", F::RAW),                                        // 42
    T("", F::RAW),                                        // 43
    T("STREM", F::RAW),                                   // 44
    T("ROWID", F::TEXT),                                  // 45
}};

// An array given fewer rows than its size still compiles and fills up with value-initialised
// entries, so a changed count has to fail here until the table is checked against it.
static_assert(DATA_TYPE_COUNT == 46);

// Accepts any code: a negative one, or one from 46 up, gets an unnamed RAW entry. That entry is
// static, so the returned reference stays valid like one into the table.
const DataTypeInfo& data_type_info(int32_t code) {
  static constexpr DataTypeInfo UNKNOWN{"", ValueForm::RAW, {0, 0, 0}, 0};
  if (code < 0 || code >= DATA_TYPE_COUNT) return UNKNOWN;
  return DATA_TYPES[static_cast<size_t>(code)];
}

const char* data_type_name(int32_t code) { return data_type_info(code).name; }

// ---- creation, release, filling ---------------------------------------------------------------

char EMPTY_VALUE[1] = {'\0'};

// The cursor starts before the first row, at -1, so the first result_next steps to row 0. The
// caller releases the record with result_free.
ResultSet* result_new(client::Connection* connection) {
  auto* r = new ResultSet{};
  r->ok = 1;
  r->connection = connection;
  r->position = -1;
  r->block_position = -1;
  return r;
}

void result_free(ResultSet* r) {
  if (r == nullptr) return;
  // Waits only if filling has begun and not ended. Freeing earlier would pull the rows from under
  // the producer, while waiting on a result that was never filled would not end, as nothing would
  // set complete.
  if (r->filling.load(std::memory_order_acquire) && !r->complete.load(std::memory_order_acquire)) {
    r->cancel_requested.store(1, std::memory_order_release);
    while (!r->complete.load(std::memory_order_acquire)) platform::sleep_ms(1);
  }
  arena_release(&r->arena);
  // The blocks come from new, not from the arena, so they are deleted one by one; next is read
  // before its block goes.
  for (RowBlock* b = r->first_block; b;) {
    RowBlock* next = b->next;
    delete b;
    b = next;
  }
  delete r;
}

// The copy is NUL-terminated and lives until result_free releases the arena. With n at 0, text is
// not touched and the result is an empty string.
char* arena_copy_text(ResultSet* r, const char* text, size_t n) {
  char* p = arena_alloc_bytes(r, n + 1);
  if (n) std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

void result_append_row(ResultSet* r, ResultRow* row) {
  // Only the producer writes row_count, so a relaxed read of it is its own value.
  int32_t n = r->row_count.load(std::memory_order_relaxed);
  // Row numbers divisible by ROWS_PER_BLOCK open a new block: with 1000 per block, row 999 fills
  // the last slot of block 0 and row 1000 links block 1 and takes its slot 0.
  if (n % ROWS_PER_BLOCK == 0) {
    auto* b = new RowBlock{};
    b->previous = r->last_block;
    if (r->last_block) r->last_block->next = b;
    else r->first_block = b;
    r->last_block = b;
  }
  r->last_block->rows[n % ROWS_PER_BLOCK] = row;
  // Publishes the row (and any new block) to a consumer polling row_count.
  r->row_count.store(n + 1, std::memory_order_release);
}

// Longer input is cut to LAST_INSERT_ID_SIZE bytes. The terminator may then land at that very
// index, so the field needs one byte more than the constant.
void result_set_last_insert_id(ResultSet* r, const char* bytes, size_t n) {
  if (n > static_cast<size_t>(LAST_INSERT_ID_SIZE)) n = LAST_INSERT_ID_SIZE;
  if (n) std::memcpy(r->last_insert_id, bytes, n);
  r->last_insert_id[n] = '\0';
  r->last_insert_id_length = static_cast<int32_t>(n);
}

void result_set_message(ResultSet* r, int32_t level, const char* text, size_t n) {
  r->message = arena_copy_text(r, text, n);
  r->message_level = level;
}

// ---- value accessors ----------------------------------------------------------------------------

namespace {

// Reads a T out of value i, or returns zero when the value doesn't hold all its bytes: a double at
// offset 8 needs a length of at least 16. NULL, with a length below 1, also reads as zero, so
// callers who must tell it from a real zero check the length. The memcpy allows for data that
// isn't aligned for T.
template <typename T>
T read_at(const ResultRow* row, int32_t i, int32_t offset) {
  T v{};
  if (offset < 0 || row[i].length < offset + static_cast<int32_t>(sizeof(T))) return v;
  std::memcpy(&v, row[i].data + offset, sizeof v);
  return v;
}

}  // namespace

int16_t value_int16(const ResultRow* row, int32_t i) { return read_at<int16_t>(row, i, 0); }
int32_t value_int32(const ResultRow* row, int32_t i) { return read_at<int32_t>(row, i, 0); }
int64_t value_int64(const ResultRow* row, int32_t i) { return read_at<int64_t>(row, i, 0); }
float value_float(const ResultRow* row, int32_t i) { return read_at<float>(row, i, 0); }
double value_double(const ResultRow* row, int32_t i) { return read_at<double>(row, i, 0); }
double value_double_at(const ResultRow* row, int32_t i, int32_t offset) { return read_at<double>(row, i, offset); }
int16_t value_int16_at(const ResultRow* row, int32_t i, int32_t offset) { return read_at<int16_t>(row, i, offset); }

// ---- cursor ------------------------------------------------------------------------------------
//
// current_block always belongs to block_position while that lies inside the stored rows. Moving by
// one row changes block at most by one link; other moves (a seek, coming back from before the
// first or after the last row) walk from first_block.

namespace {

// The acquire pairs with the release in result_append_row: a consumer that sees the count n also
// sees the first n rows and the links between their blocks.
int32_t rows(const ResultSet* r) { return r->row_count.load(std::memory_order_acquire); }
bool done(const ResultSet* r) { return r->complete.load(std::memory_order_acquire) != 0; }

// Waits, polling every 1 ms, while row n has not arrived and more rows may come.
void wait_for_row(const ResultSet* r, int32_t n) {
  while (rows(r) <= n && !done(r)) platform::sleep_ms(1);
}

// Finds the block holding row p, which must not be negative. Going from row 999 to 1000 wants
// block 1 while at block 0, so it follows one link.
RowBlock* block_for(const ResultSet* r, int32_t p) {
  int32_t want = p / ROWS_PER_BLOCK;
  int32_t have = r->block_position;
  RowBlock* cur = r->current_block;
  // A block_position at or past the row count, as result_to_end and a seek beyond the end leave
  // it, says nothing about current_block, so the search starts over from first_block.
  if (cur && have >= 0 && have < rows(r)) {
    int32_t at = have / ROWS_PER_BLOCK;
    if (at == want) return cur;
    if (at + 1 == want && cur->next) return cur->next;
    if (at - 1 == want && cur->previous) return cur->previous;
  }
  RowBlock* b = r->first_block;
  for (int32_t k = 0; k < want && b; ++k) b = b->next;
  return b;
}

// Moves block and block_position together, which block_for relies on next time. It leaves position
// to the caller.
ResultRow* select_row(ResultSet* r, int32_t p) {
  RowBlock* b = block_for(r, p);
  r->current_block = b;
  r->block_position = p;
  return b ? b->rows[p % ROWS_PER_BLOCK] : nullptr;
}

}  // namespace

void result_rewind(ResultSet* r) {
  r->position = -1;
  r->block_position = -1;
  r->current_block = r->first_block;
}

// Blocks while the next row is still to come. At the end it returns null and parks position on the
// row count, so result_previous then yields the last row and a further result_next yields null
// again.
ResultRow* result_next(ResultSet* r) {
  if (r->position < -1) r->position = -1;
  if (r->position >= rows(r) - 1) {
    wait_for_row(r, r->position + 1);
    // The wait ends either because the row arrived or because filling completed, and only a fresh
    // look at the count tells which.
    if (r->position >= rows(r) - 1) {
      r->position = rows(r);
      return nullptr;
    }
  }
  int32_t p = ++r->position;
  return select_row(r, p);
}

ResultRow* result_previous(ResultSet* r) {
  // From row 0 or before it, the cursor goes before the first row, and result_next will return row
  // 0 again.
  if (r->position <= 0) {
    r->block_position = 0;
    r->position = -1;
    r->current_block = r->first_block;
    return nullptr;
  }
  int32_t n = rows(r);
  if (r->position > n) r->position = n;
  int32_t p = --r->position;
  return select_row(r, p);
}

// Waits until row n is there or filling is complete. A target beyond the end stops at the row
// count: seeking 5 in a complete result of 3 rows leaves position 3 and no current block.
void result_seek(ResultSet* r, int32_t n) {
  if (n < 0) {
    result_rewind(r);
    return;
  }
  wait_for_row(r, n);
  int32_t count = rows(r);
  int32_t p = n < count ? n : count;
  r->position = p;
  if (p >= count) {
    r->current_block = nullptr;
    r->block_position = p;
    return;
  }
  select_row(r, p);
}

ResultRow* result_row_at(ResultSet* r, int32_t n) {
  result_seek(r, n);
  // The seek may have stopped short of n, or exactly on the row count when n equals it; neither is
  // a row.
  if (n < 0 || r->position != n || n >= rows(r)) return nullptr;
  return r->current_block ? r->current_block->rows[n % ROWS_PER_BLOCK] : nullptr;
}

// Doesn't wait or move the cursor; before the first or after the last row it returns null.
ResultRow* result_current(ResultSet* r) {
  int32_t p = r->position;
  if (p < 0 || p >= rows(r)) return nullptr;
  if (r->block_position != p || r->current_block == nullptr) return select_row(r, p);
  return r->current_block->rows[p % ROWS_PER_BLOCK];
}

void result_to_end(ResultSet* r) {
  while (!done(r)) platform::sleep_ms(1);
  r->position = rows(r);
  // current_block is not updated, but block_position now equals the row count, which makes
  // block_for ignore it. With 2500 rows, a following result_previous selects row 2499 by walking
  // two links from first_block.
  r->block_position = r->position;
}

}  // namespace vorn::present
