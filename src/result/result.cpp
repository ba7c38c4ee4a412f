// The result record: creation and release, the row store with its 1000-row blocks, the cursor
// with its waiting semantics, and the value accessors.
//
// Sections: creation, release, filling | value accessors | cursor.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "result/result.h"

namespace vorn::result {

// ---- creation, release, filling ---------------------------------------------------------------

char EMPTY_VALUE[1] = {'\0'};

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
  if (r->filling.load(std::memory_order_acquire) && !r->complete.load(std::memory_order_acquire)) {
    r->cancel_requested.store(1, std::memory_order_release);
    while (!r->complete.load(std::memory_order_acquire)) platform::sleep_ms(1);
  }
  arena_release(&r->arena);
  for (RowBlock* b = r->first_block; b;) {
    RowBlock* next = b->next;
    delete b;
    b = next;
  }
  delete r;
}

char* arena_copy_text(ResultSet* r, const char* text, size_t n) {
  char* p = arena_alloc_bytes(r, n + 1);
  if (n) std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

void result_append_row(ResultSet* r, ResultRow* row) {
  // Only the producer writes row_count, so a relaxed read of it is its own value.
  int32_t n = r->row_count.load(std::memory_order_relaxed);
  assert(row != nullptr && n >= 0 && n < INT32_MAX);
  // Blocks exist exactly for the rows stored: none before the first row, a full last block
  // before every multiple of 1000.
  assert((r->last_block == nullptr) == (n == 0));
  if (n % ROWS_PER_BLOCK == 0) {
    auto* b = new RowBlock{};
    b->previous = r->last_block;
    if (r->last_block)
      r->last_block->next = b;
    else
      r->first_block = b;
    r->last_block = b;
  }
  r->last_block->rows[n % ROWS_PER_BLOCK] = row;
  // Publishes the row (and any new block) to a consumer polling row_count.
  r->row_count.store(n + 1, std::memory_order_release);
}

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
double value_double_at(const ResultRow* row, int32_t i, int32_t offset) {
  return read_at<double>(row, i, offset);
}
int16_t value_int16_at(const ResultRow* row, int32_t i, int32_t offset) {
  return read_at<int16_t>(row, i, offset);
}

// ---- cursor ------------------------------------------------------------------------------------
//
// current_block always belongs to block_position while that lies inside the stored rows. Moving by
// one row changes block at most by one link; other moves (a seek, coming back from before the
// first or after the last row) walk from first_block.

namespace {

int32_t rows(const ResultSet* r) { return r->row_count.load(std::memory_order_acquire); }
bool done(const ResultSet* r) { return r->complete.load(std::memory_order_acquire) != 0; }

// Waits, polling every 1 ms, while row n has not arrived and more rows may come.
void wait_for_row(const ResultSet* r, int32_t n) {
  while (rows(r) <= n && !done(r)) platform::sleep_ms(1);
}

RowBlock* block_for(const ResultSet* r, int32_t p) {
  int32_t want = p / ROWS_PER_BLOCK;
  int32_t have = r->block_position;
  RowBlock* cur = r->current_block;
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

// The cursor's positions: -1 before the first row, row_count (or less) after the last.
[[maybe_unused]] bool position_in_range(const ResultSet* r) {
  return r->position >= -1 && r->position <= rows(r);
}

ResultRow* select_row(ResultSet* r, int32_t p) {
  assert(p >= 0 && p < rows(r));
  RowBlock* b = block_for(r, p);
  assert(b != nullptr && "every stored row has its block");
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

ResultRow* result_next(ResultSet* r) {
  if (r->position < -1) r->position = -1;
  if (r->position >= rows(r) - 1) {
    wait_for_row(r, r->position + 1);
    if (r->position >= rows(r) - 1) {
      r->position = rows(r);
      return nullptr;
    }
  }
  int32_t p = ++r->position;
  assert(position_in_range(r));
  return select_row(r, p);
}

ResultRow* result_previous(ResultSet* r) {
  if (r->position <= 0) {
    r->block_position = 0;
    r->position = -1;
    r->current_block = r->first_block;
    return nullptr;
  }
  int32_t n = rows(r);
  if (r->position > n) r->position = n;
  int32_t p = --r->position;
  assert(position_in_range(r));
  return select_row(r, p);
}

void result_seek(ResultSet* r, int32_t n) {
  if (n < 0) {
    result_rewind(r);
    return;
  }
  wait_for_row(r, n);
  int32_t count = rows(r);
  int32_t p = n < count ? n : count;
  r->position = p;
  assert(position_in_range(r));
  if (p >= count) {
    r->current_block = nullptr;
    r->block_position = p;
    return;
  }
  select_row(r, p);
}

ResultRow* result_row_at(ResultSet* r, int32_t n) {
  result_seek(r, n);
  if (n < 0 || r->position != n || n >= rows(r)) return nullptr;
  return r->current_block ? r->current_block->rows[n % ROWS_PER_BLOCK] : nullptr;
}

ResultRow* result_current(ResultSet* r) {
  int32_t p = r->position;
  if (p < 0 || p >= rows(r)) return nullptr;
  if (r->block_position != p || r->current_block == nullptr) return select_row(r, p);
  return r->current_block->rows[p % ROWS_PER_BLOCK];
}

void result_to_end(ResultSet* r) {
  while (!done(r)) platform::sleep_ms(1);
  r->position = rows(r);
  r->block_position = r->position;
}

}  // namespace vorn::result
