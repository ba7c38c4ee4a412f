// The row store with its 1000-row blocks, the recycling of a forward-only walk, and the cursor
// with its waiting semantics (see result.h).
//
// Sections: appending and recycling | the cursor.
#include <cassert>
#include <climits>

#include "platform/clock.h"
#include "result/internal.h"
#include "result/result.h"

namespace vorn::result {

namespace {

int32_t rows(const ResultSet* r) { return r->row_count.load(std::memory_order_acquire); }
bool done(const ResultSet* r) { return r->complete.load(std::memory_order_acquire) != 0; }

}  // namespace

// ---- appending and recycling -------------------------------------------------------------------

namespace {

// Forward-only: gives back the blocks and row-arena chunks that hold only rows the consumer has
// passed. Runs on the producer's side when a block starts, with the consumer on the same thread
// (a streamed result), so nothing it gives back is being read.
void recycle_passed_rows(ResultSet* r, int32_t stored) {
  const int32_t bound = r->keep_from < stored ? r->keep_from : stored;
  while (r->first_block != nullptr && r->first_kept + ROWS_PER_BLOCK <= bound) {
    RowBlock* b = r->first_block;
    r->first_block = b->next;
    if (r->first_block)
      r->first_block->previous = nullptr;
    else
      r->last_block = nullptr;
    if (r->current_block == b) r->current_block = nullptr;
    r->first_kept += ROWS_PER_BLOCK;
    if (r->spare_block == nullptr)
      r->spare_block = b;
    else
      delete b;
  }
  arena_recycle_below(&r->row_arena, bound);
}

}  // namespace

void result_append_row(ResultSet* r, ResultRow* row) {
  // Only the producer writes row_count, so a relaxed read of it is its own value.
  int32_t n = r->row_count.load(std::memory_order_relaxed);
  assert(row != nullptr && n >= 0 && n < INT32_MAX);
  if (n % ROWS_PER_BLOCK == 0) {
    if (r->forward_only) recycle_passed_rows(r, n);
    // Blocks exist exactly for the rows kept: none before the first row, a full last block
    // before every multiple of 1000.
    assert((r->last_block == nullptr) == (n == r->first_kept));
    RowBlock* b = r->spare_block != nullptr ? r->spare_block : new RowBlock{};
    r->spare_block = nullptr;
    b->next = nullptr;
    b->previous = r->last_block;
    if (r->last_block)
      r->last_block->next = b;
    else
      r->first_block = b;
    r->last_block = b;
  }
  r->last_block->rows[n % ROWS_PER_BLOCK] = row;
  // Pieces cut from now on belong to the next row.
  r->row_arena.tag = n + 1;
  // Publishes the row (and any new block) to a consumer polling row_count.
  r->row_count.store(n + 1, std::memory_order_release);
}

void result_forward_only(ResultSet* r) {
  r->forward_only = true;
  if (r->position > r->keep_from) r->keep_from = r->position;
}

// ---- the cursor ----------------------------------------------------------------------------------
//
// current_block always belongs to block_position while that lies inside the stored rows. Moving by
// one row changes block at most by one link; other moves (a seek, coming back from before the
// first or after the last row) walk from first_block.

namespace {

// Until row n has arrived or no more rows may come from another thread: a streamed result's
// rows come only through its RowSource, which the consumer drives, so there is nothing to wait for.
void wait_for_row(const ResultSet* r, int32_t n) {
  while (rows(r) <= n && !done(r) && !r->streamed) platform::sleep_ms(1);
}

// A streamed result whose rows have not ended: rows not stored yet come through its source.
bool more_through_source(const ResultSet* r) { return r->streamed && !done(r); }

// The block of row p, or null when it is no longer kept (a forward-only result passed it).
RowBlock* block_for(const ResultSet* r, int32_t p) {
  if (p < r->first_kept) return nullptr;
  int32_t want = p / ROWS_PER_BLOCK;
  int32_t have = r->block_position;
  RowBlock* cur = r->current_block;
  if (cur && have >= r->first_kept && have < rows(r)) {
    int32_t at = have / ROWS_PER_BLOCK;
    if (at == want) return cur;
    if (at + 1 == want && cur->next) return cur->next;
    if (at - 1 == want && cur->previous) return cur->previous;
  }
  RowBlock* b = r->first_block;
  for (int32_t k = r->first_kept / ROWS_PER_BLOCK; k < want && b; ++k) b = b->next;
  return b;
}

// The cursor's positions: -1 before the first row, row_count (or less) after the last.
[[maybe_unused]] bool position_in_range(const ResultSet* r) {
  return r->position >= -1 && r->position <= rows(r);
}

ResultRow* select_row(ResultSet* r, int32_t p) {
  assert(p >= 0 && p < rows(r));
  RowBlock* b = block_for(r, p);
  assert((b != nullptr || p < r->first_kept) && "every kept row has its block");
  r->current_block = b;
  r->block_position = p;
  return b ? b->rows[p % ROWS_PER_BLOCK] : nullptr;
}

}  // namespace

int32_t result_position(const ResultSet* r) { return r->position; }

void result_rewind(ResultSet* r) {
  r->position = -1;
  r->block_position = -1;
  r->current_block = r->first_block;
}

void pass_rows_read(ResultSet* r) {
  if (r->forward_only && r->position + 1 > r->keep_from) r->keep_from = r->position + 1;
}

ResultRow* result_next(ResultSet* r) {
  if (r->position < -1) r->position = -1;
  // The row before the one asked for is the last the consumer will read.
  pass_rows_read(r);
  if (r->position >= rows(r) - 1) {
    wait_for_row(r, r->position + 1);
    if (r->position >= rows(r) - 1) {
      // More may come through the source: the cursor stays on the last row read, so that the
      // next row stored is the next one returned.
      if (more_through_source(r)) return nullptr;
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
  if (n >= count && more_through_source(r)) {
    // Not stored yet: the cursor stands on the last row stored, as after result_next.
    if (count == 0) {
      result_rewind(r);
      return;
    }
    n = count - 1;
  }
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
  if (n < r->first_kept || r->position != n || n >= rows(r)) return nullptr;
  return r->current_block ? r->current_block->rows[n % ROWS_PER_BLOCK] : nullptr;
}

ResultRow* result_current(ResultSet* r) {
  int32_t p = r->position;
  if (p < r->first_kept || p >= rows(r)) return nullptr;
  if (r->block_position != p || r->current_block == nullptr) return select_row(r, p);
  return r->current_block->rows[p % ROWS_PER_BLOCK];
}

void result_to_end(ResultSet* r) {
  if (r->forward_only) r->keep_from = INT32_MAX;  // nothing read from here on is needed
  wait_for_row(r, INT32_MAX);
  r->position = rows(r);
  r->block_position = r->position;
}

}  // namespace vorn::result
