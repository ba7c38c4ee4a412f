// Reading a result through its producer's RowSource (see row_source.h).
#include "result/row_source.h"

namespace vorn::result {

ResultRow* next_row(const RowSource& source, ResultSet* result, const RowEventHandler& on_event) {
  for (;;) {
    if (ResultRow* row = result_next(result)) return row;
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
