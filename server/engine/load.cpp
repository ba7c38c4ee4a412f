// LOAD [APPEND|REPLACE] TABLE name FROM STREAM ... FIELDS TERMINATED BY 'c' ...: the server side of
// the loader's stream. After the statement: a verdict byte ("E" with a text and one more byte
// refuses), 8 bytes each way, then batches (int32 rows, int32 bytes, framed rows) until a row
// count of 0. The whole load is one transaction (or a savepoint of the session's open one): the
// table changes only once the end marker has come and every batch was applied, and the final "K"
// follows the commit; an "E", a lost connection or a killed server leave the table as it was. A
// row that cannot be stored is reported with "W" and skipped; a problem that stops the load is one
// "E" (its changes are undone, the rest of the stream is read and dropped); "K" ends the replies.
#include "engine/load.h"

#include <cstring>

#include "core/budget.h"
#include "core/config.h"
#include "core/log.h"
#include "engine/encode.h"
#include "engine/engine.h"
#include "engine/lex.h"

namespace vorn::server {
namespace {

struct LoadSpec {
  int mode = 0;  // 0 insert, 1 append, 2 replace (empties the table first)
  std::string schema, table;
  char ft = '|';
};

bool parse_load(std::string_view text, LoadSpec& spec, std::string& why) {
  Lex lx(text);
  lx.kw("load");
  if (lx.kw("append"))
    spec.mode = 1;
  else if (lx.kw("replace"))
    spec.mode = 2;
  if (!lx.kw("table") || !lx.ident(spec.table)) {
    why = "LOAD: a table name is expected after TABLE";
    return false;
  }
  if (lx.sym('.')) {
    spec.schema = spec.table;
    if (!lx.ident(spec.table)) {
      why = "LOAD: a table name is expected after the schema";
      return false;
    }
  }
  for (const char* w :
       {"from", "stream", "records", "delimited", "by", "newline", "fields", "terminated", "by"})
    if (!lx.kw(w)) {
      why = std::string("LOAD: expected ") + w + " in: " + printable(lx.rest(), 60);
      return false;
    }
  std::string ft;
  if (lx.kw("x") || lx.kw("X")) {
    // X'hh': one byte written in hexadecimal
    if (!lx.str(ft) || ft.size() != 2 || !std::isxdigit(static_cast<unsigned char>(ft[0])) ||
        !std::isxdigit(static_cast<unsigned char>(ft[1]))) {
      why = "LOAD: the field terminator must be one byte";
      return false;
    }
    spec.ft = static_cast<char>(std::stoi(ft, nullptr, 16));
  } else if (lx.str(ft) && ft.size() == 1) {
    spec.ft = ft[0];
  } else {
    why = "LOAD: the field terminator must be one character in quotes, such as '|'";
    return false;
  }
  if (lx.kw("with") && !lx.kw("reindex")) {
    why = "LOAD: expected REINDEX after WITH";
    return false;
  }
  int64_t a = 0, b = 0;
  if (lx.kw("use") && !(lx.kw("mode") && lx.integer(a))) {
    why = "LOAD: expected USE MODE number";
    return false;
  }
  if (lx.kw("parallel") && !(lx.integer(a) && lx.sym(',') && lx.integer(b))) {
    why = "LOAD: expected PARALLEL number,number";
    return false;
  }
  lx.sym(';');
  if (!lx.end()) {
    why = "LOAD: unexpected text: " + printable(lx.rest(), 60);
    return false;
  }
  return true;
}

struct Target {
  std::string qualified;  // "schema"."table", quoted
  std::vector<WireCol> cols;
};

bool find_table(Engine& e, const LoadSpec& spec, Target& t, std::string& why) {
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT name, type FROM pragma_table_info(?1, ?2)";
  if (sqlite3_prepare_v2(e.db, sql, -1, &st, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(e.db);
    return false;
  }
  sqlite3_bind_text(st, 1, spec.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, spec.schema.empty() ? "main" : spec.schema.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    WireCol c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const char* decl = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (!decl || !map_declared_type(decl, c.type, c.precision)) c.type = result::TYPE_CLOB;
    t.cols.push_back(c);
  }
  sqlite3_finalize(st);
  if (t.cols.empty()) {
    why = "table " + printable(spec.table, 64) + " does not exist";
    return false;
  }
  t.qualified = (spec.schema.empty() ? "" : quote_ident(spec.schema) + ".") + quote_ident(spec.table);
  return true;
}

void refuse(Engine& e, const std::string& why) {
  e.wr.message(result::TAG_ERROR, why);
  e.wr.tag(result::TAG_END);  // the loader reads one more byte after the refusal text
  e.wr.flush();
}

// How the changes of a load are held until its end.
enum class Hold {
  NONE,       // nothing open (yet, or any more; and always with --load-sink)
  OWN,        // auto-commit: a transaction of the load's own, committed at its end
  OPENED,     // auto-commit off and no transaction open: the session's transaction, begun by
              // the load and left open at its end (the session commits it)
  SAVEPOINT,  // a transaction open: a savepoint of it, released into it at the end
};

// One load in progress: what it loads into, its prepared INSERT, how far the stream is and how
// its changes are held. A load left by an exception (the client gone) undoes its changes.
struct Load {
  explicit Load(Engine& engine) : e(engine) {}
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load();
  Engine& e;
  LoadSpec spec;
  Target target;
  sqlite3_stmt* ins = nullptr;  // INSERT of one row, a marker per column
  uint64_t rowno = 0;           // rows received so far
  bool stopped = false;         // an "E" went: the rest of the stream is read and dropped
  bool begun = false;           // begin_hold has run (at the first batch, or at the end marker)
  Hold hold = Hold::NONE;
};

// Runs sql; false with why ("load stopped: " and SQLite's message, else what) when SQLite refuses.
bool exec_or_stop(Engine& e, const std::string& sql, const char* what, std::string& why) {
  if (sqlite3_exec(e.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  const std::string m = engine_error(e);
  why = "load stopped: " + (m.empty() ? std::string(what) : m);
  return false;
}

// Opens what holds the load's changes, at the first batch (or at the end marker of an empty
// stream): a lock wait that runs out is then an "E" of the stream, as the loader expects, not a
// refusal. BEGIN IMMEDIATE takes the write lock at once, so that a load does not fail half-way
// for want of it. REPLACE empties the table inside it. false with why (nothing held then).
bool begin_hold(Load& l, std::string& why) {
  Engine& e = l.e;
  l.begun = true;
  if (e.cfg.load_sink) return true;
  if (!sqlite3_get_autocommit(e.db)) {
    if (!exec_or_stop(e, "SAVEPOINT vorn_load", "cannot make a savepoint", why)) return false;
    l.hold = Hold::SAVEPOINT;
  } else {
    if (!exec_or_stop(e, "BEGIN IMMEDIATE", "cannot begin a transaction", why)) return false;
    l.hold = e.auto_commit ? Hold::OWN : Hold::OPENED;
    if (!e.auto_commit) e.txn_changes = sqlite3_total_changes64(e.db);
  }
  return l.spec.mode != 2 ||
         exec_or_stop(e, "DELETE FROM " + l.target.qualified, "cannot empty the table", why);
}

// Ends what holds the load's changes: keeps them (commit, or into the session's transaction) or
// undoes them. false with why when keeping them failed (they are undone then).
bool end_hold(Load& l, bool keep, std::string& why) {
  Engine& e = l.e;
  const Hold h = l.hold;
  l.hold = Hold::NONE;
  bool kept = keep;
  if (h == Hold::OWN && keep) kept = exec_or_stop(e, "COMMIT", "commit failed", why);
  if (h == Hold::SAVEPOINT && keep)
    kept = exec_or_stop(e, "RELEASE vorn_load", "cannot release the savepoint", why);
  if (kept) return true;
  if (h == Hold::OWN || h == Hold::OPENED) sqlite3_exec(e.db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (h == Hold::SAVEPOINT)
    sqlite3_exec(e.db, "ROLLBACK TO vorn_load; RELEASE vorn_load", nullptr, nullptr, nullptr);
  return !keep;
}

Load::~Load() {
  sqlite3_finalize(ins);
  std::string unused;
  if (hold != Hold::NONE) end_hold(*this, false, unused);
}

// Parses the statement, finds the table and prepares the INSERT. false with why for the refusal.
bool open_load(Load& l, std::string_view text, std::string& why) {
  Engine& e = l.e;
  if (!parse_load(text, l.spec, why) || !find_table(e, l.spec, l.target, why)) return false;
  const std::vector<WireCol>& cols = l.target.cols;
  std::string sql = "INSERT INTO " + l.target.qualified + " (";
  for (size_t k = 0; k < cols.size(); ++k) sql += (k ? ", " : "") + quote_ident(cols[k].name);
  sql += ") VALUES (";
  for (size_t k = 0; k < cols.size(); ++k) sql += k ? ", ?" : "?";
  sql += ")";
  if (sqlite3_prepare_v2(e.db, sql.c_str(), -1, &l.ins, nullptr) != SQLITE_OK)
    return why = engine_error(e), false;
  return true;
}

// Loads one framed row; a row that cannot be stored becomes a "W" record. Returns false for a
// fatal engine error (why set).
bool load_row(Load& l, std::string_view row, std::string& why) {
  Engine& e = l.e;
  const Target& t = l.target;
  const char ft = l.spec.ft;
  const uint64_t rowno = l.rowno;
  sqlite3_stmt* ins = l.ins;
  auto warn = [&](const std::string& m) {
    e.wr.message(result::TAG_WARNING, "row " + std::to_string(rowno) + ": " + m);
  };
  if (row.empty()) {
    warn("empty row");
    return true;
  }
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t k = 0; k <= row.size(); ++k) {
    if (k == row.size() || row[k] == ft) {
      f.push_back(row.substr(start, k - start));
      start = k + 1;
    }
  }
  if (row.back() == ft) f.pop_back();  // the terminator the loader puts after the last field
  if (f.size() != t.cols.size()) {
    warn(std::to_string(f.size()) + " fields, but table has " + std::to_string(t.cols.size()) + " columns");
    return true;
  }
  for (size_t k = 0; k < f.size(); ++k) {
    if (!f[k].empty() && !text_fits_type(f[k], t.cols[k].type)) {
      warn("value '" + printable(f[k], 60) + "' does not fit column " + t.cols[k].name);
      return true;
    }
  }
  sqlite3_reset(ins);
  sqlite3_clear_bindings(ins);
  for (size_t k = 0; k < f.size(); ++k)
    if (!f[k].empty())
      sqlite3_bind_text64(ins, static_cast<int>(k + 1), f[k].data(), f[k].size(), SQLITE_STATIC, SQLITE_UTF8);
  int rc = sqlite3_step(ins);
  if (rc == SQLITE_DONE) return true;
  if ((rc & 0xff) == SQLITE_CONSTRAINT || rc == SQLITE_MISMATCH || rc == SQLITE_TOOBIG) {
    warn(sqlite3_errmsg(e.db));
    return true;
  }
  why = "load stopped at row " + std::to_string(rowno) + ": " + engine_error(e);
  return false;
}

// --load-sink: walks the framing of a batch only, so that a benchmark measures the stream and not
// SQLite's insert rate.
bool sink_batch(const std::string& buf, int32_t nrows, uint64_t& rowno, std::string& why) {
  size_t off = 0;
  for (int32_t r = 0; r < nrows; ++r, ++rowno) {
    if (buf.size() - off < 4 || result::load_be<uint32_t>(buf.data() + off) > buf.size() - off - 4) {
      why = "load stopped: a row length runs past the end of its batch";
      return false;
    }
    off += 4 + result::load_be<uint32_t>(buf.data() + off);
  }
  if (off != buf.size()) why = "load stopped: batch has bytes after its last row";
  return off == buf.size();
}

// The rows of one batch in turn; false with why when the batch's framing is broken or a row cannot
// be stored at all.
bool load_rows(Load& l, const std::string& buf, int32_t nrows, std::string& why) {
  size_t off = 0;
  for (int32_t r = 0; r < nrows; ++r) {
    if (buf.size() - off < 4) return why = "load stopped: batch holds fewer rows than it announced", false;
    uint32_t len = result::load_be<uint32_t>(buf.data() + off);
    off += 4;
    if (len > buf.size() - off)
      return why = "load stopped: a row length runs past the end of its batch", false;
    ++l.rowno;
    if (!load_row(l, std::string_view(buf.data() + off, len), why)) return false;
    off += len;
  }
  if (off != buf.size()) return why = "load stopped: batch has bytes after its last row", false;
  return true;
}

// Stores one batch inside the load's transaction. Returns false with why when the load must stop.
bool load_batch(Load& l, const std::string& buf, int32_t nrows, std::string& why) {
  if (!l.begun && !begin_hold(l, why)) return false;
  if (l.e.cfg.load_sink) return sink_batch(buf, nrows, l.rowno, why);
  const bool ok = load_rows(l, buf, nrows, why);
  sqlite3_reset(l.ins);
  return ok;
}

// Stops the load with "E" why: its changes are undone, the rest of the stream is dropped.
void stop_load(Load& l, std::string why) {
  end_hold(l, false, why);
  l.e.wr.message(result::TAG_ERROR, why);
  l.stopped = true;
}

// Receives the batches up to the end marker (a row count of 0), storing each and answering its
// warnings; a batch whose framing cannot be followed ends the session. The batch buffer's bytes
// are held in the memory budget; a batch past it stops the load.
void receive_batches(Load& l) {
  Engine& e = l.e;
  const int to = e.cfg.request_timeout * 1000;
  BudgetHold hold(e.budget);
  std::string buf, why;
  while (true) {
    int32_t nrows = e.rd.read_i32(to);
    if (nrows == 0) return;
    int32_t nbytes = e.rd.read_i32(to);
    if (nrows < 0 || nbytes < 0 || nbytes > e.cfg.max_load_batch) {
      fail_request(e.wr,
                   "malformed load batch (" + std::to_string(nrows) + " rows, " + std::to_string(nbytes) +
                       " bytes): the connection is closed",
                   "malformed load batch");
    }
    if (!l.stopped && !hold.hold_at_least(nbytes)) stop_load(l, BUDGET_REFUSAL);
    if (l.stopped) {
      e.rd.skip(static_cast<uint64_t>(nbytes), to);
    } else {
      buf.clear();
      e.rd.read_append(buf, static_cast<size_t>(nbytes), to);
      if (!load_batch(l, buf, nrows, why)) stop_load(l, why);
    }
    e.wr.flush();
  }
}

}  // namespace

void run_load(Engine& e, std::string_view text) {
  Load l(e);
  std::string why;
  if (!open_load(l, text, why)) return refuse(e, why);
  e.wr.tag(result::TAG_END);
  e.wr.flush();
  char eight[8];
  e.rd.read_exact(eight, 8, e.cfg.request_timeout * 1000);
  e.wr.i64(0);
  e.wr.flush();
  receive_batches(l);
  if (!l.stopped && ((!l.begun && !begin_hold(l, why)) || !end_hold(l, true, why)))
    e.wr.message(result::TAG_ERROR, why);
  e.wr.tag(result::TAG_END);
  e.wr.flush();
}

}  // namespace vorn::server
