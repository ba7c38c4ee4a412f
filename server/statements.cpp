// Statement execution: the faults and debug line every statement passes, the session statements
// vornd answers itself, and SQL on SQLite with typed row sets, counts and errors.
//
// Sections: database open/close; row sets; SQL execution and transactions; session statements;
// the request entry point.
#include <poll.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "lex.h"
#include "session.h"

namespace vorn::server {
namespace {

// ---- database open/close ----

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
    "CREATE TEMP VIEW sys_tables AS SELECT rowid AS table_id, CAST(name AS VARCHAR(128)) AS table_name, 1 AS schema_id,"
    "  1 AS db_id, 1 AS current_db_id, 1 AS current_schemaid"
    "  FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';";

// Interrupts a statement that has run past its deadline (only with --statement-timeout).
int progress(void* arg) {
  auto* s = static_cast<Session*>(arg);
  return std::chrono::steady_clock::now() > s->deadline ? 1 : 0;
}

void finalize_cursors(Session& s) {
  for (auto& [name, c] : s.cursors) sqlite3_finalize(c.stmt);
  s.cursors.clear();
}

}  // namespace

void close_database(Session& s) {
  finalize_cursors(s);
  if (s.db) sqlite3_close_v2(s.db);  // an open transaction is rolled back here
  s.db = nullptr;
}

bool open_database(Session& s, const std::string& name, std::string& why) {
  if (!valid_database_name(name)) {
    why = "invalid database name";
    return false;
  }
  std::string path = server().cfg.data_dir + "/" + name + ".db";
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
  if (server().cfg.statement_timeout_ms > 0) sqlite3_progress_handler(db, 10000, progress, &s);
  char* err = nullptr;
  // WAL with synchronous NORMAL: a commit is not an fsync (a crash of vornd loses nothing; only
  // a crash of the machine may lose the last commits), so many sessions can commit at once.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, &err) != SQLITE_OK ||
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

bool transaction_clean(Session& s) {
  return sqlite3_get_autocommit(s.db) || sqlite3_total_changes64(s.db) == s.txn_changes;
}

namespace {

// ---- row sets ----

// Decides the wire columns of st; untyped columns take the type of the current row's value (rc
// says whether there is one).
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
      c.flags |= FLAG_NOT_NULL;
  }
  return cols;
}

// Arms the partial-response fault for a row set when it applies to this statement.
void arm_cut_fault(Session& s) {
  FaultPlan& f = server().faults;
  std::lock_guard<std::mutex> g(f.mu);
  if (f.cut_bytes < 0) return;
  if (!f.cut_marker.empty() && s.request_text.find(f.cut_marker) == std::string_view::npos) return;
  s.wr.limit = f.cut_bytes;
  f.cut_bytes = -1;
  log_line("session " + std::to_string(s.id) + ": fault: response cut after " +
           std::to_string(s.wr.limit) + " bytes");
}

// True when the client asked to stop the row transfer (a "." arrived).
bool cancel_requested(Session& s) {
  uint8_t b;
  bool any = false;
  while (s.rd.peek_now(b) && b == '.') {
    s.rd.read_u8(0);
    any = true;
  }
  return any;
}

// Sends "A", the columns and the rows of st from its current step result rc, at most max_rows
// rows. Returns the last step result (SQLITE_ROW when rows remain). A conversion or engine
// error ends the rows with "E".
int send_rows(Session& s, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows) {
  arm_cut_fault(s);
  s.wr.tag('A');
  s.wr.i32(static_cast<int32_t>(cols.size()));
  for (const auto& c : cols) {
    s.wr.text(c.name);
    s.wr.i32(c.type);
    s.wr.i32(c.precision);
    s.wr.i32(c.flags);
  }
  std::string why;
  std::string& out = s.wr.out;
  int64_t rows = 0;
  while (rc == SQLITE_ROW && rows < max_rows) {
    // Each value is encoded straight into the response behind a length slot filled in after it.
    // Nothing is flushed inside a row, so a value that cannot be sent withdraws its row whole.
    const size_t row_start = out.size();
    out.push_back('R');
    for (size_t i = 0; i < cols.size(); ++i) {
      const size_t slot = out.size();
      out.append(4, '\0');
      bool is_null = false;
      if (!encode_value(st, static_cast<int>(i), cols[i], out, is_null, why)) {
        out.resize(row_start);
        s.wr.message('E', why);
        return SQLITE_ERROR;
      }
      put_be32(out.data() + slot, static_cast<uint32_t>(out.size() - slot - 4));
    }
    s.wr.maybe_flush();
    ++rows;
    if (rows % 200 == 0 && cancel_requested(s)) return SQLITE_DONE;
    if (rows >= max_rows) break;
    rc = sqlite3_step(st);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    s.wr.message('E', sqlite3_errmsg(s.db));
    return rc;
  }
  return rc;
}

// ---- SQL execution and transactions ----

bool is_ddl(const std::string& kw) {
  return kw == "CREATE" || kw == "ALTER" || kw == "DROP" || kw == "TRUNCATE";
}
bool is_txn_control(const std::string& kw) {
  return kw == "BEGIN" || kw == "COMMIT" || kw == "END" || kw == "ROLLBACK";
}

bool exec_simple(Session& s, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(s.db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    s.wr.message('E', err ? err : sqlite3_errmsg(s.db));
    sqlite3_free(err);
    return false;
  }
  return true;
}

// With auto-commit off a transaction is opened at the first statement and kept until COMMIT or
// ROLLBACK; a DDL statement commits it first (the console counts DDL as the end of a
// transaction and forgets the statements it would replay).
bool prepare_transaction(Session& s, const std::string& kw) {
  if (s.auto_commit || is_txn_control(kw)) return true;
  if (is_ddl(kw)) return sqlite3_get_autocommit(s.db) || exec_simple(s, "COMMIT");
  if (sqlite3_get_autocommit(s.db)) {
    if (!exec_simple(s, "BEGIN")) return false;
    s.txn_changes = sqlite3_total_changes64(s.db);
  }
  return true;
}

// Reports the counts of a data-changing statement: one "I" per inserted row with its row id,
// or the "U" / "D" count. A statement that opens with WITH is known by the changes it made.
void report_counts(Session& s, const std::string& kw) {
  int64_t n = sqlite3_changes64(s.db);
  bool with = kw == "WITH";
  if (kw == "INSERT" || kw == "REPLACE" || (with && !s.insert_rowids.empty())) {
    bool exact = !s.rowids_overflow && static_cast<int64_t>(s.insert_rowids.size()) == n;
    for (int64_t k = 0; k < n; ++k) {
      std::string id = exact ? std::to_string(s.insert_rowids[static_cast<size_t>(k)])
                             : (s.insert_rowids.empty() ? std::string()
                                                        : std::to_string(sqlite3_last_insert_rowid(s.db)));
      s.wr.tag('I');
      s.wr.text(id);
    }
  } else if (kw == "UPDATE" || (with && s.saw_update)) {
    s.wr.tag('U');
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  } else if (kw == "DELETE" || (with && s.saw_delete)) {
    s.wr.tag('D');
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  }
}

// Binds the next parameters to st: BLOB parameters as blobs, CLOB ones as text.
bool bind_params(Session& s, sqlite3_stmt* st, std::vector<Param>& params, size_t& next) {
  int want = sqlite3_bind_parameter_count(st);
  for (int k = 1; k <= want; ++k) {
    if (next >= params.size()) {
      s.wr.message('E', "the statement has " + std::to_string(want) + " parameters but " +
                            std::to_string(params.size()) + " were sent");
      return false;
    }
    Param& p = params[next++];
    int rc = p.type == 32 ? sqlite3_bind_text64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                          : sqlite3_bind_blob64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      s.wr.message('E', sqlite3_errmsg(s.db));
      return false;
    }
  }
  return true;
}

