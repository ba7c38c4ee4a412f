// Opening and closing a session's SQLite connection (see database.h): the checks on the name, the
// connection's limits and hooks, and the views every session sees.
#include "engine/database.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/config.h"
#include "core/log.h"
#include "engine/cursor.h"
#include "engine/engine.h"

namespace vorn::server {
namespace {

// Records what the running statement changed, for its counts: the row id of every inserted row,
// and whether it updated or deleted any.
void update_hook(void* arg, int op, const char*, const char*, sqlite3_int64 rowid) {
  auto* e = static_cast<Engine*>(arg);
  if (op == SQLITE_UPDATE) e->saw_update = true;
  if (op == SQLITE_DELETE) e->saw_delete = true;
  if (op != SQLITE_INSERT) return;
  if (e->insert_rowids.size() >= 10'000'000) {
    e->rowids_overflow = true;
    return;
  }
  e->insert_rowids.push_back(rowid);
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

// The pragmas a session may use, an allow-list: what a client reads about the schema and the
// database, the checks, and the per-connection query behaviours that change nothing on disk.
// Every other one could lock the other sessions out (locking_mode), make the shared file
// corruptible or switch it away from WAL (journal_mode, synchronous, cache_spill, mmap_size),
// undo this configuration (writable_schema, trusted_schema, the heap limits, busy_timeout) or
// write the file's header (schema_version, user_version: those two are only read).
struct AllowedPragma {
  const char* name;
  bool takes_value;  // a table name, a limit, or the behaviour's new setting
};
const AllowedPragma ALLOWED_PRAGMAS[] = {
    {"table_info", true},         {"table_xinfo", true},        {"index_list", true},
    {"index_info", true},         {"index_xinfo", true},        {"foreign_key_list", true},
    {"table_list", true},         {"database_list", false},     {"collation_list", false},
    {"function_list", false},     {"module_list", false},       {"pragma_list", false},
    {"compile_options", false},   {"user_version", false},      {"schema_version", false},
    {"data_version", false},      {"integrity_check", true},    {"quick_check", true},
    {"foreign_key_check", true},  {"foreign_keys", true},       {"case_sensitive_like", true},
    {"recursive_triggers", true}, {"defer_foreign_keys", true}, {"reverse_unordered_selects", true},
    {"automatic_index", true},    {"query_only", true},         {"cell_size_check", true},
};

bool pragma_allowed(const char* name, const char* value) {
  for (const AllowedPragma& p : ALLOWED_PRAGMAS)
    if (name && ::strcasecmp(name, p.name) == 0) return p.takes_value || value == nullptr;
  return false;
}

// The functions no session may call: fts3_tokenizer hands out and takes raw pointers (a library
// address to read, a crash to cause); load_extension would run any library's code.
const char* const REFUSED_FUNCTIONS[] = {"fts3_tokenizer", "load_extension"};

bool listed(const char* name, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (name && ::strcasecmp(name, list[i]) == 0) return true;
  return false;
}

// What a session must not do, whoever logged in: reach files outside the data folder (ATTACH,
// and VACUUM INTO, which attaches its target), call the refused functions, or use a pragma off
// the allow-list (the table-valued pragma_NAME functions ask the same question). The reason goes
// to e->refusal, for the "E" instead of SQLite's bare "not authorized".
int authorize(void* arg, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* e = static_cast<Engine*>(arg);
  if (action == SQLITE_ATTACH) {
    e->refusal =
        "ATTACH and VACUUM INTO are not allowed: a session reaches only the databases of "
        "the data folder (USE NAME switches to another)";
    return SQLITE_DENY;
  }
  if (action == SQLITE_FUNCTION && listed(a2, REFUSED_FUNCTIONS, std::size(REFUSED_FUNCTIONS))) {
    e->refusal = std::string("function ") + a2 + "() is not allowed on this server";
    return SQLITE_DENY;
  }
  if (action == SQLITE_PRAGMA && !pragma_allowed(a1, a2)) {
    std::string name = printable(a1 ? a1 : "", 64);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    e->refusal = "pragma " + name + " is not allowed";
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// SQLite as its guidance for untrusted SQL has it: defensive mode (no writes that corrupt the
// file: writable_schema, sqlite_dbpage), schema contents untrusted, no FTS3 tokenizer
// interface, no extension loading, and limits from vornd's own: no value longer than a parameter
// may be, no statement longer than a request may carry, no more markers than a request has.
void harden(sqlite3* db, const Config& cfg) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<int64_t>(cfg.max_param, INT_MAX)));
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(std::min<int64_t>(cfg.max_statement, INT_MAX)));
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, static_cast<int>(MAX_PARAMS));
  // A session reaches only the databases of the data folder: no ATTACH of other files.
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
}

// ---- the watch over a running statement ----

// False, with why in e.stopped, when the statement's client has closed its connection or vornd
// is stopping: nobody waits for the statement any more, and it must not hold a core, a lock or a
// stop for as long as it would run.
bool still_wanted(Engine& e) {
  switch (e.rd.watch()) {
    case Reader::Peer::PRESENT: return true;
    case Reader::Peer::GONE: e.stopped = Engine::Stopped::CLIENT_GONE; return false;
    case Reader::Peer::STOPPING: e.stopped = Engine::Stopped::SERVER_STOPPING; return false;
  }
  return true;
}

