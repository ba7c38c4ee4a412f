// Response decoding: the tagged messages of a response into a ResultSet, at the top level
// (read_response) and during the row fetch (fetch_rows). One short function per tag that carries
// fields; a tag the client does not know is consumed and ignored, as the server's protocol wants.
// Lengths and counts are checked before anything is allocated (wire.h: read_length).
//
// Sections: values and rows | messages | the row fetch | the top level.
#include <cstring>

#include "client/execute.h"
#include "client/wire.h"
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

// One "R": a length and the bytes per column, straight into the arena, then appended.
void read_row(Connection* c, ResultSet* r) {
  const int32_t count = r->column_count;
  auto* row =
      static_cast<FieldValue*>(result::arena_alloc(r, sizeof(FieldValue) * static_cast<size_t>(count)));
  for (int32_t i = 0; i < count; ++i) {
    int32_t n = read_length(c);
    if (n == 0) {
      row[i] = FieldValue{0, result::EMPTY_VALUE};
      continue;
    }
    char* p = result::arena_alloc_bytes(r, static_cast<size_t>(n) + 1);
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

// A nested result inside a row fetch: its column list into the scratch result, its rows read and
// dropped. Returns the first tag that is not "R", for the fetch to handle. No "." is sent for
// nested rows; the outer rows' cancel check covers the transfer.
unsigned char read_nested_result(Connection* c, ResultSet* scratch) {
  result::arena_release(&scratch->arena);  // one nested result at a time, so memory stays bounded
  scratch->columns = nullptr;
  scratch->column_count = 0;
  scratch->complete.store(0, std::memory_order_relaxed);
  read_column_list(c, scratch);
  for (;;) {
    unsigned char tag = read_byte(c);
    if (tag != result::TAG_ROW) {
      scratch->complete.store(1, std::memory_order_relaxed);
      return tag;
    }
    skip_row(c, scratch->column_count);
  }
}

void send_cancel(Connection* c) {
  put_bytes(c, &result::TAG_CANCEL, 1);
  flush_send(c);
}

// The tags of the row stream until "K" or "$".
void fetch_loop(Connection* c, ResultSet* r, ResultSet* scratch) {
  int32_t counter = 0;
  unsigned char tag = read_byte(c);
  for (;;) {
    switch (tag) {
      case result::TAG_ROW:
        read_row(c, r);
        if (++counter % result::CANCEL_CHECK_ROWS == 0 && r->cancel_requested.load(std::memory_order_acquire))
          send_cancel(c);
        break;
      case result::TAG_COLUMNS: tag = read_nested_result(c, scratch); continue;
      case result::TAG_WARNING:
      case result::TAG_ERROR:
      case result::TAG_FATAL:
      case result::TAG_NOTICE: read_message(c, r, tag, true); break;
      case result::TAG_END_ROWS: (void)read_int32(c); return;
      case result::TAG_END: return;
      default:  // "D", "U", "I", "O" and unknown bytes: consumed as a tag only
        break;
    }
    tag = read_byte(c);
  }
}

}  // namespace

void fetch_rows(ResultSet* r) {
  if (r == nullptr) return;
  Connection* c = r->connection;
  if (c == nullptr || r->complete.load(std::memory_order_acquire)) {
    r->complete.store(1, std::memory_order_release);  // nothing to read it from, or read already
    return;
  }
  r->filling.store(1, std::memory_order_release);
  ResultSet* scratch = result::result_new(c);
  try {
    RecoveryPoint rp(c);
    fetch_loop(c, r, scratch);
  } catch (const TransportFailure&) {
    // The socket is closed already; what arrived stays, but the result must not look whole.
    r->ok = 0;
    result::result_set_message(r, result::MSG_FATAL, LOST_DURING_FETCH, std::strlen(LOST_DURING_FETCH));
  }
  scratch->complete.store(1, std::memory_order_relaxed);
  result::result_free(scratch);
  // Last write: a consumer waiting in result_free may release r as soon as it sees this.
  r->complete.store(1, std::memory_order_release);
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
          if (!c->deferred_fetch) fetch_rows(r);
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
