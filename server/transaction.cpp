// A session's transactions (see transaction.h): the implicit BEGIN with auto-commit off, the
// commit a DDL statement or "set auto_commit on" makes, and COMMIT/ROLLBACK with nothing open.
#include "transaction.h"

#include "lex.h"
#include "session.h"

namespace vorn::server {
namespace {

bool is_ddl(const std::string& kw) {
  return kw == "CREATE" || kw == "ALTER" || kw == "DROP" || kw == "TRUNCATE";
}
bool is_txn_control(const std::string& kw) {
  return kw == "BEGIN" || kw == "COMMIT" || kw == "END" || kw == "ROLLBACK";
}

bool exec_simple(Session& s, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(s.db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    s.wr.message(result::TAG_ERROR, err ? err : sqlite3_errmsg(s.db));
    sqlite3_free(err);
    return false;
  }
  return true;
}

// COMMIT / END / ROLLBACK [TRANSACTION], but not ROLLBACK TO a savepoint.
bool ends_transaction(std::string_view stmt) {
  Lex lx(stmt);
  if (!(lx.kw("commit") || lx.kw("end") || lx.kw("rollback"))) return false;
  lx.kw("transaction");
  return !lx.kw("to");
}

}  // namespace

// A DDL statement commits the open transaction first: the console counts DDL as the end of a
// transaction and forgets the statements it would replay.
bool prepare_transaction(Session& s, const std::string& kw) {
  if (s.auto_commit || is_txn_control(kw)) return true;
  if (is_ddl(kw)) return sqlite3_get_autocommit(s.db) || exec_simple(s, "COMMIT");
  if (sqlite3_get_autocommit(s.db)) {
    if (!exec_simple(s, "BEGIN")) return false;
    s.txn_changes = sqlite3_total_changes64(s.db);
  }
  return true;
}

bool transaction_clean(Session& s) {
  return sqlite3_get_autocommit(s.db) || sqlite3_total_changes64(s.db) == s.txn_changes;
}

void set_auto_commit(Session& s, bool on) {
  // Turning auto-commit on commits what the open transaction holds, as the clients expect.
  if (on && !s.auto_commit && !sqlite3_get_autocommit(s.db) && !exec_simple(s, "COMMIT")) return;
  s.auto_commit = on;
}

bool ends_no_transaction(Session& s, const std::string& kw, std::string_view stmt) {
  return is_txn_control(kw) && kw != "BEGIN" && sqlite3_get_autocommit(s.db) && ends_transaction(stmt);
}

}  // namespace vorn::server
