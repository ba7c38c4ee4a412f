// Reading a result through its producer's RowSource (see row_source.h).
#include "result/row_source.h"

#include "result/internal.h"

namespace vorn::result {

namespace {

// The cursor has nothing to wait for: a row is stored after it, or no more can come through the
// source (the result's rows have ended, or it was never streamed).
bool cursor_has_it(const ResultSet* r) {
  return r->position + 1 < r->row_count.load(std::memory_order_acquire) || !r->streamed ||
         r->complete.load(std::memory_order_acquire) != 0;
}

}  // namespace

ResultRow* next_row(const RowSource& source, ResultSet* result, const RowEventHandler& on_event) {
  for (;;) {
    // A listing asks the source once per row: the cursor is asked only once the row is there.
    if (source.ops == nullptr || cursor_has_it(result)) return result_next(result);
    pass_rows_read(result);  // before the source stores the next row: it may start a block
    const RowEvent e = source_next(source, result);
    switch (e.kind) {
      case RowEventKind::ROW: break;  // stored: the cursor has it now
      case RowEventKind::NOTICE:
      case RowEventKind::MESSAGE:
        if (on_event) on_event(e);
        break;
      case RowEventKind::END: return result_next(result);  // null: the cursor stays after the last
    }
  }
}

RowEvent read_to_end(const RowSource& source, ResultSet* result) {
  result_to_end(result);
  const RowEvent end = source_finish(source, result);
  result_to_end(result);
  return end;
}

}  // namespace vorn::result
