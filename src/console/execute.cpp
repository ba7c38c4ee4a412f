// The console's execution layer (see execute.h).
//
// Sections: the ReplayList and execute_tracked | the timed execution and result handling |
// reconnection | the statement buffer | the idle limit.
#include "console/execute.h"

#include <algorithm>
#include <optional>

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

// --- the ReplayList and execute_tracked -----------------------------------------------------

ReplayClass classify_for_replay(std::string_view text) {
  std::string_view t = skip_space(text);
  ReplayClass c;
  c.dml = istarts_with(t, "delete") || istarts_with(t, "update") || istarts_with(t, "insert");
  c.ends_transaction = istarts_with(t, "commit") || istarts_with(t, "create") ||
                       istarts_with(t, "truncate") || istarts_with(t, "alter") || istarts_with(t, "drop");
  if (istarts_with(t, "rollback")) {
    // Rolled-back work is never replayed; a rollback to a savepoint keeps the work before it.
    std::string_view rest = skip_space(t.substr(8));
    bool to_savepoint = istarts_with(rest, "to") && (rest.size() == 2 || is_space(rest[2]));
    if (!to_savepoint) c.ends_transaction = true;
  }
  return c;
}

void replay_transaction(ConsoleState& st) {
  for (const ReplayEntry& e : st.replay) {
    if (!st.conn) return;
    result::ResultSet* r = e.params ? client::execute_params(st.conn.get(), e.params.get())
                                    : client::execute_sql(st.conn.get(), e.text.c_str());
    if (!r) return;
    result::result_free(r);
  }
}

namespace {

// Keeps `text` as the statement a retry after a reconnection runs (it may be that text already).
void keep_current(ConsoleState& st, const std::string& text) {
  if (&text != &st.current_statement) st.current_statement = text;
}

// The idle check before a statement is sent at `now`: past the server's idle limit the session
// is gone on the server's side, so the console logs in again and replays the open transaction
// first. False when there is no Connection to send on.
bool idle_check(ConsoleState& st, double now) {
  if (st.max_idle_time && now - st.last_activity >= static_cast<double>(*st.max_idle_time)) {
    if (!reconnect(st)) return false;
    replay_transaction(st);
  }
  if (!st.conn) return false;
  st.last_activity = now;
  return true;
}

// execute_tracked's steps, for a plain statement (params null) or one with parameters.
result::ResultSet* execute_tracked_with(ConsoleState& st, const std::string& text,
                                        const std::shared_ptr<const client::ParamList>& params,
                                        bool auto_commit) {
  const ReplayClass cls = classify_for_replay(text);
  const bool record = cls.dml && !auto_commit;
  const double now = static_cast<double>(platform::wall_seconds());
  keep_current(st, text);

  if (!idle_check(st, now)) return nullptr;
  result::ResultSet* r = params ? client::execute_params(st.conn.get(), params.get())
                                : client::execute_sql(st.conn.get(), st.current_statement.c_str());
  // Without a result the server's view of the transaction is unknown: the list stays as it
  // was, so that the reconnection path replays it before the statement is retried.
  if (!r) return nullptr;
  if (cls.ends_transaction || st.settings.auto_commit) {
    st.replay.clear();
  } else if (record && (r->ok || r->message_level == result::MSG_WARNING)) {
    st.replay.emplace_back(st.current_statement, params);
  }
  return r;
}

}  // namespace

result::ResultSet* execute_tracked(ConsoleState& st, const std::string& text, bool auto_commit) {
  return execute_tracked_with(st, text, nullptr, auto_commit);
}

result::ResultSet* execute_tracked_params(ConsoleState& st, std::shared_ptr<const client::ParamList> params,
                                          bool auto_commit) {
  if (!params || !params->statement) return nullptr;
  return execute_tracked_with(st, params->statement, params, auto_commit);
}

result::ResultSet* execute_untracked(ConsoleState& st, const std::string& text) {
  keep_current(st, text);
  if (!idle_check(st, static_cast<double>(platform::wall_seconds()))) return nullptr;
  return client::execute_sql(st.conn.get(), st.current_statement.c_str());
}

// --- the timed execution and result handling ------------------------------------------------

result::ResultSet* execute_timed(ConsoleState& st, const std::string& text, Tracking how) {
  st.clock_before = platform::clock_ms();
  result::ResultSet* r = nullptr;
  if (how == Tracking::TRACKED) {
    r = execute_tracked(st, text, st.settings.auto_commit);
  } else {
    keep_current(st, text);
    if (st.conn) r = client::execute_sql(st.conn.get(), st.current_statement.c_str());
  }
  st.clock_after = platform::clock_ms();
  return r;
}

