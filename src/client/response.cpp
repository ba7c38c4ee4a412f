// Response decoding: the tagged messages of a response into a ResultSet, at the top level
// (read_response) and during the row fetch (fetch_rows, finish_rows, cancel_rows, and the row
// source that reads one event at a time). One short function per tag that carries fields; a tag
// the client does not know is consumed and ignored, as the server's protocol wants. Lengths and
// counts are checked before anything is allocated (wire.h: read_length).
//
// Sections: values and rows | messages | the row fetch | the row source and the pending result |
// the top level.
#include <cstring>

#include "client/execute.h"
#include "client/internal.h"
#include "client/wire.h"
#include "platform/clock.h"
#include "result/protocol.h"

namespace vorn::client {

using result::ColumnInfo;
using result::FieldValue;
using result::ResultSet;
using result::RowEvent;
using result::RowEventKind;

namespace {

// ---- values and rows ----

// Puts a value's wire bytes into host order by its column's type. A value too short for its type's
// width is left as received (the accessors of result.h read such a value as 0).
void to_host_order(char* p, int32_t length, int32_t type) {
  const result::DataTypeInfo& info = result::data_type_info(type);
  const result::ByteOrderRule rule = info.order;
  if (rule.width == 0 || length < info.size) return;  // the rule covers exactly the type's size
  for (int k = 0; k < rule.runs; ++k) result::big_endian_to_host(p + k * rule.width, rule.width);
  if (rule.tail_width) result::big_endian_to_host(p + rule.width * rule.runs, rule.tail_width);
}

void read_column_list(Connection* c, ResultSet* r) {
  int32_t count = read_int32(c);
  if (count < 0 || count > result::MAX_COLUMN_COUNT) fail_transport(c);
  ColumnInfo* cols = result::result_set_columns(r, count);
  for (int32_t i = 0; i < count; ++i) {
    cols[i].name = read_string(c, r);
    cols[i].type = read_int32(c);
    cols[i].precision = read_int32(c);
    cols[i].flags = read_int32(c);
  }
}

// The columns a row is read by, looked up once per fetch rather than once per value.
struct RowShape {
  int32_t count;
  const ColumnInfo* columns;
};

RowShape shape_of(const ResultSet* r) {
  return RowShape{result::result_column_count(r), result::result_columns(r)};
}

// One "R": a length and the bytes per column, straight into the row arena, then appended.
void read_row(Connection* c, ResultSet* r, const RowShape& shape) {
  auto* row =
      static_cast<FieldValue*>(result::row_alloc(r, sizeof(FieldValue) * static_cast<size_t>(shape.count)));
  for (int32_t i = 0; i < shape.count; ++i) {
    int32_t n = read_length(c);
    if (n == 0) {
      row[i] = FieldValue{0, result::EMPTY_VALUE};
      continue;
    }
    char* p = result::row_alloc_bytes(r, static_cast<size_t>(n) + 1);
    read_exact(c, p, static_cast<size_t>(n));
    p[n] = '\0';
    to_host_order(p, n, shape.columns[i].type);
    row[i] = FieldValue{n, p};
  }
  result::result_append_row(r, row);
}

// A row that is not kept (a nested result's, a cancelled transfer's): read and dropped.
void skip_row(Connection* c, int32_t count) {
  for (int32_t i = 0; i < count; ++i) skip_bytes(c, static_cast<size_t>(read_length(c)));
}

// ---- messages ----

// Hands a message to the connection's caller, now, while the response is still being read.
void deliver(Connection* c, ClientMessageKind kind, std::string_view text) {
  if (c->on_message) c->on_message(ClientMessage{kind, text});
}

// A text field of a notice or message, read into the connection's one reusable buffer: texts
// among a long row stream are handed on or copied where they are kept, never gathered here.
const std::string& read_text(Connection* c) {
  std::string& text = c->event_text;
  text.resize(static_cast<size_t>(read_length(c)));
  if (!text.empty()) read_exact(c, text.data(), text.size());
  return text;
}

// A huge text's memory goes back once it has been handed on.
void drop_large_text(Connection* c) {
  if (c->event_text.capacity() > 65536) std::string().swap(c->event_text);
}

// The text just read, up to its first NUL, as notices and messages have always been shown.
// Valid until the next text is read.
std::string_view last_text(const Connection* c) {
  return std::string_view(c->event_text.c_str(), std::strlen(c->event_text.c_str()));
}

// "M": a notice (last_text).
std::string_view read_notice(Connection* c) {
  read_text(c);
  return last_text(c);
}

void deliver_notice(Connection* c) {
  deliver(c, ClientMessageKind::SERVER_NOTICE, read_notice(c));
  drop_large_text(c);
}

// "W", "E", "F" into the result: an error or fatal text replaces any earlier message, a warning
// only an earlier warning (the statement has failed, whatever is said of it later). Errors clear
// ok; a warning clears it only among the rows of a row set. The text stays in the connection's
// buffer until the next text is read. Returns the level read.
int32_t read_message(Connection* c, ResultSet* r, unsigned char tag, bool among_rows) {
  const int32_t level = tag == result::TAG_WARNING ? result::MSG_WARNING
                        : tag == result::TAG_ERROR ? result::MSG_ERROR
                                                   : result::MSG_FATAL;
  const std::string& text = read_text(c);
  if (level != result::MSG_WARNING || result::result_message_level(r) <= result::MSG_WARNING)
    result::result_set_message(r, level, text.data(), text.size());
  if (level != result::MSG_WARNING || among_rows) result::result_set_ok(r, 0);
  return level;
}

// A message that no row source reports as an event: into the result, and a warning handed on at
// once besides, so that every warning is shown where it arrives (the result keeps only the last).
void take_message(Connection* c, ResultSet* r, unsigned char tag, bool among_rows) {
  if (read_message(c, r, tag, among_rows) == result::MSG_WARNING)
    deliver(c, ClientMessageKind::SERVER_WARNING, last_text(c));
  drop_large_text(c);
}

// "I": the identifier is read in full and its first 24 bytes kept.
void read_insert_report(Connection* c, ResultSet* r) {
  int32_t n = read_length(c);
  char id[result::LAST_INSERT_ID_SIZE];
  size_t keep = n < result::LAST_INSERT_ID_SIZE ? static_cast<size_t>(n) : sizeof id;
  read_exact(c, id, keep);
  skip_bytes(c, static_cast<size_t>(n) - keep);
  result::result_set_last_insert_id(r, id, keep);
  result::result_add_inserted(r);
  result::result_set_kind(r, result::RESULT_INSERT);
}

// "O": a function's return value, which the console does not show beyond its absence.
void read_function_return(Connection* c) {
  (void)read_int32(c);
  int32_t n = read_int32(c);
  if (n <= 0) {
    deliver(c, ClientMessageKind::FUNCTION_RETURN_NONE, {});
    return;
  }
  if (n > c->max_wire_length) fail_transport(c);
  skip_bytes(c, static_cast<size_t>(n));
}

// ---- the row fetch ----

// A nested result inside a row fetch: its column list into a scratch result, its rows read and
// dropped. Returns the first tag that is not "R", for the fetch to handle. No "." is sent for
// nested rows; the outer rows' cancel check covers the transfer.
unsigned char read_nested_result(Connection* c) {
  struct Scratch {
    ResultSet* r = result::result_new();
    ~Scratch() { result::result_free(r); }
  } scratch;
  read_column_list(c, scratch.r);
  const int32_t count = result::result_column_count(scratch.r);
  for (;;) {
    unsigned char tag = read_byte(c);
    if (tag != result::TAG_ROW) return tag;
    skip_row(c, count);
  }
}

void send_cancel(Connection* c) {
  put_bytes(c, &result::TAG_CANCEL, 1);
  flush_send(c);
}

// What a fetch does with the row stream.
enum class FetchMode {
  NEXT,    // a row source's next: up to one event (a row stored, a notice, a message, the end)
  FINISH,  // every row to the end, stored; a consumer on another thread may ask it to stop
  CANCEL,  // every row to the end, dropped, asking the server to stop
};

// Reads the row stream until the next event: a row handled (stored, or dropped in CANCEL), the
// end of the rows, and, in NEXT, a notice or a message (anywhere else a notice goes to
// on_message, a message into the result and, when it is a warning, to on_message as well). Every
// 200th row, while the transfer is to stop, sends one ".".
RowEvent fetch_step(Connection* c, ResultSet* r, const RowShape& shape, int32_t& counter, FetchMode mode) {
  unsigned char tag = read_byte(c);
  for (;;) {
    switch (tag) {
      case result::TAG_ROW: {
        const bool stop =
            mode == FetchMode::CANCEL || (mode == FetchMode::FINISH && result::result_cancel_requested(r));
        if (mode == FetchMode::CANCEL)
          skip_row(c, shape.count);
        else
          read_row(c, r, shape);
        if (++counter % result::CANCEL_CHECK_ROWS == 0 && stop) send_cancel(c);
        return RowEvent{RowEventKind::ROW, result::MSG_NONE, false, {}};
      }
      case result::TAG_COLUMNS: tag = read_nested_result(c); continue;  // its next tag is ours
      case result::TAG_WARNING:
      case result::TAG_ERROR:
      case result::TAG_FATAL:
        if (mode == FetchMode::NEXT) {
          const int32_t level = read_message(c, r, tag, true);
          return RowEvent{RowEventKind::MESSAGE, level, false, last_text(c)};
        }
        take_message(c, r, tag, true);
        break;
      case result::TAG_NOTICE:
        if (mode == FetchMode::NEXT)
          return RowEvent{RowEventKind::NOTICE, result::MSG_NONE, false, read_notice(c)};
        deliver_notice(c);
        break;
      case result::TAG_END_ROWS: (void)read_int32(c); return RowEvent{};
      case result::TAG_END: return RowEvent{};
      default:  // "D", "U", "I", "O" and unknown bytes: consumed as a tag only
        break;
    }
    tag = read_byte(c);
  }
}

// Ends a fetch: a lost transport leaves the rows read so far but must not look whole. Complete
// is the last write to a result another thread may be waiting on (result_free); a streamed result
// its owner has released already is freed here.
void end_fetch(Connection* c, ResultSet* r, bool lost) {
  if (lost) {
    result::result_set_ok(r, 0);
    result::result_set_message(r, result::MSG_FATAL, LOST_DURING_FETCH, std::strlen(LOST_DURING_FETCH));
  }
  const bool pending = c->pending_rows == r;
  if (pending) c->pending_rows = nullptr;
  drop_large_text(c);
  const bool orphaned = result::result_orphaned(r);
  result::result_set_complete(r, pending ? platform::clock_ms() : 0);
  if (orphaned) result::result_free(r);
}

// Runs the fetch in `mode` until the rows end (NEXT: until its one event). The last event: END
// (lost when the transport broke; the socket is closed already) once the rows have ended, and r
// is not to be touched after an END of a result its owner had released.
RowEvent run_fetch(Connection* c, ResultSet* r, FetchMode mode) {
  int32_t local_counter = 0;
  const bool pending = c->pending_rows == r;
  int32_t& counter = pending ? c->pending_counter : local_counter;
  const RowShape shape = pending ? RowShape{c->pending_column_count, c->pending_columns} : shape_of(r);
  RowEvent e;
  try {
    RecoveryPoint rp(c);
    do {
      e = fetch_step(c, r, shape, counter, mode);
    } while (mode != FetchMode::NEXT && e.kind != RowEventKind::END);
  } catch (const TransportFailure&) {
    end_fetch(c, r, true);
    return RowEvent{RowEventKind::END, result::MSG_NONE, true, {}};
  }
  if (e.kind == RowEventKind::END) end_fetch(c, r, false);
  return e;
}

// ---- the row source and the pending result ----

bool is_pending(const Connection* c, const ResultSet* r) {
  return c != nullptr && r != nullptr && c->pending_rows == r;
}

// Past the end, or not this connection's pending result: nothing more to read.
RowEvent source_next_event(void* producer, ResultSet* r) {
  auto* c = static_cast<Connection*>(producer);
  if (!is_pending(c, r)) return RowEvent{};
  return run_fetch(c, r, FetchMode::NEXT);
}

RowEvent source_finish(void* producer, ResultSet* r) {
  auto* c = static_cast<Connection*>(producer);
  if (!is_pending(c, r)) return RowEvent{};
  return run_fetch(c, r, FetchMode::FINISH);
}

constexpr result::RowSourceOps ROW_SOURCE = {source_next_event, source_finish};

}  // namespace

void fetch_rows(Connection* c, ResultSet* r) {
  if (r == nullptr || result::result_complete(r)) return;
  if (c == nullptr) {
    result::result_set_complete(r);  // nothing to read it from
    return;
  }
  if (!is_pending(c, r)) result::result_set_filling(r);
  run_fetch(c, r, FetchMode::FINISH);
}

result::RowSource row_source(Connection* c, ResultSet* r) {
  if (!is_pending(c, r)) return result::RowSource{};
  return result::RowSource{&ROW_SOURCE, c};
}

void finish_rows(Connection* c, ResultSet* r) {
  if (is_pending(c, r)) run_fetch(c, r, FetchMode::FINISH);
}

void cancel_rows(Connection* c, ResultSet* r) {
  if (is_pending(c, r)) run_fetch(c, r, FetchMode::CANCEL);
}

void finish_pending_rows(Connection* c) {
  if (c == nullptr || c->pending_rows == nullptr) return;
  ResultSet* r = c->pending_rows;
  // Nobody reads the rows of a released result: the server is asked to stop instead.
  run_fetch(c, r, result::result_orphaned(r) ? FetchMode::CANCEL : FetchMode::FINISH);
}

void abandon_pending_rows(Connection* c) {
  if (c->pending_rows != nullptr) end_fetch(c, c->pending_rows, true);
}

// ---- the top level ----

ResultSet* read_response(Connection* c) {
  if (c == nullptr) return nullptr;
  finish_pending_rows(c);  // the next response starts after them
  ResultSet* r = result::result_new();
  try {
    RecoveryPoint rp(c);
    for (;;) {
      unsigned char tag = read_byte(c);
      switch (tag) {
        case result::TAG_COLUMNS:
          result::result_set_ok(r, 1);
          result::result_set_kind(r, result::RESULT_ROWS);
          read_column_list(c, r);
          if (c->deferred_fetch) return r;
          if (c->fetch_on_demand) {
            // The rows stay on the connection until the caller reads them through row_source.
            c->pending_rows = r;
            c->pending_counter = 0;
            c->pending_column_count = result::result_column_count(r);
            c->pending_columns = result::result_columns(r);
            result::result_set_streamed(r);
            return r;
          }
          fetch_rows(c, r);
          return r;
        case result::TAG_DELETED:
          result::result_add_deleted(r, read_int32(c));
          result::result_set_kind(r, result::RESULT_DELETE);
          break;
        case result::TAG_UPDATED:
          result::result_add_updated(r, read_int32(c));
          result::result_set_kind(r, result::RESULT_UPDATE);
          break;
        case result::TAG_INSERTED: read_insert_report(c, r); break;
        case result::TAG_WARNING:
        case result::TAG_ERROR:
        case result::TAG_FATAL: take_message(c, r, tag, false); break;
        case result::TAG_NOTICE: deliver_notice(c); break;
        case result::TAG_FUNCTION_RETURN: read_function_return(c); break;
        case result::TAG_END: result::result_set_complete(r); return r;
        default:  // "R", "$" and unknown bytes: consumed as a tag only
          break;
      }
    }
  } catch (const TransportFailure&) {
    // A result not yet handed back is not kept.
    result::result_free(r);
    return nullptr;
  }
}

}  // namespace vorn::client
