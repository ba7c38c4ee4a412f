// The session statements vornd answers itself (see statements.h): each is matched with
// the small scanner of lex.h and answered with a row set, a message, nothing, or a usage "E".
#include "session/statements.h"

#include "core/config.h"
#include "engine/cursor.h"
#include "engine/database.h"
#include "engine/lex.h"
#include "engine/load.h"
#include "engine/sql.h"
#include "engine/transaction.h"
#include "session/debug_pipe.h"
#include "session/state.h"

namespace vorn::server {
namespace {

// Sends a whole row set by hand, one column description and then its single row, without involving
// SQLite. The closing "K" is left to execute_request, which writes it after the handler returns.
void one_integer_row(Session& s, const char* name, int32_t v) {
  s.wr.tag(result::TAG_COLUMNS);
  s.wr.i32(1);
  s.wr.text(name);
  s.wr.i32(result::TYPE_INTEGER);
  s.wr.i32(0);
  s.wr.i32(result::COLUMN_NOT_NULL);
  s.wr.tag(result::TAG_ROW);
  s.wr.i32(4);
  s.wr.i32(v);
}

// Accepts on/true/1 and off/false/0 in any letter case. On any other word it returns false and
// leaves v as it was, so callers must test the result before using v.
bool on_off(Lex& lx, bool& v) {
  std::string w;
  if (!lx.word(w)) return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which bytes above 0x7F can be.
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "on" || w == "true" || w == "1")
    v = true;
  else if (w == "off" || w == "false" || w == "0")
    v = false;
  else
    return false;
  return true;
}

// A value after an optional "to" or "=": a 'string' or a run of bare words.
bool set_value(Lex& lx, std::string& v) {
  // Both separators are optional, so the result of sym is ignored: "to X", "= X" and plain "X" all
  // reach the same code.
  if (!lx.kw("to")) lx.sym('=');
  if (lx.str(v)) return lx.end();
  // Without a quoted string, everything left is the value, blanks between words included, so
  // several bare words need no quotes. An empty rest is refused.
  std::string_view r = lx.rest();
  if (r.empty()) return false;
  v.assign(r);
  return true;
}

// ---- set ... ----

void set_debug_pipe(Session& s, Lex& lx) {
  bool on = false;
  if (!on_off(lx, on) || !lx.end()) {
    s.wr.message(result::TAG_ERROR, "usage: set debug_pipe on|off");
  } else if (!on) {
    // Turning the pipe off is handled before the debug_pipe_enabled test, so "off" is accepted on
    // every server, and also when nothing is subscribed.
    if (s.debug) debug_unsubscribe(s.debug_pipe, s.debug);
    // serve() reads s.debug to decide whether the idle limit applies, and end_session unsubscribes
    // whatever it still finds there. Clearing it brings the limit back and prevents a second
    // unsubscribe.
    s.debug.reset();
  } else if (!s.cfg.debug_pipe_enabled) {
    s.wr.message(result::TAG_ERROR, "the debug pipe is off on this server (vornd --debug-pipe turns it on)");
  } else if (!s.debug && !(s.debug = debug_subscribe(s.debug_pipe, s.login_user,
                                                     s.cfg.debug_all_users.count(s.login_user) > 0))) {
    // Reached only when a new subscription came back null. Repeating "on" while subscribed keeps
    // the existing subscription and answers with just the "K".
    s.wr.message(result::TAG_ERROR, "cannot open the debug pipe");
  }
}

// Permission is looked up for login_user, not for the current user, so a session that has switched
// can switch again, and taking on another name grants no further switching rights.
void set_session_user(Session& s, Lex& lx) {
  std::string who;
  if (!lx.kw("authorization") || !(lx.str(who) || lx.ident(who)) || !lx.end()) {
    s.wr.message(result::TAG_ERROR, "usage: set session authorization 'user'");
  } else if (!s.cfg.set_user_users.count(s.login_user)) {
    // Checked before the name, so that the answer tells nothing about which users exist.
    s.wr.message(result::TAG_ERROR, "permission denied: user '" + printable(s.login_user, 64) +
                                        "' may not set session authorization");
  } else if (!s.cfg.users.count(who)) {
    s.wr.message(result::TAG_ERROR, "unknown user '" + printable(who, 64) + "'");
  } else {
    // Logged before the assignment, while s.user still holds the old name.
    session_log(s, "session user " + printable(s.user, 64) + " -> " + printable(who, 64));
    s.user = who;
  }
}

void set_lock_timeout(Session& s, Lex& lx) {
  int64_t n = 0;
  if (!lx.kw("to")) lx.sym('=');
  // The bounds make both narrowing casts below lossless. Zero is accepted here and passed to the
  // engine, whereas begin_session passes on only values above zero.
  if (!lx.integer(n) || n < 0 || n > INT32_MAX || !lx.end()) {
    s.wr.message(result::TAG_ERROR, "usage: set lock_timeout to MILLISECONDS");
    return;
  }
  s.login.lock_timeout = static_cast<int32_t>(n);
  // Not a recursion: the Engine argument selects the engine's overload.
  set_lock_timeout(s.engine, static_cast<int>(n));
}

// A session parameter vornd keeps but does not act on (the client reads it back from the login).
void set_kept_value(Session& s, Lex& lx, std::optional<std::string>& kept, const char* usage) {
  std::string v;
  // Parsed into a local first, so a malformed statement leaves the kept value unchanged.
  if (!set_value(lx, v))
    s.wr.message(result::TAG_ERROR, usage);
  else
    kept = v;
}

// Picks the handler by the words after "set"; each handler goes on from where the scanner stands.
void set_statement(Session& s, Lex& lx) {
  if (lx.kw("debug_pipe")) return set_debug_pipe(s, lx);
  if (lx.kw("session")) return set_session_user(s, lx);
  if ((lx.kw("auto") && lx.kw("commit")) || lx.kw("auto_commit")) {
    bool on = false;
    if (!lx.kw("to")) lx.sym('=');
    if (!on_off(lx, on) || !lx.end())
      s.wr.message(result::TAG_ERROR, "usage: set auto_commit on|off");
    else
      set_auto_commit(s.engine, on);
    return;
  }
  // Both names write the one value that the login's char_set clause also fills.
  if (lx.kw("client_encoding") || lx.kw("char_set"))
    return set_kept_value(s, lx, s.login.char_set, "usage: set client_encoding to 'name'");
  if (lx.kw("transaction")) {
    if (!lx.kw("isolation"))
      return s.wr.message(result::TAG_ERROR, "usage: set transaction isolation 'level'");
    // "level" may be left out: the result is ignored, and the value is read from whatever follows.
    lx.kw("level");
    return set_kept_value(s, lx, s.login.iso_level, "usage: set transaction isolation 'level'");
  }
  if ((lx.kw("time") && lx.kw("zone")) || lx.kw("time_zone"))
    return set_kept_value(s, lx, s.login.time_zone, "usage: set time zone 'zone'");
  if (lx.kw("lock_timeout")) return set_lock_timeout(s, lx);
  s.wr.message(result::TAG_ERROR, "unknown session parameter: set " + printable(lx.rest(), 80));
}

// ---- the other statements ----

void use_statement(Session& s, Lex& lx) {
  std::string name;
  if (!lx.ident(name) || !lx.end()) return s.wr.message(result::TAG_ERROR, "usage: use database_name");
  // Tested before open_database, so a refused USE leaves the current database open.
  if (!transaction_clean(s.engine))
    return s.wr.message(result::TAG_ERROR, "commit or roll back the open transaction before USE");
  std::string why;
  if (!open_database(s.engine, name, why)) s.wr.message(result::TAG_ERROR, why);
}

void show_statement(Session& s, Lex& lx) {
  if (lx.kw("max_idle_time") && lx.end())
    one_integer_row(s, "max_idle_time", s.cfg.max_idle);
  else
    s.wr.message(result::TAG_ERROR, "unknown SHOW item: " + printable(lx.rest(), 80));
}

void message_statement(Session& s, Lex& lx, char tag) {
  std::string text;
  if (!lx.str(text) || !lx.end())
    s.wr.message(result::TAG_ERROR,
                 tag == result::TAG_NOTICE ? "usage: notice 'text'" : "usage: warning 'text'");
  else
    s.wr.message(tag, text);
}

// Both forms send the same tag followed by a type and a value; "none" puts zeros in both places.
void return_statement(Session& s, Lex& lx) {
  std::string text;
  if (lx.kw("none") && lx.end()) {
    s.wr.tag(result::TAG_FUNCTION_RETURN);
    s.wr.i32(0);
    s.wr.i32(0);
  } else if (lx.str(text) && lx.end()) {
    s.wr.tag(result::TAG_FUNCTION_RETURN);
    s.wr.i32(static_cast<int32_t>(result::TYPE_CHAR));
    s.wr.text(text);
  } else {
    s.wr.message(result::TAG_ERROR, "usage: return none | return 'text'");
  }
}

void truncate_statement(Session& s, Lex& lx) {
  lx.kw("table");
  std::string a, b;
  if (!lx.ident(a)) return s.wr.message(result::TAG_ERROR, "usage: truncate table NAME");
  // Each part is quoted separately and the dot added between them, so a dot inside a name cannot
  // be taken for the separator.
  std::string target = quote_ident(a);
  if (lx.sym('.')) {
    if (!lx.ident(b)) return s.wr.message(result::TAG_ERROR, "usage: truncate table NAME");
    target += '.';
    target += quote_ident(b);
  }
  if (!lx.end()) return s.wr.message(result::TAG_ERROR, "usage: truncate table NAME");
  // On false the DELETE is not run, and nothing more is written here.
  if (!prepare_transaction(s.engine, "TRUNCATE")) return;
  std::vector<Param> none;
  // SQLite has no TRUNCATE statement, so the table is emptied with a DELETE that has no WHERE
  // clause.
  run_sql(s.engine, "DELETE FROM " + target, none);
}

// "LOAD [APPEND|REPLACE] TABLE ...": the loader's stream (its own exchange, its own "K"); any
// other LOAD is SQL.
Handled load_statement(Session& s, Lex& lx, std::string_view text) {
  // Evaluated only to step past an optional word; run_load receives the full text and not the
  // scanner's position.
  lx.kw("append") || lx.kw("replace");
  if (!lx.kw("table")) return Handled::NO;
  run_load(s.engine, text);
  // Tells execute_request not to add a "K" of its own after the loader's.
  return Handled::YES_NO_END;
}

// These wrappers fix the extra argument, giving each statement the two-parameter shape that
// answered<> takes.
void declare_statement(Session& s, Lex& lx) { cursor_statement(s.engine, lx, "declare"); }
void open_statement(Session& s, Lex& lx) { cursor_statement(s.engine, lx, "open"); }
void close_statement(Session& s, Lex& lx) { cursor_statement(s.engine, lx, "close"); }
void fetch_rows_statement(Session& s, Lex& lx) { fetch_statement(s.engine, lx); }
void notice_statement(Session& s, Lex& lx) { message_statement(s, lx, result::TAG_NOTICE); }
void warning_statement(Session& s, Lex& lx) { message_statement(s, lx, result::TAG_WARNING); }

// A statement answered with messages or rows; the caller ends the response with "K".
template <void (*Answer)(Session&, Lex&)>
Handled answered(Session& s, Lex& lx, std::string_view) {
  Answer(s, lx);
  return Handled::YES;
}

// The statements by their first word, tried in this order.
struct SessionStatement {
  const char* word;
  Handled (*run)(Session& s, Lex& lx, std::string_view text);
};
const SessionStatement STATEMENTS[] = {
    {"show", answered<show_statement>},         {"set", answered<set_statement>},
    {"use", answered<use_statement>},           {"declare", answered<declare_statement>},
    {"open", answered<open_statement>},         {"close", answered<close_statement>},
    {"fetch", answered<fetch_rows_statement>},  {"notice", answered<notice_statement>},
    {"warning", answered<warning_statement>},   {"return", answered<return_statement>},
    {"truncate", answered<truncate_statement>}, {"load", load_statement},
};

}  // namespace

// execute_request calls this only for requests without parameters, with trailing ";" and blanks
// already removed, which lets the handlers insist on lx.end(). On NO, the untrimmed text goes to
// run_sql.
Handled session_statement(Session& s, std::string_view text) {
  Lex lx(text);
  for (const SessionStatement& st : STATEMENTS)
    if (lx.kw(st.word)) return st.run(s, lx, text);
  return Handled::NO;
}

}  // namespace vorn::server
