// How a consumer reads a result whose rows are still arriving: through the producer that
// receives them. This layer declares the interface; the client library implements it for a
// query whose rows are read off the wire as they are asked for (client/execute.h, row_source).
//
// The result itself never refers to its producer. Whoever executed the statement hands the
// consumer the result and its source together (the console hands both to the display and the
// export), and the consumer asks the source for the next event whenever the result holds no
// row it has not read yet:
//
//   next  -->  ROW      one more row was stored in the result (the cursor's result_next has it)
//              NOTICE   a notice arrived here, between the row before it and the row after it
//              MESSAGE  a warning, error or fatal message arrived here; the result carries it
//                       too (its message, level and ok; a warning does not take the place of an
//                       error), as it would had it arrived whole
//              END      no more rows: the result is complete (`lost`: they were cut off, and the
//                       result says so in its fatal message)
//
// One event per call, in the order the producer received them; an event's text is valid only
// until the next call on the source, so nothing has to be gathered to be shown at its place. The
// source reads on the consumer's thread and only when asked (nothing is read while the consumer
// waits at a page pause); its rows go into the result's row store, where a forward-only walk
// recycles them as usual (result.h).
//
// `finish` reads every row still to come into the result, for a consumer that wants them whole
// (the export hands a whole batch to its writer thread). It reports no events on the way: a
// notice or a warning goes where the producer sends what no consumer asked for (the client
// library's on_message, as it arrives), every message into the result. It returns the END event.
//
// A source whose `ops` is null has nothing to read: its result already holds everything. What
// becomes of the rows a consumer leaves unread (a listing stopped by Ctrl+C) is not the
// consumer's business: the one who made the source decides (the console cancels them through
// the client library).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "result/result.h"

namespace vorn::result {

enum class RowEventKind : uint8_t { ROW, NOTICE, MESSAGE, END };

struct RowEvent {
  RowEventKind kind = RowEventKind::END;
  int32_t level = MSG_NONE;  // MESSAGE: its MessageLevel
  bool lost = false;         // END: the rows were cut off (the producer lost its connection)
  std::string_view text;     // NOTICE, MESSAGE: valid until the next call on the source
};

// The calls a producer implements. `producer` is the RowSource's own pointer, handed back.
struct RowSourceOps {
  RowEvent (*next)(void* producer, ResultSet* result);
  RowEvent (*finish)(void* producer, ResultSet* result);
};

// A producer and its calls, passed by value. Default: nothing to read.
struct RowSource {
  const RowSourceOps* ops = nullptr;
  void* producer = nullptr;
};

// What a consumer does with the notices and messages it meets at their place among the rows.
using RowEventHandler = std::function<void(const RowEvent&)>;

// One event (END at once when the source has nothing to read).
inline RowEvent source_next(const RowSource& s, ResultSet* result) {
  return s.ops != nullptr ? s.ops->next(s.producer, result) : RowEvent{};
}

// Every row still to come, into the result; the END event (at once when there is nothing to read).
inline RowEvent source_finish(const RowSource& s, ResultSet* result) {
  return s.ops != nullptr ? s.ops->finish(s.producer, result) : RowEvent{};
}

// --- row_source.cpp ---

// The row after the cursor (result_next), reading through the source while the result holds
// none; each NOTICE and MESSAGE met on the way goes to on_event (when set) before the row that
// follows it. Null after the last row (the cursor then stands after it).
ResultRow* next_row(const RowSource& source, ResultSet* result, const RowEventHandler& on_event);

// Reads every row still to come, counting them without keeping them: marks every row as passed
// (result_to_end) and then finishes the source, so that a forward-only result recycles the rows
// as they arrive. For a listing that stopped early and still reports its total. The END event.
RowEvent read_to_end(const RowSource& source, ResultSet* result);

}  // namespace vorn::result
