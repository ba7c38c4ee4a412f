// The export's cursor statements (see cursor.h). A cursor keeps its prepared statement between
// requests; its columns are decided at the first fetch, so that every batch has the same types.
#include "engine/cursor.h"

#include "core/log.h"
#include "engine/engine.h"
#include "engine/lex.h"
#include "engine/rows.h"
#include "engine/transaction.h"

namespace vorn::server {
namespace {

void declare_cursor(Engine& e, Lex& lx, const std::string& name) {
  if (!lx.kw("cursor") || !lx.kw("for")) {
    e.wr.message(result::TAG_ERROR, "usage: declare NAME cursor for SELECT ...");
    return;
  }
  // The query is the whole remainder of the statement, compiled in place; q need not end in a NUL,
  // so its length goes with it.
  std::string_view q = lx.rest();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(e.db, q.data(), static_cast<int>(q.size()), &st, &tail) != SQLITE_OK) {
    e.wr.message(result::TAG_ERROR, engine_error(e));
    return;
  }
  // SQLite compiles only the first statement and points tail just past it. What follows must be
  // empty, or a second statement would be dropped silently; st is null when the text held no
  // statement at all.
  std::string_view rest(tail, static_cast<size_t>(q.data() + q.size() - tail));
  if (!st || sqlite3_column_count(st) == 0 || !Lex(rest).end()) {
    sqlite3_finalize(st);
    e.wr.message(result::TAG_ERROR, "a cursor is declared for one query");
    return;
  }
  // The old cursor goes only after the new query has compiled, so a failed declare leaves it
  // usable. Erasing the entry also drops its open, done and column state.
  auto it = e.cursors.find(name);
  if (it != e.cursors.end()) {  // declaring a name again replaces the old cursor
    sqlite3_finalize(it->second.stmt);
    e.cursors.erase(it);
  }
  e.cursors[name].stmt = st;
}

}  // namespace

void cursor_statement(Engine& e, Lex& lx, std::string_view verb) {
  std::string name;
  if (!lx.ident(name)) {
    e.wr.message(result::TAG_ERROR, "usage: " + std::string(verb) + " cursor_name ...");
    return;
  }
  // Declare branches off before the lookup, since its name need not exist yet.
  if (verb == "declare") return declare_cursor(e, lx, name);
  auto it = e.cursors.find(name);
  if (it == e.cursors.end()) {
    e.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not declared");
    return;
  }
  Cursor& c = it->second;
  if (verb == "open") {
    if (!lx.end()) {
      e.wr.message(result::TAG_ERROR, "usage: open cursor_name");
      return;
    }
    if (!prepare_transaction(e, "SELECT")) return;
    // Rewinds to the first row, so opening a cursor again starts it over; the column types of its
    // first fetch stay.
    sqlite3_reset(c.stmt);
    c.open = true;
    c.done = false;
  } else if (verb == "close") {
    sqlite3_finalize(c.stmt);
    e.cursors.erase(it);
  }
}

void fetch_statement(Engine& e, Lex& lx) {
  int64_t n = 0;
  std::string name;
  if (!lx.integer(n) || n < 1 || n > 10'000'000 || !lx.kw("from") || !lx.ident(name) || !lx.end()) {
    e.wr.message(result::TAG_ERROR, "usage: fetch N from cursor_name (N from 1 to 10000000)");
    return;
  }
  auto it = e.cursors.find(name);
  if (it == e.cursors.end()) {
    e.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not declared");
    return;
  }
  Cursor& c = it->second;
  if (!c.open) {
    e.wr.message(result::TAG_ERROR, "cursor " + printable(name, 64) + " is not open");
    return;
  }
  // A finished statement is not stepped again, because sqlite3_step would restart it from the
  // first row.
  int rc = c.done ? SQLITE_DONE : sqlite3_step(c.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    e.wr.message(result::TAG_ERROR, engine_error(e));
    return;
  }
  if (!c.typed) {
    c.cols = describe(e, c.stmt, rc);
    c.typed = true;
  }
  rc = send_rows(e, c.stmt, rc, c.cols, n);
  // SQLITE_ROW lets the next fetch step on; any other result ends the cursor until it is reopened.
  c.done = rc != SQLITE_ROW;
}

// close_database calls this before closing the connection, which SQLite would keep alive while
// statements remain unfinalized.
void close_cursors(Engine& e) {
  for (auto& [name, c] : e.cursors) sqlite3_finalize(c.stmt);
  e.cursors.clear();
}

}  // namespace vorn::server
