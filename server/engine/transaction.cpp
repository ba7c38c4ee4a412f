// A session's transactions (see transaction.h): the implicit BEGIN with auto-commit off, the
// commit a DDL statement or "set auto_commit on" makes, and COMMIT/ROLLBACK with nothing open.
#include "engine/transaction.h"

#include "engine/engine.h"
#include "engine/lex.h"

namespace vorn::server {
namespace {

bool is_ddl(const std::string& kw) {
  return kw == "CREATE" || kw == "ALTER" || kw == "DROP" || kw == "TRUNCATE";
}
bool is_txn_control(const std::string& kw) {
  return kw == "BEGIN" || kw == "COMMIT" || kw == "END" || kw == "ROLLBACK";
}

bool exec_simple(Engine& e, const char* sql) {
  if (sqlite3_exec(e.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  e.wr.message(result::TAG_ERROR, engine_error(e));
  return false;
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
bool prepare_transaction(Engine& e, const std::string& kw) {
  if (e.auto_commit || is_txn_control(kw)) return true;
  if (is_ddl(kw)) return sqlite3_get_autocommit(e.db) || exec_simple(e, "COMMIT");
  if (sqlite3_get_autocommit(e.db)) {
    if (!exec_simple(e, "BEGIN")) return false;
    e.txn_changes = sqlite3_total_changes64(e.db);
  }
  return true;
}

bool transaction_clean(Engine& e) {
  return sqlite3_get_autocommit(e.db) || sqlite3_total_changes64(e.db) == e.txn_changes;
}

void set_auto_commit(Engine& e, bool on) {
  // Turning auto-commit on commits what the open transaction holds, as the clients expect.
  if (on && !e.auto_commit && !sqlite3_get_autocommit(e.db) && !exec_simple(e, "COMMIT")) return;
  e.auto_commit = on;
}

bool ends_no_transaction(Engine& e, const std::string& kw, std::string_view stmt) {
  return is_txn_control(kw) && kw != "BEGIN" && sqlite3_get_autocommit(e.db) && ends_transaction(stmt);
}

}  // namespace vorn::server
