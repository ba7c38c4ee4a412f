// The console's execution layer (see execute.h).
//
// Sections: execute_tracked and the replay | the timed execution and result handling |
// reconnection | the statement buffer | the idle limit.
#include "console/execute.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "client/connection.h"
#include "client/execute.h"
#include "console/login.h"
#include "console/messages.h"
#include "console/text.h"
#include "platform/clock.h"
#include "platform/output.h"
#include "present/display.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

// --- execute_tracked and the replay ---------------------------------------------------------

namespace {

constexpr std::string_view SESSION_AUTHORIZATION = "Set session authorization ";

bool succeeded(const result::ResultSet* r) {
  return result::result_ok(r) || result::result_message_level(r) == result::MSG_WARNING;
}

// Keeps `text` as the statement a retry after a reconnection runs (it may be that text already).
void keep_current(ConsoleState& st, const std::string& text) {
  if (&text != &st.current_statement) st.current_statement = text;
}

// A result standing for a statement that was not sent: the transaction it belonged to is gone.
result::ResultSet* not_run_result() {
  result::ResultSet* r = result::result_new();
  result::result_set_ok(r, 0);
  result::result_set_message(r, result::MSG_ERROR, msg::NOT_RUN_AFTER_IDLE,
                             std::strlen(msg::NOT_RUN_AFTER_IDLE));
  result::result_set_complete(r);
  return r;
}

enum class Idle { READY, NO_CONNECTION, TRANSACTION_LOST };

// The idle check before a statement is sent at `now`: past the server's idle limit the session
// is gone on the server's side, so the console logs in again and sets the open transaction up
// again first.
Idle idle_check(ConsoleState& st, double now) {
  if (st.max_idle_time && now - st.last_activity >= static_cast<double>(*st.max_idle_time)) {
    if (!reconnect(st)) return Idle::NO_CONNECTION;
    if (!restore_transaction(st)) return Idle::TRANSACTION_LOST;
  }
  if (!st.conn) return Idle::NO_CONNECTION;
  st.last_activity = now;
  return Idle::READY;
}

// How one statement goes out: its parameters (none: a plain statement), the way it is tracked
// and what it does to the transaction.
struct Sending {
  std::shared_ptr<const client::ParamList> params;
  Tracking how = Tracking::TRACKED;
  StatementKind kind = StatementKind::READ_ONLY;
};

// Sends `text` (or the parameters) after the idle check: the result, a not-run result (`sent`
// false), or null. st.interrupted describes the statement from here on, for the reconnection
// path after a connection lost during its answer or its rows.
result::ResultSet* send_checked(ConsoleState& st, const std::string& text, const Sending& how, bool& sent) {
  keep_current(st, text);
  sent = false;
  st.interrupted = Interrupted{how.kind, false, how.how, how.params};
  switch (idle_check(st, static_cast<double>(platform::wall_seconds()))) {
    case Idle::READY: break;
    case Idle::TRANSACTION_LOST: return not_run_result();
    case Idle::NO_CONNECTION: return nullptr;
  }
  sent = true;
  result::ResultSet* r = how.params ? client::execute_params(st.conn.get(), how.params.get())
                                    : client::execute_sql(st.conn.get(), st.current_statement.c_str());
  st.interrupted.request_left = client::request_left(st.conn.get());
  return r;
}

// execute_tracked's steps, for a plain statement (params null) or one with parameters.
result::ResultSet* execute_tracked_with(ConsoleState& st, const std::string& text,
                                        const std::shared_ptr<const client::ParamList>& params,
                                        bool auto_commit) {
  bool sent = false;
  result::ResultSet* r = send_checked(st, text, Sending{params, Tracking::TRACKED, kind_of_text(text)}, sent);
  // Without a result the server's view of the transaction is unknown: the list stays as it
  // was, for the reconnection path to judge.
  if (!r || !sent) return r;
  if (auto_commit || st.settings.auto_commit)
    st.replay.clear();
  else
    record_answer(st.replay, st.current_statement, params, succeeded(r));
  return r;
}

// Forgets the open transaction, announcing it when it held anything.
void forget_transaction(ConsoleState& st) { announce_lost(st.replay); }

}  // namespace

bool restore_transaction(ConsoleState& st) {
  ReplayList& t = st.replay;
  if (t.empty()) return true;
  if (holds_opaque(t) || !t.replayable) {
    forget_transaction(st);  // nothing was sent: the new session holds none of it
    return false;
  }
  bool all = true;
  for (const ReplayEntry& e : t.entries) {
    result::ResultSet* r = !st.conn   ? nullptr
                           : e.params ? client::execute_params(st.conn.get(), e.params.get())
                                      : client::execute_sql(st.conn.get(), e.text.c_str());
    all = r && succeeded(r);
    release_result(st, r);
    if (!all) break;
  }
  if (all) return true;
  // Half a transaction must not stay open on the new session to be committed later.
  if (st.conn) release_result(st, client::execute_sql(st.conn.get(), "rollback"));
  forget_transaction(st);
  return false;
}