// VACUUM [schema] INTO 'file' writes a database file anywhere the server may write.
bool writes_elsewhere(std::string_view stmt) {
  Lex lx(stmt);
  std::string schema;
  lx.kw("vacuum");
  if (lx.kw("into")) return true;
  return lx.ident(schema) && lx.kw("into");
}

// COMMIT / END / ROLLBACK [TRANSACTION], but not ROLLBACK TO a savepoint.
bool ends_transaction(std::string_view stmt) {
  Lex lx(stmt);
  if (!(lx.kw("commit") || lx.kw("end") || lx.kw("rollback"))) return false;
  lx.kw("transaction");
  return !lx.kw("to");
}

// Runs every statement of text in order; stops at the first error.
void run_sql(Session& s, std::string_view text, std::vector<Param>& params) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  size_t next_param = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s.db, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      s.wr.message('E', sqlite3_errmsg(s.db));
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
    if (kw == "VACUUM" && writes_elsewhere(one)) {
      s.wr.message('E', "VACUUM INTO is not allowed: databases live in the data folder");
      return;
    }
    if (is_txn_control(kw) && kw != "BEGIN" && sqlite3_get_autocommit(s.db) && ends_transaction(one)) {
      // COMMIT or ROLLBACK with nothing open (auto-commit on, or right after a commit): a
      // warning as in other servers, not an error that would make a script stop.
      s.wr.message('W', "there is no transaction in progress");
      continue;
    }
    bool ok = bind_params(s, st, params, next_param) && prepare_transaction(s, kw);
    if (ok) {
      s.insert_rowids.clear();
      s.rowids_overflow = false;
      s.saw_update = s.saw_delete = false;
      int rc = sqlite3_step(st);
      if (sqlite3_column_count(st) > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
        rc = send_rows(s, st, rc, describe(s, st, rc), INT64_MAX);
        ok = rc == SQLITE_DONE;
      } else {
        while (rc == SQLITE_ROW) rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) {
          report_counts(s, kw);
        } else {
          s.wr.message('E', sqlite3_errmsg(s.db));
          ok = false;
        }
      }
    }
    if (!ok) return;
  }
}

