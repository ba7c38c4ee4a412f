// The console's execution layer, below both the input loop and the commands: running a statement
// (execute_tracked with its idle check and ReplayList, between the clock readings of the "Use
// time" line), the result handling, the reconnection path after a lost connection, and the
// statement buffer's execution. The loop and the commands call down into here; nothing here calls
// back up.
//
// execute_tracked:
//
//   statement --> idle limit passed? --yes--> reconnect, restore --fail--> none, or a result
//                     | no                        | ok                     saying it was not run
//                     v                           v
//                 execute_sql <-------------------+
//                     |
//   AUTO_COMMIT on --> ReplayList emptied
//   otherwise, statement by statement (replay_class.h): ends the transaction or rollback -->
//   emptied; ROLLBACK TO s --> cut after the last SAVEPOINT s; changes data, savepoint, a block
//   or call (even one that failed) --> appended. A load inside the transaction, more than
//   REPLAY_PARAM_BYTES_MAX of parameter bytes, a text that failed half-way, a ROLLBACK TO a
//   savepoint the list does not hold: the transaction can no longer be replayed (said at once),
//   and a lost connection loses it.
//
// The reconnection path (after "Net disconnect,reconnect.", RECONNECT, or a statement typed
// while disconnected), for the interrupted statement X, judged before the new login:
//
//   AUTO_COMMIT on:  X unsent or read-only --> RERUN; otherwise OUTCOME_UNKNOWN
//   AUTO_COMMIT off: X unsent, or it changes data, sets a savepoint, reads --> IN_TRANSACTION
//                    X ends the transaction or is a block or call --> COMMIT_UNKNOWN, list emptied
//                    X a rollback --> ROLLED_BACK, list emptied
//   (a SET line of the session: RERUN; but the answer to AUTO_COMMIT turned on lost with the
//   transaction still listed: COMMIT_UNKNOWN, list emptied. Once it succeeded the list is empty.)
//
//   reconnect --fail--> open transaction announced lost (its statements named), "Reconnect
//      |                failed", X's line (outcome unknown / commit unknown / rolled back / not
//      |                run: the transaction is gone)
//      | ok: the session state set again
//   OUTCOME_UNKNOWN, COMMIT_UNKNOWN, ROLLED_BACK --> X's line, nothing sent
//   RERUN, IN_TRANSACTION --> restore, then X sent again (with its parameters) and its result
//      shown; a caller that cannot send X again (a script, a dump, an export): X named as not run
//      again, and with IN_TRANSACTION and an X that may change data the transaction is
//      announced lost instead of restored (it would lack X)
//
//   restore: the ReplayList in order, whole or not at all. A block or call in it --> its fate is
//   unknown, nothing sent; a transaction that can no longer be replayed, or a statement failing
//   again (then a ROLLBACK) --> announced lost with its statements named; X not run
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/state.h"
#include "result/result.h"
#include "result/row_source.h"

