// SQL on SQLite (see sql.h): statements run one after another, the row sets they yield, and the
// counts of the statements that change data.
#include "sql.h"

#include <memory>

#include "database.h"
#include "faults.h"
#include "lex.h"
#include "session.h"
#include "transaction.h"

namespace vorn::server {
namespace {

// ---- row sets ----

// True when the client asked to stop the row transfer (a "." arrived).
bool cancel_requested(Session& s) {
  uint8_t b;
  bool any = false;
  while (s.rd.peek_now(b) && b == static_cast<uint8_t>(result::TAG_CANCEL)) {
    s.rd.read_u8(0);
    any = true;
  }
  return any;
}

void send_columns(Session& s, const std::vector<WireCol>& cols) {
  s.wr.tag(result::TAG_COLUMNS);
  s.wr.i32(static_cast<int32_t>(cols.size()));
  for (const auto& c : cols) {
    s.wr.text(c.name);
    s.wr.i32(c.type);
    s.wr.i32(c.precision);
    s.wr.i32(c.flags);
  }
}

// ---- statements ----

// Reports the counts of a data-changing statement: one "I" per inserted row with its row id,
// or the "U" / "D" count. A statement that opens with WITH is known by the changes it made.
void report_counts(Session& s, const std::string& kw) {
  int64_t n = sqlite3_changes64(s.db);
  bool with = kw == "WITH";
  if (kw == "INSERT" || kw == "REPLACE" || (with && !s.insert_rowids.empty())) {
    bool exact = !s.rowids_overflow && static_cast<int64_t>(s.insert_rowids.size()) == n;
    for (int64_t k = 0; k < n; ++k) {
      std::string id =
          exact ? std::to_string(s.insert_rowids[static_cast<size_t>(k)])
                : (s.insert_rowids.empty() ? std::string() : std::to_string(sqlite3_last_insert_rowid(s.db)));
      s.wr.tag(result::TAG_INSERTED);
      s.wr.text(id);
    }
  } else if (kw == "UPDATE" || (with && s.saw_update)) {
    s.wr.tag(result::TAG_UPDATED);
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  } else if (kw == "DELETE" || (with && s.saw_delete)) {
    s.wr.tag(result::TAG_DELETED);
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  }
}

// Binds the next parameters to st: BLOB parameters as blobs, CLOB ones as text.
bool bind_params(Session& s, sqlite3_stmt* st, std::vector<Param>& params, size_t& next) {
  int want = sqlite3_bind_parameter_count(st);
  for (int k = 1; k <= want; ++k) {
    if (next >= params.size()) {
      s.wr.message(result::TAG_ERROR, "the statement has " + std::to_string(want) + " parameters but " +
                                          std::to_string(params.size()) + " were sent");
      return false;
    }
    Param& p = params[next++];
    int rc = p.type == result::TYPE_CLOB
                 ? sqlite3_bind_text64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_blob64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      s.wr.message(result::TAG_ERROR, engine_error(s));
      return false;
    }
  }
  return true;
}

// Steps one prepared statement to its end and answers it: its row set, or its counts. false
// after an "E".
bool run_one(Session& s, sqlite3_stmt* st, const std::string& kw) {
  s.insert_rowids.clear();
  s.rowids_overflow = false;
  s.saw_update = s.saw_delete = false;
  int rc = sqlite3_step(st);
  if (sqlite3_column_count(st) > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE))
    return send_rows(s, st, rc, describe(s, st, rc), INT64_MAX) == SQLITE_DONE;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    s.wr.message(result::TAG_ERROR, engine_error(s));
    return false;
  }
  report_counts(s, kw);
  return true;
}

}  // namespace

std::vector<WireCol> describe(Session& s, sqlite3_stmt* st, int rc) {
  int n = sqlite3_column_count(st);
  std::vector<WireCol> cols(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    WireCol& c = cols[static_cast<size_t>(i)];
    const char* nm = sqlite3_column_name(st, i);
    c.name = nm ? nm : "";
    const char* decl = sqlite3_column_decltype(st, i);
    if (!decl || !map_declared_type(decl, c.type, c.precision)) {
      c.type = type_from_value(rc == SQLITE_ROW ? sqlite3_column_type(st, i) : SQLITE_NULL);
      c.precision = 0;
    }
    const char* dbn = sqlite3_column_database_name(st, i);
    const char* tbl = sqlite3_column_table_name(st, i);
    const char* org = sqlite3_column_origin_name(st, i);
    int notnull = 0;
    if (tbl && org &&
        sqlite3_table_column_metadata(s.db, dbn, tbl, org, nullptr, nullptr, &notnull, nullptr, nullptr) ==
            SQLITE_OK &&
        notnull)
      c.flags |= result::COLUMN_NOT_NULL;
  }
  return cols;
}

int send_rows(Session& s, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows) {
  arm_cut_fault(s);
  const int64_t pause_at = pause_rows_fault(s);
  send_columns(s, cols);
  std::string why;
  std::string& out = s.wr.out;
  int64_t rows = 0;
  if (pause_at == 0) pause_rows(s);
  while (rc == SQLITE_ROW && rows < max_rows) {
    // Each value is encoded straight into the response behind a length slot filled in after it.
    // Nothing is flushed inside a row, so a value that cannot be sent withdraws its row whole.
    const size_t row_start = out.size();
    out.push_back(result::TAG_ROW);
    for (size_t i = 0; i < cols.size(); ++i) {
      const size_t slot = out.size();
      out.append(4, '\0');
      bool is_null = false;
      if (!encode_value(st, static_cast<int>(i), cols[i], out, is_null, why)) {
        out.resize(row_start);
        s.wr.message(result::TAG_ERROR, why);
        return SQLITE_ERROR;
      }
      result::store_be(out.data() + slot, static_cast<uint32_t>(out.size() - slot - 4));
    }
    s.wr.maybe_flush();
    ++rows;
    if (rows == pause_at) pause_rows(s);
    if (rows % result::CANCEL_CHECK_ROWS == 0 && cancel_requested(s)) return SQLITE_DONE;
    if (rows >= max_rows) break;
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) s.wr.message(result::TAG_ERROR, engine_error(s));
  return rc;
}

void run_sql(Session& s, std::string_view text, std::vector<Param>& params) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  size_t next_param = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s.db, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      s.wr.message(result::TAG_ERROR, engine_error(s));
      return;
    }
    if (!st) {  // only blanks or comments were left
      p = tail;
      continue;
    }
    // A lost client throws out of the row transfer: the guard still finalizes the statement, so
    // that closing the connection at the end of the session frees it.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    std::string_view one(p, static_cast<size_t>(tail - p));
    std::string kw = first_keyword(one);
    p = tail;
    if (ends_no_transaction(s, kw, one)) {
      // COMMIT or ROLLBACK with nothing open (auto-commit on, or right after a commit): a
      // warning as in other servers, not an error that would make a script stop.
      s.wr.message(result::TAG_WARNING, "there is no transaction in progress");
      continue;
    }
    if (!bind_params(s, st, params, next_param) || !prepare_transaction(s, kw) || !run_one(s, st, kw)) return;
  }
}

}  // namespace vorn::server