result::ResultSet* execute_tracked(ConsoleState& st, const std::string& text, bool auto_commit) {
  return execute_tracked_with(st, text, nullptr, auto_commit);
}

result::ResultSet* execute_tracked_params(ConsoleState& st, std::shared_ptr<const client::ParamList> params,
                                          bool auto_commit) {
  if (!params || !params->statement) return nullptr;
  return execute_tracked_with(st, params->statement, params, auto_commit);
}

result::ResultSet* execute_own(ConsoleState& st, const std::string& text, StatementKind kind) {
  bool sent = false;
  return send_checked(st, text, Sending{nullptr, Tracking::DIRECT, kind}, sent);
}

result::ResultSet* execute_session(ConsoleState& st, const std::string& text) {
  bool sent = false;
  result::ResultSet* r =
      send_checked(st, text, Sending{nullptr, Tracking::SESSION, kind_of_text(text)}, sent);
  if (r && sent && result::result_ok(r)) {
    // AUTO_COMMIT turned on ends the open transaction on the server (vornd commits it): nothing
    // of it may be replayed into a session that commits each statement.
    if (st.settings.auto_commit) st.replay.clear();
    // Once is enough: the same line later takes the place of its earlier copy, and a new
    // session user replaces the one before.
    const std::string& t = st.current_statement;
    const bool authorization = istarts_with(t, SESSION_AUTHORIZATION);
    std::erase_if(st.session_state, [&](const std::string& e) {
      return e == t || (authorization && istarts_with(e, SESSION_AUTHORIZATION));
    });
    st.session_state.push_back(t);
  }
  return r;
}

void note_load(ConsoleState& st, const std::string& what) {
  // With AUTO_COMMIT off the server keeps a load in the session's transaction (it opens one when
  // none is open), so whatever follows it could only be replayed without it.
  if (st.settings.auto_commit) return;
  add_unreplayable(st.replay, what);
}

// --- the timed execution and result handling ------------------------------------------------

result::ResultSet* execute_timed(ConsoleState& st, const std::string& text, Tracking how) {
  st.clock_before = platform::clock_ms();
  result::ResultSet* r = nullptr;
  if (how == Tracking::TRACKED) {
    r = execute_tracked(st, text, st.settings.auto_commit);
  } else if (how == Tracking::SESSION) {
    r = execute_session(st, text);
  } else {
    keep_current(st, text);
    st.interrupted = Interrupted{kind_of_text(text), false, how, nullptr};
    if (st.conn) {
      r = client::execute_sql(st.conn.get(), st.current_statement.c_str());
      st.interrupted.request_left = client::request_left(st.conn.get());
    }
  }
  st.clock_after = platform::clock_ms();
  return r;
}

void print_result_message(const result::ResultSet* r) {
  const std::string shown = platform::server_text(result::result_message(r));
  const char* text = shown.c_str();
  // A warning was written where it arrived (the client hands each one over at once).
  switch (result::result_message_level(r)) {
    case result::MSG_ERROR: out_printf(msg::ERROR, text); break;
    case result::MSG_FATAL: out_printf(msg::FATAL, text); break;
    default: break;
  }
}

bool result_failed(const result::ResultSet* r) { return !succeeded(r); }

namespace {

bool shown_with_rows(const result::ResultSet* r) { return succeeded(r); }

// The timed execution of a streamed query ends when its last row arrived, or, for a listing
// stopped before that, when it stopped.
void end_timing(ConsoleState& st, const result::ResultSet* r) {
  if (result::result_complete_ms(r) != 0)
    st.clock_after = result::result_complete_ms(r);
  else if (!result::result_complete(r))
    st.clock_after = platform::clock_ms();
}

// A result that arrived: its display (rows, counts; a listing the user stopped ends here), the
// timing line, the message line, and its release (which cancels the rows a stopped listing
// left unread).
void present_result(ConsoleState& st, result::ResultSet* r) {
  if (shown_with_rows(r)) {
    present::DisplayContext ctx;
    ctx.settings = &st.settings;
    ctx.desc_layout = st.desc_layout;
    ctx.desc_pos = st.desc_pos;
    ctx.rows = rows_of(st, r);
    ctx.on_event = print_row_event;
    ctx.on_spool_failure = [&st](int error) { spool_failed(st, error); };
    if (!present::display_result(r, st.entry.keyword.c_str(), ctx)) {
      release_result(st, r);  // the description layout ends the handling
      return;
    }
    end_timing(st, r);
    // An error that arrived among the rows leaves it without a timing line, as any error has.
    if (st.settings.show_use_time && shown_with_rows(r))
      out_printf(msg::USE_TIME, static_cast<int>(st.clock_after - st.clock_before));
  }
  print_result_message(r);
  const bool failed = result::result_message_level(r) >= result::MSG_ERROR;
  release_result(st, r);
  if (failed) note_failure(st);
}

}  // namespace

