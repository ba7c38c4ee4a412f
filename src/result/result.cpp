// The result record: creation and release, the outcome and column accessors, the filling calls
// of the producer, and the value accessors. The row store and its cursor are rows.cpp.
//
// Sections: creation and release | outcome, counts, columns | filling | value accessors.
#include "result/result.h"

#include <cstring>

#include "platform/clock.h"
#include "result/internal.h"

namespace vorn::result {

// ---- creation and release ------------------------------------------------------------------------

char EMPTY_VALUE[1] = {'\0'};

ResultSet* result_new() {
  auto* r = new ResultSet{};
  r->ok = 1;
  // The row after the cursor is position + 1, so -1 makes row 0 the first one read; cursor_has_it
  // in row_source.cpp relies on the same sum.
  r->position = -1;
  r->block_position = -1;
  return r;
}

namespace {

// The acquire pairs with the release store in result_set_complete: a thread that sees complete set
// also sees what the producer wrote before it, such as complete_ms.
bool is_complete(const ResultSet* r) { return r->complete.load(std::memory_order_acquire) != 0; }

}  // namespace

void result_free(ResultSet* r) {
  if (r == nullptr) return;
  // This test comes before the waiting one because a streamed result's rows are read on the
  // consumer's own thread: waiting here for complete would block the very thread that has to bring
  // it about.
  if (r->streamed && !is_complete(r)) {
    // Its producer still writes into it: it frees the record once the rows have ended.
    r->orphaned = true;
    return;
  }
  if (r->filling.load(std::memory_order_acquire) && !is_complete(r)) {
    // The request goes out before the wait, which could otherwise last for the whole transfer.
    // Only complete ends the loop, so a producer that stops early must still call
    // result_set_complete.
    result_request_cancel(r);
    while (!is_complete(r)) platform::sleep_ms(1);
  }
  // The column records and row values live in these arenas, so pointers obtained from
  // result_columns or value_data end here.
  arena_release(&r->arena);
  arena_release(&r->row_arena);
  for (RowBlock* b = r->first_block; b;) {
    RowBlock* next = b->next;
    delete b;
    b = next;
  }
  // The spare block is not on the first_block list, so the loop above does not reach it; it may be
  // null, which delete accepts.
  delete r->spare_block;
  delete r;
}

void result_request_cancel(ResultSet* r) { r->cancel_requested.store(1, std::memory_order_release); }

// ---- outcome, counts, columns ---------------------------------------------------------------------

int32_t result_ok(const ResultSet* r) { return r->ok; }
// has_message tells an empty message, returned as "", from none at all, returned as null.
const char* result_message(const ResultSet* r) { return r->has_message ? r->message.c_str() : nullptr; }
int32_t result_message_level(const ResultSet* r) { return r->message_level; }
int32_t result_error_code(const ResultSet* r) { return r->error_code; }
int32_t result_kind(const ResultSet* r) { return r->kind; }
int32_t result_row_count(const ResultSet* r) { return r->row_count.load(std::memory_order_acquire); }
bool result_complete(const ResultSet* r) { return is_complete(r); }
int32_t result_inserted_count(const ResultSet* r) { return r->inserted_count; }
int32_t result_updated_count(const ResultSet* r) { return r->updated_count; }
int32_t result_deleted_count(const ResultSet* r) { return r->deleted_count; }
const char* result_last_insert_id(const ResultSet* r) { return r->last_insert_id; }
int64_t result_complete_ms(const ResultSet* r) { return r->complete_ms; }

int32_t result_column_count(const ResultSet* r) { return r->column_count; }
const ColumnInfo* result_columns(const ResultSet* r) { return r->column_count > 0 ? r->columns : nullptr; }
const ColumnInfo& result_column(const ResultSet* r, int32_t i) { return r->columns[i]; }
const char* column_name(const ResultSet* r, int32_t i) { return r->columns[i].name; }
int32_t column_type(const ResultSet* r, int32_t i) { return r->columns[i].type; }
const char* type_name(const ResultSet* r, int32_t i) { return data_type_name(r->columns[i].type); }

ResultFootprint result_footprint(const ResultSet* r) {
  // The spare block counts too: two listed blocks and a spare give 3. The byte total is what is
  // reserved, not what the rows fill.
  size_t blocks = r->spare_block != nullptr ? 1 : 0;
  for (const RowBlock* b = r->first_block; b; b = b->next) ++blocks;
  return ResultFootprint{r->arena.chunk_count + r->row_arena.chunk_count,
                         r->arena.bytes_reserved + r->row_arena.bytes_reserved + blocks * sizeof(RowBlock),
                         blocks};
}

// ---- filling -----------------------------------------------------------------------------------

namespace {

// The sum is taken unsigned because signed overflow is undefined: 2147483647 plus 1 becomes
// -2147483648.
void add_wrapping(int32_t* total, int32_t n) {
  *total = static_cast<int32_t>(static_cast<uint32_t>(*total) + static_cast<uint32_t>(n));
}

}  // namespace

void result_set_ok(ResultSet* r, int32_t ok) { r->ok = ok; }
void result_set_kind(ResultSet* r, int32_t kind) { r->kind = kind; }
void result_add_inserted(ResultSet* r) { add_wrapping(&r->inserted_count, 1); }
void result_add_updated(ResultSet* r, int32_t n) { add_wrapping(&r->updated_count, n); }
void result_add_deleted(ResultSet* r, int32_t n) { add_wrapping(&r->deleted_count, n); }

void result_set_last_insert_id(ResultSet* r, const char* bytes, size_t n) {
  // An identifier of 30 bytes is cut to 24 and its NUL goes to index 24, so the buffer needs
  // LAST_INSERT_ID_SIZE + 1 bytes. With n 0 nothing is copied and the text becomes empty.
  if (n > static_cast<size_t>(LAST_INSERT_ID_SIZE)) n = LAST_INSERT_ID_SIZE;
  if (n) std::memcpy(r->last_insert_id, bytes, n);
  r->last_insert_id[n] = '\0';
  r->last_insert_id_length = static_cast<int32_t>(n);
}

void result_set_message(ResultSet* r, int32_t level, const char* text, size_t n) {
  r->message.assign(text, n);
  r->has_message = true;
  r->message_level = level;
}

// A negative count is taken as 0. A second call replaces the column pointer, so records handed out
// earlier no longer describe the result.
ColumnInfo* result_set_columns(ResultSet* r, int32_t count) {
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  auto* cols = static_cast<ColumnInfo*>(arena_alloc(r, sizeof(ColumnInfo) * n));
  // Until the producer sets a name, column_name yields the shared empty text, which must be
  // replaced by pointer and never written through.
  for (size_t i = 0; i < n; ++i) cols[i] = ColumnInfo{EMPTY_VALUE, 0, 0, 0};
  r->columns = cols;
  r->column_count = static_cast<int32_t>(n);
  return cols;
}

void result_set_streamed(ResultSet* r) { r->streamed = true; }
// This has to be set before the result can reach result_free, which otherwise releases the record
// without waiting for the producer.
void result_set_filling(ResultSet* r) { r->filling.store(1, std::memory_order_release); }
bool result_cancel_requested(const ResultSet* r) {
  return r->cancel_requested.load(std::memory_order_acquire) != 0;
}

void result_set_complete(ResultSet* r, int64_t at_ms) {
  // The time is stored before complete, so whoever sees complete also sees it; a 0 leaves the
  // earlier value standing.
  if (at_ms != 0) r->complete_ms = at_ms;
  r->complete.store(1, std::memory_order_release);
}

bool result_orphaned(const ResultSet* r) { return r->orphaned; }

// ---- value accessors ----------------------------------------------------------------------------

namespace {

template <typename T>
T read_at(const ResultRow* row, int32_t i, int32_t offset) {
  T v{};
  // The whole T must lie inside the value. For a 16-byte value read as double, offset 8 fits (8 +
  // 8 = 16), while offset 16 would need 24 bytes and gives 0. A 4-byte integer read as int64 also
  // gives 0; it is not widened, so the caller must pick the accessor by column type.
  if (offset < 0 || row[i].length < offset + static_cast<int32_t>(sizeof(T))) return v;
  // Copying bytes avoids a misaligned load, since values are packed without padding.
  std::memcpy(&v, row[i].data + offset, sizeof v);
  return v;
}

}  // namespace

int16_t value_int16(const ResultRow* row, int32_t i) { return read_at<int16_t>(row, i, 0); }
int32_t value_int32(const ResultRow* row, int32_t i) { return read_at<int32_t>(row, i, 0); }
int64_t value_int64(const ResultRow* row, int32_t i) { return read_at<int64_t>(row, i, 0); }
float value_float(const ResultRow* row, int32_t i) { return read_at<float>(row, i, 0); }
double value_double(const ResultRow* row, int32_t i) { return read_at<double>(row, i, 0); }
double value_double_at(const ResultRow* row, int32_t i, int32_t offset) {
  return read_at<double>(row, i, offset);
}
int16_t value_int16_at(const ResultRow* row, int32_t i, int32_t offset) {
  return read_at<int16_t>(row, i, offset);
}

}  // namespace vorn::result