namespace vorn::console {

// What may be sent again after a lost connection, once the new connection has replayed the
// ReplayList.
enum class Rerun { NOTHING, CURRENT_STATEMENT, NEVER };

// Where a lost connection leaves the statement that was running.
//   NOTHING: no statement was interrupted (RECONNECT, or the connection was already gone).
//   CURRENT_STATEMENT: st.current_statement, sent again when the rules allow it.
//   NEVER: a command's statement (a script's, a dump's, ...), named but never sent again.

// Executes `text` on the current Connection through the idle check and the ReplayList rules,
// keeping it as st.current_statement. Returns the ResultSet (owned by the caller), or null when
// the connection is gone (there is none, the reconnection of the idle check failed, or the
// transport broke).
result::ResultSet* execute_tracked(ConsoleState& st, const std::string& text, bool auto_commit);

// As execute_tracked, for a statement with parameters bound from files (params->statement): sent
// with execute_params after the same idle check, and recorded in the ReplayList together with its
// parameters, so that a replay sends the same values again. Null when the connection is gone.
result::ResultSet* execute_tracked_params(ConsoleState& st, std::shared_ptr<const client::ParamList> params,
                                          bool auto_commit);

// Sets the open transaction up again on a new Connection: the ReplayList in order. True when
// every statement succeeded again (or there was none). Otherwise the transaction is gone,
// announced with its statements named: an OPAQUE entry sends nothing ("fate unknown"), nor does
// a transaction that can no longer be replayed ("lost"); a statement that fails again is
// followed by a ROLLBACK ("lost"). The list is emptied and false returned.
bool restore_transaction(ConsoleState& st);

// Executes one of the console's own statements (a probe, a cursor statement of the export, IMP's
// query) after the idle check of execute_tracked, keeping it as st.current_statement: never
// recorded, and never sent again after a lost connection. `kind` is what it does to the open
// transaction (the export's cursor runs the user's query). The ResultSet (owned by the caller) or
// null when the connection is gone.
result::ResultSet* execute_own(ConsoleState& st, const std::string& text,
                               StatementKind kind = StatementKind::READ_ONLY);

// A load (`what`: its command) ran on the current connection. With AUTO_COMMIT off it belongs to
// the session's transaction (the server opens one for it when none is open) and cannot be sent
// again (whatever came of it): the transaction can no longer be replayed (said at once), and
// `what` is named when a lost connection loses it. With AUTO_COMMIT on it is a transaction of its
// own.
void note_load(ConsoleState& st, const std::string& what);

// Executes a statement that sets the server's session (a SET or RESET line, the "$user"
// authorization) after the idle check: not part of the transaction, and kept in
// st.session_state when it succeeded, so that a new connection gets it again.
result::ResultSet* execute_session(ConsoleState& st, const std::string& text);

// The timed execution alone: execute_tracked with the AUTO_COMMIT setting (or DIRECT, or
// SESSION) between the two clock readings of the "Use time" line. The result (or null) goes to handle_result.
result::ResultSet* execute_timed(ConsoleState& st, const std::string& text, Tracking how = Tracking::TRACKED);

// The result handling of a timed execution: null takes "Net disconnect,reconnect." and the
// reconnection path that runs st.current_statement again; a result is displayed, followed by its
// timing and message lines, and released (r is consumed).
void handle_result(ConsoleState& st, result::ResultSet* r);

// The message line of r as result handling prints it ("Warnning: %s", "Error: %s", "Fatal: %s",
// each with its blank line; nothing when r carries none).
void print_result_message(const result::ResultSet* r);

// Whether r reports a failure: ok is 0 with an error or a fatal message (a warning is no failure).
bool result_failed(const result::ResultSet* r);

// Runs `text` as a statement of the console: the timed execution (execute_tracked with the
// AUTO_COMMIT setting, or DIRECT) and then its result handling, which takes the reconnection path
// when the connection was lost.
void run_statement(ConsoleState& st, const std::string& text, Tracking how = Tracking::TRACKED);

// The reconnection path (chart above). `rerun` says what becomes of the statement that was
// running (CURRENT_STATEMENT: its new result is shown as a typed statement's); `what` names it
// in the lines about it (empty: st.current_statement).
void reconnection_path(ConsoleState& st, Rerun rerun, const std::string& what = {});

// For a caller that shows a statement's result itself (a statement with parameters), after its
// answer was lost: "Net disconnect,reconnect.", the reconnection path, and the statement sent
// again with the same parameters where the rules allow it. That result (owned by the caller),
// or null when it was not sent again (the lines said why). `what` names it.
result::ResultSet* rerun_after_loss(ConsoleState& st, const std::string& what);

// After a statement whose answer (or rows) a lost connection took and that must not be sent
// again on its own (a script piece, the check of IMP, a dump, an export): "Net
// disconnect,reconnect.", the reconnection path with Rerun::NEVER, whose line names `what` as not
// run again (its bare text would, say, list a dump on the screen). The caller ends its command.
void reconnect_after_interruption(ConsoleState& st, const std::string& what);

// Replaces the current Connection (closing the old one first) with a new login from the stored
// parameters and the current AUTO_COMMIT setting, printing "Connect ok." / "Connect failed." (or
// their "SSL" forms for a secure transport), and sets st.session_state on it. Without a new
// Connection an open transaction is announced as lost and the ReplayList emptied. Returns
// whether a Connection was obtained.
bool reconnect(ConsoleState& st);

// --- the rows of a result ---------------------------------------------------------------------
// A query's rows stay on the connection until they are read (the console logs in with the
// client's fetch on demand): these are the console's three ways with them.

// Where the rows of r still to come are read (empty when r holds them all, or its connection
// has gone since).
result::RowSource rows_of(ConsoleState& st, result::ResultSet* r);

// The next row of r, read off the connection when it is not here yet; a notice met on the way is
// printed at its place. Null after the last row.
result::ResultRow* next_row(ConsoleState& st, result::ResultSet* r);

// Ends a result the console is done with: rows still on the connection are cancelled (the
// server is asked to stop and the rest is read off, notices printed as they come), then it is
// released. Null is ignored.
void release_result(ConsoleState& st, result::ResultSet* r);

// Drops the rows of r still on the connection (the server is asked to stop, the rest is read off;
// a message among them stays in r), so that r says how its statement ended; r stays the caller's.
void drop_rows(ConsoleState& st, result::ResultSet* r);

// Whether the current Connection is there and its transport still open.
bool connection_alive(const ConsoleState& st);

// Cuts the trailing ";", line feeds and blanks of the statement text (tabs stay), from the last
// byte appended since the fresh prompt backwards, as the execution does before it adds its one ";".
void finish_statement_text(StatementBuffer& b);

// --- the spool file ---------------------------------------------------------------------------

// Appends `text` to the spool file when SPOOL is on. A write that fails is said at once
// ("Write to FILE failed: REASON", "Spool stopped"), SPOOL is switched off and the failure noted;
// false then.
bool spool_append(ConsoleState& st, std::string_view text);

// What a failed spool write (errno `error`) leads to, as spool_append says.
void spool_failed(ConsoleState& st, int error);

// --- failures ---------------------------------------------------------------------------------

// Notes that what the loop runs now failed, after its message was printed: raises st.failed; with
// ON_ERROR_STOP ON and input not from a terminal the console is to end (exit_requested, exit
// status 3), the rest of its input not run.
void note_failure(ConsoleState& st);

// Whether the script or command running now stops where it is: ON_ERROR_STOP is ON and a failure
// was noted since the loop read its line.
bool stop_at_failure(const ConsoleState& st);

// The end of a console that a failure under ON_ERROR_STOP stopped: with AUTO_COMMIT off the open
// transaction is rolled back ("rollback" sent, its answer not shown), never committed; the
// ReplayList is emptied.
void roll_back_after_failure(ConsoleState& st);

// Reads the server's idle limit with "show max_idle_time" into st.max_idle_time (none when the
// server gives no row, an error, or no usable value) and sets last_activity to now.
void read_idle_limit(ConsoleState& st);

}  // namespace vorn::console
