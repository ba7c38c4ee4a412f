// SQL on SQLite (see sql.h): statements run one after another, and the counts of the statements
// that change data.
#include "engine/sql.h"

#include <memory>

#include "engine/engine.h"
#include "engine/lex.h"
#include "engine/rows.h"
#include "engine/transaction.h"

namespace vorn::server {
namespace {

// ---- statements ----

// Reports the counts of a data-changing statement: one "I" per inserted row with its row id,
// or the "U" / "D" count. A statement that opens with WITH is known by the changes it made.
void report_counts(Engine& e, const std::string& kw) {
  int64_t n = sqlite3_changes64(e.db);
  bool with = kw == "WITH";
  if (kw == "INSERT" || kw == "REPLACE" || (with && !e.insert_rowids.empty())) {
    bool exact = !e.rowids_overflow && static_cast<int64_t>(e.insert_rowids.size()) == n;
    for (int64_t k = 0; k < n; ++k) {
      std::string id =
          exact ? std::to_string(e.insert_rowids[static_cast<size_t>(k)])
                : (e.insert_rowids.empty() ? std::string() : std::to_string(sqlite3_last_insert_rowid(e.db)));
      e.wr.tag(result::TAG_INSERTED);
      e.wr.text(id);
    }
  } else if (kw == "UPDATE" || (with && e.saw_update)) {
    e.wr.tag(result::TAG_UPDATED);
    e.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  } else if (kw == "DELETE" || (with && e.saw_delete)) {
    e.wr.tag(result::TAG_DELETED);
    e.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  }
}

// Binds the next parameters to st: BLOB parameters as blobs, CLOB ones as text.
bool bind_params(Engine& e, sqlite3_stmt* st, std::vector<Param>& params, size_t& next) {
  int want = sqlite3_bind_parameter_count(st);
  for (int k = 1; k <= want; ++k) {
    if (next >= params.size()) {
      e.wr.message(result::TAG_ERROR, "the statement has " + std::to_string(want) + " parameters but " +
                                          std::to_string(params.size()) + " were sent");
      return false;
    }
    Param& p = params[next++];
    int rc = p.type == result::TYPE_CLOB
                 ? sqlite3_bind_text64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_blob64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      e.wr.message(result::TAG_ERROR, engine_error(e));
      return false;
    }
  }
  return true;
}

// Steps one prepared statement to its end and answers it: its row set, or its counts. false
// after an "E".
bool run_one(Engine& e, sqlite3_stmt* st, const std::string& kw) {
  e.insert_rowids.clear();
  e.rowids_overflow = false;
  e.saw_update = e.saw_delete = false;
  int rc = sqlite3_step(st);
  if (sqlite3_column_count(st) > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE))
    return send_rows(e, st, rc, describe(e, st, rc), INT64_MAX) == SQLITE_DONE;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    e.wr.message(result::TAG_ERROR, engine_error(e));
    return false;
  }
  report_counts(e, kw);
  return true;
}

}  // namespace

void run_sql(Engine& e, std::string_view text, std::vector<Param>& params) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  size_t next_param = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(e.db, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      e.wr.message(result::TAG_ERROR, engine_error(e));
      return;
    }
    if (!st && tail <= p) {  // SQLite read nothing: a NUL byte, which it takes for the end
      e.wr.message(result::TAG_ERROR, "statement text holds a NUL byte");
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
    if (ends_no_transaction(e, kw, one)) {
      // COMMIT or ROLLBACK with nothing open (auto-commit on, or right after a commit): a
      // warning as in other servers, not an error that would make a script stop.
      e.wr.message(result::TAG_WARNING, "there is no transaction in progress");
      continue;
    }
    if (!bind_params(e, st, params, next_param) || !prepare_transaction(e, kw) || !run_one(e, st, kw)) return;
  }
}

}  // namespace vorn::server