// --- reconnection ---------------------------------------------------------------------------

namespace {

// Sets what the console set on the old session again on the new one, before any replay.
void restore_session_state(ConsoleState& st) {
  for (const std::string& text : st.session_state) {
    result::ResultSet* r = st.conn ? client::execute_sql(st.conn.get(), text.c_str()) : nullptr;
    if (!r) return;
    release_result(st, r);
  }
}

// What became of the interrupted statement, decided before the new login: it holds whether or
// not that login succeeds.
enum class AfterLoss {
  RERUN,            // the server cannot have run it, it only reads (AUTO_COMMIT on), or it set the
                    // session: sent again where the caller can
  IN_TRANSACTION,   // AUTO_COMMIT off: the lost session rolled it back with the open transaction,
                    // which is whole again only with it sent again after the replay
  OUTCOME_UNKNOWN,  // AUTO_COMMIT on, and it may have changed data: never sent again
  COMMIT_UNKNOWN,   // AUTO_COMMIT off, and it ended the transaction or may have committed inside
  ROLLED_BACK,      // AUTO_COMMIT off, a ROLLBACK: the transaction is rolled back either way
};

// The rules for a statement whose answer was lost (before anything is replayed). With AUTO_COMMIT
// off the server rolled the open transaction back when the connection died, so a replay followed
// by the statement is exact, unless the statement ended the transaction or hid what it did: then
// the transaction's outcome is unknown (or, for a rollback, known) and its list goes.
AfterLoss judge_interrupted(ConsoleState& st) {
  const Interrupted& x = st.interrupted;
  if (st.settings.auto_commit && !st.replay.empty()) {
    // The answer to turning AUTO_COMMIT on was lost: it may have committed the transaction.
    st.replay.clear();
    return AfterLoss::COMMIT_UNKNOWN;
  }
  if (x.tracking == Tracking::SESSION) return AfterLoss::RERUN;  // setting it twice is setting it
  if (st.settings.auto_commit)
    return !x.request_left || x.kind == StatementKind::READ_ONLY ? AfterLoss::RERUN
                                                                 : AfterLoss::OUTCOME_UNKNOWN;
  if (!x.request_left) return AfterLoss::IN_TRANSACTION;
  switch (x.kind) {
    case StatementKind::ENDS_TRANSACTION:
    case StatementKind::OPAQUE: st.replay.clear(); return AfterLoss::COMMIT_UNKNOWN;
    case StatementKind::ROLLBACK: st.replay.clear(); return AfterLoss::ROLLED_BACK;
    default: return AfterLoss::IN_TRANSACTION;
  }
}

// The line of a statement that is not sent again although the server may have run it.
void say_not_run(AfterLoss v, const std::string& name) {
  switch (v) {
    case AfterLoss::COMMIT_UNKNOWN: out_printf(msg::COMMIT_OUTCOME_UNKNOWN, name.c_str()); break;
    case AfterLoss::ROLLED_BACK: out_printf(msg::ROLLBACK_NOT_RUN_AGAIN, name.c_str()); break;
    default: out_printf(msg::NOT_RUN_AGAIN, name.c_str()); break;
  }
}

// The connection is gone with nothing left to send on (the new login failed, or the statement
// sent again lost it too): the open transaction is announced, then "Reconnect failed", then what
// became of the statement.
void say_reconnect_failed(ConsoleState& st, AfterLoss v, bool changes, const std::string& name) {
  forget_transaction(st);
  out_puts(msg::RECONNECT_FAILED);
  switch (v) {
    case AfterLoss::RERUN: break;
    case AfterLoss::IN_TRANSACTION:
      if (changes) out_printf(msg::NOT_RUN_TRANSACTION_GONE, name.c_str());
      break;
    default: say_not_run(v, name); break;
  }
  note_failure(st);
}

// The interrupted statement once more, as it went the first time (with its parameters).
result::ResultSet* send_again(ConsoleState& st) {
  const std::shared_ptr<const client::ParamList> params = st.interrupted.params;
  if (!params) return execute_timed(st, st.current_statement, st.interrupted.tracking);
  st.clock_before = platform::clock_ms();
  result::ResultSet* r = execute_tracked_with(st, st.current_statement, params, st.settings.auto_commit);
  st.clock_after = platform::clock_ms();
  return r;
}

// The reconnection path (chart in execute.h). The interrupted statement's new result when it was
// sent again (CURRENT_STATEMENT only; owned by the caller), else null.
result::ResultSet* recover(ConsoleState& st, Rerun rerun, const std::string& what) {
  const std::string name = statement_name(what.empty() ? st.current_statement : what);
  const AfterLoss v = rerun == Rerun::NOTHING ? AfterLoss::RERUN : judge_interrupted(st);
  const bool changes = st.interrupted.kind != StatementKind::READ_ONLY;
  if (!reconnect(st)) {
    say_reconnect_failed(st, v, changes, name);
    return nullptr;
  }
  if (v != AfterLoss::RERUN && v != AfterLoss::IN_TRANSACTION) {
    if (rerun == Rerun::NEVER) out_puts(msg::RECONNECTED);
    say_not_run(v, name);
    note_failure(st);
    return nullptr;
  }
  if (rerun == Rerun::NEVER && v == AfterLoss::IN_TRANSACTION && changes) {
    // The transaction is whole again only with the statement, which is not sent again.
    forget_transaction(st);
    out_puts(msg::RECONNECTED);
    out_printf(msg::NOT_RUN_TRANSACTION_GONE, name.c_str());
    note_failure(st);
    return nullptr;
  }
  const bool restored = restore_transaction(st);
  if (rerun != Rerun::CURRENT_STATEMENT) {
    out_puts(msg::RECONNECTED);
    if (rerun == Rerun::NEVER) {
      say_not_run(v, name);
      note_failure(st);  // a command's statement whose outcome is not known
    }
    return nullptr;
  }
  if (!restored) {
    out_printf(msg::NOT_RUN_TRANSACTION_GONE, name.c_str());
    note_failure(st);
    return nullptr;
  }
  result::ResultSet* r = send_again(st);
  if (!r) say_reconnect_failed(st, judge_interrupted(st), changes, name);
  return r;
}

}  // namespace