// ---- session statements ----

enum class Handled { NO, YES, YES_NO_END };

void one_integer_row(Session& s, const char* name, int32_t v) {
  s.wr.tag('A');
  s.wr.i32(1);
  s.wr.text(name);
  s.wr.i32(T_INTEGER);
  s.wr.i32(0);
  s.wr.i32(FLAG_NOT_NULL);
  s.wr.tag('R');
  s.wr.i32(4);
  s.wr.i32(v);
}

bool on_off(Lex& lx, bool& v) {
  std::string w;
  if (!lx.word(w)) return false;
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "on" || w == "true" || w == "1") v = true;
  else if (w == "off" || w == "false" || w == "0") v = false;
  else return false;
  return true;
}

// A value after an optional "to" or "=": a 'string' or a run of bare words.
bool set_value(Lex& lx, std::string& v) {
  if (!lx.kw("to")) lx.sym('=');
  if (lx.str(v)) return lx.end();
  std::string_view r = lx.rest();
  if (r.empty()) return false;
  v.assign(r);
  return true;
}

void set_auto_commit(Session& s, bool on) {
  // Turning auto-commit on commits what the open transaction holds, as the clients expect.
  if (on && !s.auto_commit && !sqlite3_get_autocommit(s.db) && !exec_simple(s, "COMMIT")) return;
  s.auto_commit = on;
}

Handled set_statement(Session& s, Lex& lx) {
  std::string v;
  bool b = false;
  if (lx.kw("debug_pipe")) {
    if (!on_off(lx, b) || !lx.end()) {
      s.wr.message('E', "usage: set debug_pipe on|off");
    } else if (!b) {
      if (s.debug) debug_unsubscribe(s.debug);
      s.debug.reset();
    } else if (!server().cfg.debug_pipe_enabled) {
      s.wr.message('E', "the debug pipe is disabled on this server");
    } else if (!s.debug && !(s.debug = debug_subscribe())) {
      s.wr.message('E', "cannot open the debug pipe");
    }
    return Handled::YES;
  }
  if (lx.kw("session")) {
    std::string who;
    if (!lx.kw("authorization") || !(lx.str(who) || lx.ident(who)) || !lx.end()) {
      s.wr.message('E', "usage: set session authorization 'user'");
    } else if (!server().cfg.users.count(who)) {
      s.wr.message('E', "unknown user '" + printable(who, 64) + "'");
    } else {
      log_line("session " + std::to_string(s.id) + ": session user " + printable(s.user, 64) + " -> " +
               printable(who, 64));
      s.user = who;
    }
    return Handled::YES;
  }
  if ((lx.kw("auto") && lx.kw("commit")) || lx.kw("auto_commit")) {
    if (!lx.kw("to")) lx.sym('=');
    if (!on_off(lx, b) || !lx.end()) s.wr.message('E', "usage: set auto_commit on|off");
    else set_auto_commit(s, b);
    return Handled::YES;
  }
  if (lx.kw("client_encoding") || lx.kw("char_set")) {
    if (!set_value(lx, v)) s.wr.message('E', "usage: set client_encoding to 'name'");
    else s.login.char_set = v;
    return Handled::YES;
  }
  if (lx.kw("transaction")) {
    if (!lx.kw("isolation")) {
      s.wr.message('E', "usage: set transaction isolation 'level'");
      return Handled::YES;
    }
    lx.kw("level");
    if (!set_value(lx, v)) s.wr.message('E', "usage: set transaction isolation 'level'");
    else s.login.iso_level = v;
    return Handled::YES;
  }
  if ((lx.kw("time") && lx.kw("zone")) || lx.kw("time_zone")) {
    if (!set_value(lx, v)) s.wr.message('E', "usage: set time zone 'zone'");
    else s.login.time_zone = v;
    return Handled::YES;
  }
  if (lx.kw("lock_timeout")) {
    int64_t n = 0;
    if (!lx.kw("to")) lx.sym('=');
    if (!lx.integer(n) || n < 0 || n > INT32_MAX || !lx.end()) {
      s.wr.message('E', "usage: set lock_timeout to MILLISECONDS");
    } else {
      s.login.lock_timeout = static_cast<int32_t>(n);
      sqlite3_busy_timeout(s.db, n > 0 ? static_cast<int>(n) : 10000);
    }
    return Handled::YES;
  }
  s.wr.message('E', "unknown session parameter: set " + printable(lx.rest(), 80));
  return Handled::YES;
}

