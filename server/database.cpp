// Opening and closing a session's SQLite connection (see database.h): the checks on the name, the
// connection's limits and hooks, and the views every session sees.
#include "database.h"

#include <sys/stat.h>

#include "cursor.h"
#include "session.h"

namespace vorn::server {
namespace {

// Records what the running statement changed, for its counts: the row id of every inserted row,
// and whether it updated or deleted any.
void update_hook(void* arg, int op, const char*, const char*, sqlite3_int64 rowid) {
  auto* s = static_cast<Session*>(arg);
  if (op == SQLITE_UPDATE) s->saw_update = true;
  if (op == SQLITE_DELETE) s->saw_delete = true;
  if (op != SQLITE_INSERT) return;
  if (s->insert_rowids.size() >= 10'000'000) {
    s->rowids_overflow = true;
    return;
  }
  s->insert_rowids.push_back(rowid);
}

const char* SESSION_VIEWS =
    "CREATE TEMP VIEW dual AS SELECT 'X' AS dummy;"
    "CREATE TEMP VIEW dba_tables AS SELECT CAST(name AS VARCHAR(128)) AS table_name, 'main' AS owner"
    "  FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';"
    "CREATE TEMP VIEW sys_schemas AS SELECT 1 AS schema_id, 1 AS db_id, 'main' AS schema_name,"
    "  1 AS current_db_id, 1 AS current_schemaid;"
    "CREATE TEMP VIEW sys_tables AS SELECT rowid AS table_id, CAST(name AS VARCHAR(128)) AS table_name, 1 AS "
    "schema_id,"
    "  1 AS db_id, 1 AS current_db_id, 1 AS current_schemaid"
    "  FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';";

// Interrupts a statement that has run past its deadline (only with --statement-timeout).
int progress(void* arg) {
  auto* s = static_cast<Session*>(arg);
  return std::chrono::steady_clock::now() > s->deadline ? 1 : 0;
}

}  // namespace

void close_database(Session& s) {
  close_cursors(s);
  if (s.db) sqlite3_close_v2(s.db);  // an open transaction is rolled back here
  s.db = nullptr;
}

bool open_database(Session& s, const std::string& name, std::string& why) {
  if (!valid_database_name(name)) {
    why = "invalid database name";
    return false;
  }
  std::string path = s.sv.cfg.data_dir + "/" + name + ".db";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "database " + name + " does not exist";
    return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    why = "cannot open database " + name + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return false;
  }
  // A writer waits up to 10 s for another session's transaction before "database is locked";
  // a login's lock_timeout or "set lock_timeout" replaces this.
  sqlite3_busy_timeout(db, 10000);
  // A session reaches only the databases of the data folder: no ATTACH of other files.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  if (s.sv.cfg.statement_timeout_ms > 0) sqlite3_progress_handler(db, 10000, progress, &s);
  char* err = nullptr;
  // WAL with synchronous NORMAL: a commit is not an fsync (a crash of vornd loses nothing; only
  // a crash of the machine may lose the last commits), so many sessions can commit at once.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, &err) !=
          SQLITE_OK ||
      sqlite3_exec(db, SESSION_VIEWS, nullptr, nullptr, &err) != SQLITE_OK) {
    why = "cannot prepare database " + name + ": " + (err ? err : "?");
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return false;
  }
  close_database(s);
  s.db = db;
  s.database = name;
  sqlite3_update_hook(db, update_hook, &s);
  return true;
}

}  // namespace vorn::server