bool reconnect(ConsoleState& st) {
  ConnectParams& p = st.params;
  const bool secure = logs_in_securely(st);
  // The replaced connection goes first: its session may hold the open transaction's locks,
  // which the replay on the new one would otherwise wait for.
  st.conn.reset();
  if (secure && p.mode == "SSL") st.settings.b_pause = false;
  client::Connection* c = nullptr;
  LoginFailure failure;
  if (p.host && p.database && p.user && p.password) {
    // With the current AUTO_COMMIT: logging in with auto-commit on would commit the replayed
    // statements of an open transaction one by one.
    c = log_in(p, st.settings.auto_commit, secure, &failure);
  }
  if (secure)
    out_puts(c ? msg::SSL_CONNECT_OK : msg::SSL_CONNECT_FAILED);
  else
    out_puts(c ? msg::CONNECT_OK : msg::CONNECT_FAILED);
  if (!c) out_puts(login_failure_line(p, failure).c_str());
  st.conn.reset(c);
  if (!c) {
    // The old session is gone and with it the open transaction: nothing is replayed later.
    forget_transaction(st);
    return false;
  }
  restore_session_state(st);
  return true;
}

void reconnection_path(ConsoleState& st, Rerun rerun, const std::string& what) {
  if (result::ResultSet* r = recover(st, rerun, what)) present_result(st, r);
}

result::ResultSet* rerun_after_loss(ConsoleState& st, const std::string& what) {
  out_puts(msg::NET_DISCONNECT);
  return recover(st, Rerun::CURRENT_STATEMENT, what);
}

void handle_result(ConsoleState& st, result::ResultSet* r) {
  if (!r) {
    out_puts(msg::NET_DISCONNECT);
    reconnection_path(st, Rerun::CURRENT_STATEMENT);
    return;
  }
  present_result(st, r);
  // Its rows were cut off by a lost connection (the next statement logs in again). With AUTO_COMMIT
  // off it is in the ReplayList and goes with the transaction; on, what it changed is unknown.
  const Interrupted& x = st.interrupted;
  if (!client::connection_open(st.conn.get()) && st.settings.auto_commit &&
      x.kind != StatementKind::READ_ONLY && x.tracking != Tracking::SESSION) {
    out_printf(msg::NOT_RUN_AGAIN, statement_name(st.current_statement).c_str());
    note_failure(st);
  }
}