Handled use_statement(Session& s, Lex& lx) {
  std::string name;
  if (!lx.ident(name) || !lx.end()) {
    s.wr.message('E', "usage: use database_name");
    return Handled::YES;
  }
  if (!transaction_clean(s)) {
    s.wr.message('E', "commit or roll back the open transaction before USE");
    return Handled::YES;
  }
  std::string why;
  if (!open_database(s, name, why)) s.wr.message('E', why);
  return Handled::YES;
}

Handled cursor_statement(Session& s, Lex& lx, const std::string& verb) {
  std::string name;
  if (!lx.ident(name)) {
    s.wr.message('E', "usage: " + verb + " cursor_name ...");
    return Handled::YES;
  }
  auto it = s.cursors.find(name);
  if (verb == "declare") {
    if (!lx.kw("cursor") || !lx.kw("for")) {
      s.wr.message('E', "usage: declare NAME cursor for SELECT ...");
      return Handled::YES;
    }
    std::string_view q = lx.rest();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s.db, q.data(), static_cast<int>(q.size()), &st, &tail) != SQLITE_OK) {
      s.wr.message('E', sqlite3_errmsg(s.db));
      return Handled::YES;
    }
    std::string_view rest(tail, static_cast<size_t>(q.data() + q.size() - tail));
    if (!st || sqlite3_column_count(st) == 0 || !Lex(rest).end()) {
      sqlite3_finalize(st);
      s.wr.message('E', "a cursor is declared for one query");
      return Handled::YES;
    }
    if (it != s.cursors.end()) {  // declaring a name again replaces the old cursor
      sqlite3_finalize(it->second.stmt);
      s.cursors.erase(it);
    }
    s.cursors[name].stmt = st;
    return Handled::YES;
  }
  if (it == s.cursors.end()) {
    s.wr.message('E', "cursor " + printable(name, 64) + " is not declared");
    return Handled::YES;
  }
  Cursor& c = it->second;
  if (verb == "open") {
    if (!lx.end()) {
      s.wr.message('E', "usage: open cursor_name");
      return Handled::YES;
    }
    if (!prepare_transaction(s, "SELECT")) return Handled::YES;
    sqlite3_reset(c.stmt);
    c.open = true;
    c.done = false;
  } else if (verb == "close") {
    sqlite3_finalize(c.stmt);
    s.cursors.erase(it);
  }
  return Handled::YES;
}

Handled fetch_statement(Session& s, Lex& lx) {
  int64_t n = 0;
  std::string name;
  if (!lx.integer(n) || n < 1 || n > 10'000'000 || !lx.kw("from") || !lx.ident(name) || !lx.end()) {
    s.wr.message('E', "usage: fetch N from cursor_name (N from 1 to 10000000)");
    return Handled::YES;
  }
  auto it = s.cursors.find(name);
  if (it == s.cursors.end()) {
    s.wr.message('E', "cursor " + printable(name, 64) + " is not declared");
    return Handled::YES;
  }
  Cursor& c = it->second;
  if (!c.open) {
    s.wr.message('E', "cursor " + printable(name, 64) + " is not open");
    return Handled::YES;
  }
  int rc = c.done ? SQLITE_DONE : sqlite3_step(c.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    s.wr.message('E', sqlite3_errmsg(s.db));
    return Handled::YES;
  }
  if (!c.typed) {
    c.cols = describe(s, c.stmt, rc);
    c.typed = true;
  }
  rc = send_rows(s, c.stmt, rc, c.cols, n);
  c.done = rc != SQLITE_ROW;
  return Handled::YES;
}

Handled message_statement(Session& s, Lex& lx, char tag) {
  std::string text;
  if (!lx.str(text) || !lx.end()) {
    s.wr.message('E', tag == 'M' ? "usage: notice 'text'" : "usage: warning 'text'");
    return Handled::YES;
  }
  s.wr.message(tag, text);
  return Handled::YES;
}