// SQLite calls this every PROGRESS_STEPS steps of a statement, on the thread that steps it: a
// clock read, and every WATCH_EVERY one poll of the connection. Non-zero interrupts the
// statement, whose work is then rolled back.
constexpr int PROGRESS_STEPS = 4000;
int progress(void* arg) {
  auto* e = static_cast<Engine*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (e->cfg.statement_timeout_ms > 0 && now > e->deadline) {
    e->stopped = Engine::Stopped::TIMED_OUT;
    return 1;
  }
  if (now < e->next_watch) return 0;
  e->next_watch = now + WATCH_EVERY;
  return still_wanted(*e) ? 0 : 1;
}

// A writer's wait for another session's transaction: SQLite's own wait (sqlite3_busy_timeout)
// sleeps through the whole lock wait, so a stop or a client that left would wait up to 10 s.
// This one sleeps as SQLite does, in steps of at most 100 ms, and looks at the connection
// before each; 0 gives up ("database is locked").
int busy_wait(void* arg, int count) {
  static constexpr int STEPS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* e = static_cast<Engine*>(arg);
  if (e->no_lock_wait) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) e->busy_since = now;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->busy_since).count();
  if (waited >= e->lock_wait_ms || !still_wanted(*e)) return 0;
  const int step = STEPS_MS[std::min<size_t>(static_cast<size_t>(count), std::size(STEPS_MS) - 1)];
  ::usleep(static_cast<useconds_t>(std::min<int64_t>(step, e->lock_wait_ms - waited)) * 1000);
  return 1;
}

// ---- the write-ahead log ----

// The log's size, in pages, at which a commit checkpoints it (SQLite's own autocheckpoint), and
// that size in bytes with the default page of 4 KiB.
constexpr int CHECKPOINT_PAGES = 1000;
constexpr int64_t CHECKPOINT_BYTES = int64_t{CHECKPOINT_PAGES} * 4096;

// Checkpoints the write-ahead log and truncates it to nothing, without waiting for anyone: while
// a reader still needs the log (a row set that a client takes slowly pins its snapshot) this
// copies what it can, and the next commit or session end tries again. SQLite's own
// autocheckpoint copies the log back but never makes the file smaller.
void checkpoint_now(Engine& e) {
  e.no_lock_wait = true;
  sqlite3_wal_checkpoint_v2(e.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  e.no_lock_wait = false;
}

// After each commit, with the log's size in pages.
int wal_hook(void* arg, sqlite3*, const char*, int pages) {
  if (pages >= CHECKPOINT_PAGES) checkpoint_now(*static_cast<Engine*>(arg));
  return SQLITE_OK;
}

// A session that ends may have been the reader that kept a large log from being truncated.
void checkpoint_large_log(Engine& e) {
  const char* wal = sqlite3_filename_wal(sqlite3_db_filename(e.db, "main"));
  struct stat st {};
  if (wal && ::stat(wal, &st) == 0 && st.st_size > CHECKPOINT_BYTES) checkpoint_now(e);
}

}  // namespace

bool valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '_' && ch != '-') return false;
  return true;
}

void close_database(Engine& e) {
  close_cursors(e);
  if (e.db) {
    // An open transaction is rolled back first, so that its snapshot does not count as a reader
    // of the log.
    if (!sqlite3_get_autocommit(e.db)) sqlite3_exec(e.db, "ROLLBACK", nullptr, nullptr, nullptr);
    checkpoint_large_log(e);
    sqlite3_close_v2(e.db);
  }
  e.db = nullptr;
}

void set_lock_timeout(Engine& e, int ms) { e.lock_wait_ms = ms > 0 ? ms : DEFAULT_LOCK_WAIT_MS; }

bool open_database(Engine& e, const std::string& name, std::string& why) {
  if (!valid_database_name(name)) {
    why = "invalid database name";
    return false;
  }
  std::string path = e.cfg.data_dir + "/" + name + ".db";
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
  // A writer waits for another session's transaction (e.lock_wait_ms) before "database is
  // locked"; every statement is watched for its timeout, its client and a stop.
  sqlite3_busy_handler(db, busy_wait, &e);
  harden(db, e.cfg);
  sqlite3_progress_handler(db, PROGRESS_STEPS, progress, &e);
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
  // vornd's own set-up above is done; from here on every statement passes the authorizer.
  sqlite3_set_authorizer(db, authorize, &e);
  close_database(e);
  e.db = db;
  e.database = name;
  sqlite3_update_hook(db, update_hook, &e);
  sqlite3_wal_hook(db, wal_hook, &e);
  return true;
}

void configure_sqlite(const Config& cfg) {
  // The soft limit makes SQLite give back cache memory before the hard one refuses allocations.
  sqlite3_hard_heap_limit64(cfg.heap_limit);
  sqlite3_soft_heap_limit64(cfg.heap_limit / 4 * 3);
}

}  // namespace vorn::server