void run_statement(ConsoleState& st, const std::string& text, Tracking how) {
  handle_result(st, execute_timed(st, text, how));
}

void reconnect_after_interruption(ConsoleState& st, const std::string& what) {
  out_puts(msg::NET_DISCONNECT);
  reconnection_path(st, Rerun::NEVER, what);
}

// --- the rows of a result -------------------------------------------------------------------

result::RowSource rows_of(ConsoleState& st, result::ResultSet* r) {
  return client::row_source(st.conn.get(), r);
}

result::ResultRow* next_row(ConsoleState& st, result::ResultSet* r) {
  static const result::RowEventHandler print = print_row_event;
  return result::next_row(rows_of(st, r), r, print);
}

void release_result(ConsoleState& st, result::ResultSet* r) {
  if (r == nullptr) return;
  client::cancel_rows(st.conn.get(), r);
  result::result_free(r);
}

void drop_rows(ConsoleState& st, result::ResultSet* r) {
  if (r != nullptr) client::cancel_rows(st.conn.get(), r);
}

bool connection_alive(const ConsoleState& st) { return st.conn && client::connection_open(st.conn.get()); }

// --- the statement buffer -------------------------------------------------------------------

void finish_statement_text(StatementBuffer& b) {
  if (b.totallastlen == 0) b.totallastlen = static_cast<int32_t>(b.text.size() + 1);
  int64_t i = static_cast<int64_t>(b.totallastlen) - 2;
  if (i > static_cast<int64_t>(b.text.size()) - 1) i = static_cast<int64_t>(b.text.size()) - 1;
  while (i >= 0 && (b.text[i] == ';' || b.text[i] == '\n' || b.text[i] == ' ')) --i;
  b.text.resize(static_cast<size_t>(i + 1));
}

// --- the spool file -------------------------------------------------------------------------

bool spool_append(ConsoleState& st, std::string_view text) {
  const present::ConsoleSettings& s = st.settings;
  if (!s.spool_on || s.spool_path.empty()) return true;
  const int error = platform::append_file(s.spool_path.c_str(), text.data(), text.size());
  if (error == 0) return true;
  spool_failed(st, error);
  return false;
}

void spool_failed(ConsoleState& st, int error) {
  out_printf(msg::WRITE_FAILED, st.settings.spool_path.c_str(), std::strerror(error));
  out_puts(msg::SPOOL_STOPPED);
  st.settings.spool_on = false;
  st.settings.spool_path.clear();
  note_failure(st);
}

// --- failures -----------------------------------------------------------------------------

void note_failure(ConsoleState& st) {
  st.failed = true;
  if (!st.settings.on_error_stop || st.terminal_input) return;
  st.exit_status = EXIT_AFTER_FAILURE;
  st.exit_requested = true;
}

bool stop_at_failure(const ConsoleState& st) { return st.settings.on_error_stop && st.failed; }

void roll_back_after_failure(ConsoleState& st) {
  // Closing the session would roll it back on the server as well; saying so leaves no doubt,
  // whatever the server does with a session that ends.
  if (st.conn && !st.settings.auto_commit && client::connection_open(st.conn.get()))
    release_result(st, client::execute_sql(st.conn.get(), "rollback"));
  st.replay.clear();
}

// --- the idle limit -------------------------------------------------------------------------

namespace {

// The idle limit in the answer to "show max_idle_time": the first row's first value as a 32-bit
// number. None for an error, no row, a NULL, or a type that holds no integer.
std::optional<int32_t> idle_limit_of(ConsoleState& st, result::ResultSet* r) {
  if (!result::result_ok(r) || result::result_column_count(r) < 1) return std::nullopt;
  result::ResultRow* row = next_row(st, r);
  if (!row || result::value_length(row, 0) <= 0) return std::nullopt;
  switch (result::column_type(r, 0)) {
    case result::TYPE_INTEGER: return result::value_int32(row, 0);
    case result::TYPE_SMALLINT: return result::value_int16(row, 0);
    case result::TYPE_BIGINT:
      return static_cast<int32_t>(std::clamp<int64_t>(result::value_int64(row, 0), INT32_MIN, INT32_MAX));
    default: return std::nullopt;
  }
}

}  // namespace

void read_idle_limit(ConsoleState& st) {
  st.max_idle_time.reset();
  result::ResultSet* r = st.conn ? client::execute_sql(st.conn.get(), "show max_idle_time") : nullptr;
  if (r) {
    st.max_idle_time = idle_limit_of(st, r);
    release_result(st, r);
  }
  st.last_activity = static_cast<double>(platform::wall_seconds());
}

}  // namespace vorn::console