Handled return_statement(Session& s, Lex& lx) {
  std::string text;
  if (lx.kw("none") && lx.end()) {
    s.wr.tag('O');
    s.wr.i32(0);
    s.wr.i32(0);
  } else if (lx.str(text) && lx.end()) {
    s.wr.tag('O');
    s.wr.i32(static_cast<int32_t>(T_CHAR));
    s.wr.text(text);
  } else {
    s.wr.message('E', "usage: return none | return 'text'");
  }
  return Handled::YES;
}

Handled truncate_statement(Session& s, Lex& lx) {
  lx.kw("table");
  std::string a, b;
  if (!lx.ident(a)) {
    s.wr.message('E', "usage: truncate table NAME");
    return Handled::YES;
  }
  std::string target = quote_ident(a);
  if (lx.sym('.')) {
    if (!lx.ident(b)) {
      s.wr.message('E', "usage: truncate table NAME");
      return Handled::YES;
    }
    target += "." + quote_ident(b);
  }
  if (!lx.end()) {
    s.wr.message('E', "usage: truncate table NAME");
    return Handled::YES;
  }
  if (!prepare_transaction(s, "TRUNCATE")) return Handled::YES;
  std::vector<Param> none;
  run_sql(s, "DELETE FROM " + target, none);
  return Handled::YES;
}

Handled session_statement(Session& s, std::string_view text) {
  Lex lx(text);
  if (lx.kw("show")) {
    if (lx.kw("max_idle_time") && lx.end()) {
      one_integer_row(s, "max_idle_time", server().cfg.max_idle);
    } else {
      s.wr.message('E', "unknown SHOW item: " + printable(lx.rest(), 80));
    }
    return Handled::YES;
  }
  if (lx.kw("set")) return set_statement(s, lx);
  if (lx.kw("use")) return use_statement(s, lx);
  if (lx.kw("declare")) return cursor_statement(s, lx, "declare");
  if (lx.kw("open")) return cursor_statement(s, lx, "open");
  if (lx.kw("close")) return cursor_statement(s, lx, "close");
  if (lx.kw("fetch")) return fetch_statement(s, lx);
  if (lx.kw("notice")) return message_statement(s, lx, 'M');
  if (lx.kw("warning")) return message_statement(s, lx, 'W');
  if (lx.kw("return")) return return_statement(s, lx);
  if (lx.kw("truncate")) return truncate_statement(s, lx);
  if (lx.kw("load")) {
    Lex probe = lx;
    probe.kw("append") || probe.kw("replace");
    if (probe.kw("table")) {
      run_load(s, text);
      return Handled::YES_NO_END;
    }
  }
  return Handled::NO;
}

// Applies the drop and delay faults to a statement. Throws SessionLost for a drop.
void statement_faults(Session& s, const std::string& text) {
  FaultPlan& f = server().faults;
  int delay = 0;
  {
    std::lock_guard<std::mutex> g(f.mu);
    for (auto it = f.drop_at.begin(); it != f.drop_at.end(); ++it) {
      if (text.find(*it) == std::string::npos) continue;
      log_line("session " + std::to_string(s.id) + ": fault: connection dropped at a statement holding '" +
               printable(*it, 60) + "'");
      f.drop_at.erase(it);
      s.tr.close();
      throw SessionLost{"fault injection: connection dropped at a statement"};
    }
    if (f.delay_ms > 0 && (f.delay_marker.empty() || text.find(f.delay_marker) != std::string::npos))
      delay = f.delay_ms;
  }
  if (delay <= 0) return;
  // The delay may be long: wait on the stop pipe, so that a stop does not wait it out.
  pollfd p{server().stop_fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (::poll(&p, 1, static_cast<int>(left)) > 0) throw SessionLost{"server stopping"};  // a negative fd is ignored
  }
}

}  // namespace

void execute_request(Session& s, const std::string& text, std::vector<Param>& params) {
  std::string line = "session " + std::to_string(s.id) + " " + s.user + "@" + s.database + ": ";
  line.append(text, 0, std::min<size_t>(text.size(), 4000));
  debug_publish(line);
  statement_faults(s, text);
  s.request_text = text;
  s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(server().cfg.statement_timeout_ms);

  // Session statements are matched on the text without its trailing ";" and blanks.
  std::string_view t(text);
  while (!t.empty() && (t.back() == ';' || std::isspace(static_cast<unsigned char>(t.back()))))
    t.remove_suffix(1);
  Handled h = params.empty() ? session_statement(s, t) : Handled::NO;
  if (h == Handled::NO) run_sql(s, text, params);
  if (h != Handled::YES_NO_END) s.wr.tag('K');
  s.wr.flush();
  s.wr.limit = -1;
  s.request_text = {};
}

}  // namespace vorn::server
