// Response decoding: the tagged messages of a response into a ResultSet, at the top level
// (read_response) and during the row fetch (fetch_rows, or the on-demand fetch that the result's
// row operations pull one row at a time). One short function per tag that carries fields; a tag
// the client does not know is consumed and ignored, as the server's protocol wants. Lengths and
// counts are checked before anything is allocated (wire.h: read_length).
//
// Sections: values and rows | messages | the row fetch | the top level.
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
  auto* cols =
      static_cast<ColumnInfo*>(result::arena_alloc(r, sizeof(ColumnInfo) * static_cast<size_t>(count)));
  for (int32_t i = 0; i < count; ++i) {
    cols[i].name = read_string(c, r);
    cols[i].type = read_int32(c);
    cols[i].precision = read_int32(c);
    cols[i].flags = read_int32(c);
  }
  r->columns = cols;
  r->column_count = count;
}

// One "R": a length and the bytes per column, straight into the row arena, then appended.
void read_row(Connection* c, ResultSet* r) {
  const int32_t count = r->column_count;
  auto* row = static_cast<FieldValue*>(result::row_alloc(r, sizeof(FieldValue) * static_cast<size_t>(count)));
  for (int32_t i = 0; i < count; ++i) {
    int32_t n = read_length(c);
    if (n == 0) {
      row[i] = FieldValue{0, result::EMPTY_VALUE};
      continue;
    }
    char* p = result::row_alloc_bytes(r, static_cast<size_t>(n) + 1);
    read_exact(c, p, static_cast<size_t>(n));
    p[n] = '\0';
    to_host_order(p, n, r->columns[i].type);
    row[i] = FieldValue{n, p};
  }
  result::result_append_row(r, row);
}

// A row of a nested result: read and dropped, without storing anything.
void skip_row(Connection* c, int32_t count) {
  for (int32_t i = 0; i < count; ++i) skip_bytes(c, static_cast<size_t>(read_length(c)));
}

// ---- messages ----

// Hands a message to the connection's caller, now, while the response is still being read.
void deliver(Connection* c, ClientMessageKind kind, std::string_view text) {
  if (c->on_message) c->on_message(ClientMessage{kind, text});
}

// "M": a notice, handed over at once and not kept. The text lives in the result's arena like
// every received text; notices are rare and short.
void deliver_notice(Connection* c, ResultSet* r) {
  const char* text = read_string(c, r);
  // Up to its first NUL, as the notice has always been shown.
  deliver(c, ClientMessageKind::SERVER_NOTICE, std::string_view(text, std::strlen(text)));
}

// The messages that may come anywhere in a response, at the top level and among the rows alike:
// "W", "E", "F" (the text replaces any earlier message) and "M" (handed over). Errors clear ok; a
// warning clears it only among the rows of a row set.
void read_message(Connection* c, ResultSet* r, unsigned char tag, bool among_rows) {
  if (tag == result::TAG_NOTICE) {
    deliver_notice(c, r);
    return;
  }
  const int32_t level = tag == result::TAG_WARNING ? result::MSG_WARNING
                        : tag == result::TAG_ERROR ? result::MSG_ERROR
                                                   : result::MSG_FATAL;
  r->message = read_string(c, r);
  r->message_level = level;
  if (level != result::MSG_WARNING || among_rows) r->ok = 0;
}

// Counts from the wire are added with wrap-around: a hostile count must not be undefined behaviour.
void add_count(int32_t* total, int32_t n) {
  *total = static_cast<int32_t>(static_cast<uint32_t>(*total) + static_cast<uint32_t>(n));
}

// "I": the identifier is read in full and its first 24 bytes kept.
void read_insert_report(Connection* c, ResultSet* r) {
  int32_t n = read_length(c);
  char id[result::LAST_INSERT_ID_SIZE];
  size_t keep = n < result::LAST_INSERT_ID_SIZE ? static_cast<size_t>(n) : sizeof id;
  read_exact(c, id, keep);
  skip_bytes(c, static_cast<size_t>(n) - keep);
  result::result_set_last_insert_id(r, id, keep);
  add_count(&r->inserted_count, 1);
  r->kind = result::RESULT_INSERT;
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
  ResultSet* scratch = result::result_new(c);
  struct Release {
    ResultSet* r;
    ~Release() {
      r->complete.store(1, std::memory_order_relaxed);
      result::result_free(r);
    }
  } release{scratch};
  read_column_list(c, scratch);
  for (;;) {
    unsigned char tag = read_byte(c);
    if (tag != result::TAG_ROW) return tag;
    skip_row(c, scratch->column_count);
  }
}

void send_cancel(Connection* c) {
  put_bytes(c, &result::TAG_CANCEL, 1);
  flush_send(c);
}

// What the fetch does with a row that arrives once the consumer asked to stop.
enum class OnCancel {
  STORE,  // fetch_rows: the rows read until the server stops stay in the result
  DROP,   // a released on-demand result: nobody will read them
};