namespace {

bool shown_with_rows(const result::ResultSet* r) { return r->ok || r->message_level == result::MSG_WARNING; }

// The timed execution of a streamed query ends when its last row arrived, or, for a listing
// stopped before that, when it stopped.
void end_timing(ConsoleState& st, const result::ResultSet* r) {
  if (r->complete_ms != 0)
    st.clock_after = r->complete_ms;
  else if (!r->complete.load(std::memory_order_acquire))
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
    if (!present::display_result(r, st.entry.keyword.c_str(), ctx)) return;
    end_timing(st, r);
    // An error that arrived among the rows leaves it without a timing line, as any error has.
    if (st.settings.show_use_time && shown_with_rows(r))
      out_printf(msg::USE_TIME, static_cast<int>(st.clock_after - st.clock_before));
  }
  const char* text = r->message ? r->message : "";
  switch (r->message_level) {
    case result::MSG_WARNING: out_printf(msg::WARNING, text); break;
    case result::MSG_ERROR: out_printf(msg::ERROR, text); break;
    case result::MSG_FATAL: out_printf(msg::FATAL, text); break;
    default: break;
  }
  result::result_free(r);
}

}  // namespace

void handle_result(ConsoleState& st, result::ResultSet* r) {
  if (!r) {
    out_puts(msg::NET_DISCONNECT);
    reconnection_path(st, Rerun::CURRENT_STATEMENT);
    return;
  }
  present_result(st, r);
}

void run_statement(ConsoleState& st, const std::string& text, Tracking how) {
  handle_result(st, execute_timed(st, text, how));
}

void reconnect_after_interruption(ConsoleState& st, const std::string& what) {
  out_puts(msg::NET_DISCONNECT);
  reconnection_path(st, Rerun::NOTHING);
  out_printf(msg::NOT_RUN_AGAIN, what.c_str());
}

// --- reconnection ---------------------------------------------------------------------------

bool reconnect(ConsoleState& st) {
  ConnectParams& p = st.params;
  const bool secure = st.conn ? client::connection_encrypted(st.conn.get()) : is_secure_mode(p.mode);
  // The replaced connection goes first: its session may hold the open transaction's locks,
  // which the replay on the new one would otherwise wait for.
  st.conn.reset();
  if (secure && p.mode == "SSL") st.settings.b_pause = false;
  client::Connection* c = nullptr;
  if (p.host && p.database && p.user && p.password) {
    // With the current AUTO_COMMIT: logging in with auto-commit on would commit the replayed
    // statements of an open transaction one by one.
    c = log_in(p, st.settings.auto_commit, secure);
  }
  if (secure)
    out_puts(c ? msg::SSL_CONNECT_OK : msg::SSL_CONNECT_FAILED);
  else
    out_puts(c ? msg::CONNECT_OK : msg::CONNECT_FAILED);
  st.conn.reset(c);
  return c != nullptr;
}

void reconnection_path(ConsoleState& st, Rerun rerun) {
  if (!reconnect(st)) {
    // Nothing is retried later either: the next statement typed starts afresh.
    st.replay.clear();
    out_puts(msg::RECONNECT_FAILED);
    return;
  }
  replay_transaction(st);
  if (rerun == Rerun::NOTHING) {
    out_puts(msg::RECONNECTED);
    return;
  }
  result::ResultSet* r = execute_timed(st, st.current_statement, Tracking::TRACKED);
  if (!r) {
    out_puts(msg::RECONNECT_FAILED);
    st.replay.clear();
    return;
  }
  present_result(st, r);
}

// --- the statement buffer -------------------------------------------------------------------

void finish_statement_text(StatementBuffer& b) {
  if (b.totallastlen == 0) b.totallastlen = static_cast<int32_t>(b.text.size() + 1);
  int64_t i = static_cast<int64_t>(b.totallastlen) - 2;
  if (i > static_cast<int64_t>(b.text.size()) - 1) i = static_cast<int64_t>(b.text.size()) - 1;
  while (i >= 0 && (b.text[i] == ';' || b.text[i] == '\n' || b.text[i] == ' ')) --i;
  b.text.resize(static_cast<size_t>(i + 1));
}

// --- the idle limit -------------------------------------------------------------------------

namespace {

// The idle limit in the answer to "show max_idle_time": the first row's first value as a 32-bit
// number. None for an error, no row, a NULL, or a type that holds no integer.
std::optional<int32_t> idle_limit_of(result::ResultSet* r) {
  if (!r->ok || r->column_count < 1) return std::nullopt;
  result::ResultRow* row = result::result_next(r);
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
    st.max_idle_time = idle_limit_of(r);
    result::result_free(r);
  }
  st.last_activity = static_cast<double>(platform::wall_seconds());
}

}  // namespace vorn::console
