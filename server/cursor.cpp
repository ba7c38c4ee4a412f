// The export's cursor statements (see cursor.h). A cursor keeps its prepared statement between
// requests; its columns are decided at the first fetch, so that every batch has the same types.
#include "cursor.h"

#include "database.h"
#include "lex.h"
#include "session.h"
#include "sql.h"
#include "transaction.h"

namespace vorn::server {
namespace {

// Only compiles the query; a fetch runs it. A cursor already declared under this name survives
// when the new text is refused, because the old statement is dropped after the checks have passed.
void declare_cursor(Session& s, Lex& lx, const std::string& name) {
  if (!lx.kw("cursor") || !lx.kw("for")) {
    s.wr.message(result::TAG_ERROR, "usage: declare NAME cursor for SELECT ...");
    return;
  }
  std::string_view q = lx.rest();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(s.db, q.data(), static_cast<int>(q.size()), &st, &tail) != SQLITE_OK) {
    s.wr.message(result::TAG_ERROR, engine_error(s));
    return;
  }
  // tail points just past the first statement: "select 1;" leaves nothing behind it, while "select
  // 1; select 2" leaves a second query and is refused. Blank text compiles to a null st, and a
  // plain INSERT has no columns.
  std::string_view rest(tail, static_cast<size_t>(q.data() + q.size() - tail));
  if (!st || sqlite3_column_count(st) == 0 || !Lex(rest).end()) {
    sqlite3_finalize(st);
    s.wr.message(result::TAG_ERROR, "a cursor is declared for one query");
    return;
  }
  auto it = s.cursors.find(name);
  if (it != s.cursors.end()) {  // declaring a name again replaces the old cursor
    sqlite3_finalize(it->second.stmt);
    s.cursors.erase(it);
  }
  s.cursors[name].stmt = st;
}

}  // namespace

void cursor_statement(Session& s, Lex& lx, std::string_view verb) {
  std::string name;
  if (!lx.ident(name)) {
    s.wr.message(result::TAG_ERROR, "usage: " + std::string(verb) + " cursor_name ...");
    return;
  }
  if (verb == "declare") return declare_cursor(s, lx, name);
  auto it = s.cursors.find(name);
  if (it == s.cursors.end()) {
    s.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not declared");
    return;
  }
  Cursor& c = it->second;
  if (verb == "open") {
    if (!lx.end()) {
      s.wr.message(result::TAG_ERROR, "usage: open cursor_name");
      return;
    }
    if (!prepare_transaction(s, "SELECT")) return;
    // Rewinds to the first row, so opening a cursor again runs its query anew. Columns decided by
    // an earlier fetch stay.
    sqlite3_reset(c.stmt);
    c.open = true;
    c.done = false;
  } else if (verb == "close") {
    sqlite3_finalize(c.stmt);
    s.cursors.erase(it);
  }
}

void fetch_statement(Session& s, Lex& lx) {
  int64_t n = 0;
  std::string name;
  if (!lx.integer(n) || n < 1 || n > 10'000'000 || !lx.kw("from") || !lx.ident(name) || !lx.end()) {
    s.wr.message(result::TAG_ERROR, "usage: fetch N from cursor_name (N from 1 to 10000000)");
    return;
  }
  auto it = s.cursors.find(name);
  if (it == s.cursors.end()) {
    s.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not declared");
    return;
  }
  Cursor& c = it->second;
  if (!c.open) {
    s.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not open");
    return;
  }
  // Stepping a finished statement would start it over and send its rows again, so done replaces
  // the step until the next open.
  int rc = c.done ? SQLITE_DONE : sqlite3_step(c.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    s.wr.message(result::TAG_ERROR, engine_error(s));
    return;
  }
  if (!c.typed) {
    c.cols = describe(s, c.stmt, rc);
    c.typed = true;
  }
  // The row stepped above goes in with rc. After SQLITE_ROW the next fetch steps on, so the row
  // the statement stands on must have been sent by then.
  rc = send_rows(s, c.stmt, rc, c.cols, n);
  c.done = rc != SQLITE_ROW;
}

void close_cursors(Session& s) {
  // sqlite3_close_v2 keeps a connection alive while statements remain, so close_database needs
  // this to run first.
  for (auto& [name, c] : s.cursors) sqlite3_finalize(c.stmt);
  s.cursors.clear();
}

}  // namespace vorn::server