// Reads the row stream until one row has been handled (stored, or dropped) or the rows ended.
// Every 200th row, while the consumer asks to stop, sends one ".". False at the end of the rows.
bool fetch_step(Connection* c, ResultSet* r, int32_t& counter, OnCancel on_cancel) {
  unsigned char tag = read_byte(c);
  for (;;) {
    switch (tag) {
      case result::TAG_ROW: {
        const bool cancel = r->cancel_requested.load(std::memory_order_acquire) != 0;
        if (cancel && on_cancel == OnCancel::DROP)
          skip_row(c, r->column_count);
        else
          read_row(c, r);
        if (++counter % result::CANCEL_CHECK_ROWS == 0 && cancel) send_cancel(c);
        return true;
      }
      case result::TAG_COLUMNS: tag = read_nested_result(c); continue;  // its next tag is ours
      case result::TAG_WARNING:
      case result::TAG_ERROR:
      case result::TAG_FATAL:
      case result::TAG_NOTICE: read_message(c, r, tag, true); break;
      case result::TAG_END_ROWS: (void)read_int32(c); return false;
      case result::TAG_END: return false;
      default:  // "D", "U", "I", "O" and unknown bytes: consumed as a tag only
        break;
    }
    tag = read_byte(c);
  }
}

// Ends a fetch: a lost transport leaves the rows read so far but must not look whole; complete is
// the last write (a consumer waiting in result_free may release r as soon as it sees it).
void end_fetch(ResultSet* r, bool lost) {
  Connection* c = r->connection;
  if (lost) {
    r->ok = 0;
    result::result_set_message(r, result::MSG_FATAL, LOST_DURING_FETCH, std::strlen(LOST_DURING_FETCH));
  }
  if (c != nullptr && c->pending_rows == r) c->pending_rows = nullptr;
  if (r->pull != nullptr) r->complete_ms = platform::clock_ms();
  r->complete.store(1, std::memory_order_release);
}

// Runs the fetch until the rows end, or (one_row) until one row has been handled.
void run_fetch(ResultSet* r, bool one_row, OnCancel on_cancel) {
  Connection* c = r->connection;
  int32_t local_counter = 0;
  int32_t& counter = c->pending_rows == r ? c->pending_counter : local_counter;
  try {
    RecoveryPoint rp(c);
    while (fetch_step(c, r, counter, on_cancel))
      if (one_row) return;
  } catch (const TransportFailure&) {
    end_fetch(r, true);  // the socket is closed already
    return;
  }
  end_fetch(r, false);
}

// The result's pull (result.h): one more row, on the consumer's thread.
void pull_row(ResultSet* r) {
  if (r->complete.load(std::memory_order_acquire)) return;
  if (r->connection == nullptr || r->connection->pending_rows != r) {
    end_fetch(r, true);  // its connection went away (abandon_pending_rows has marked it)
    return;
  }
  run_fetch(r, true, OnCancel::DROP);
}

}  // namespace

void fetch_rows(ResultSet* r) {
  if (r == nullptr) return;
  Connection* c = r->connection;
  if (c == nullptr || r->complete.load(std::memory_order_acquire)) {
    r->complete.store(1, std::memory_order_release);  // nothing to read it from, or read already
    return;
  }
  if (c->pending_rows != r) r->filling.store(1, std::memory_order_release);
  run_fetch(r, false, OnCancel::STORE);
}

void finish_pending_rows(Connection* c) {
  if (c != nullptr && c->pending_rows != nullptr) fetch_rows(c->pending_rows);
}

void abandon_pending_rows(Connection* c) {
  ResultSet* r = c->pending_rows;
  if (r == nullptr) return;
  c->pending_rows = nullptr;
  r->connection = nullptr;
  end_fetch(r, true);
}

// ---- the top level ----

ResultSet* read_response(Connection* c) {
  if (c == nullptr) return nullptr;
  ResultSet* r = result::result_new(c);
  try {
    RecoveryPoint rp(c);
    for (;;) {
      unsigned char tag = read_byte(c);
      switch (tag) {
        case result::TAG_COLUMNS:
          r->ok = 1;
          r->kind = result::RESULT_ROWS;
          read_column_list(c, r);
          r->position = -1;
          r->block_position = -1;
          if (c->deferred_fetch) return r;
          if (c->fetch_on_demand) {
            // The rows stay on the connection until the result's row operations ask for them.
            c->pending_rows = r;
            c->pending_counter = 0;
            r->pull = pull_row;
            return r;
          }
          fetch_rows(r);
          return r;
        case result::TAG_DELETED:
          add_count(&r->deleted_count, read_int32(c));
          r->kind = result::RESULT_DELETE;
          break;
        case result::TAG_UPDATED:
          add_count(&r->updated_count, read_int32(c));
          r->kind = result::RESULT_UPDATE;
          break;
        case result::TAG_INSERTED: read_insert_report(c, r); break;
        case result::TAG_WARNING:
        case result::TAG_ERROR:
        case result::TAG_FATAL:
        case result::TAG_NOTICE: read_message(c, r, tag, false); break;
        case result::TAG_FUNCTION_RETURN: read_function_return(c); break;
        case result::TAG_END: r->complete.store(1, std::memory_order_release); return r;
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
