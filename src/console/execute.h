// The console's execution layer, below both the input loop and the commands: running a statement
// (execute_tracked with its idle check and ReplayList, between the clock readings of the "Use
// time" line), the result handling, the reconnection path after a lost connection, and the
// statement buffer's execution. The loop and the commands call down into here; nothing here calls
// back up.
//
// execute_tracked:
//
//   statement --> idle limit passed? --yes--> reconnect --fail--> none
//                     | no                        | ok
//                     v                           v
//                 execute_sql <------------- replay ReplayList
//                     |
//   ends a transaction or AUTO_COMMIT on --> ReplayList emptied
//   DML with AUTO_COMMIT off that succeeded --> appended to ReplayList
//
// The reconnection path (after "Net disconnect,reconnect.", RECONNECT, or a statement typed
// while disconnected):
//
//   reconnect --fail--> "Reconnect failed", ReplayList emptied
//      | ok
//   replay ReplayList --> rerun NOTHING --> "reconnected..."
//                     --> rerun CURRENT_STATEMENT --> timed execution --none--> "Reconnect failed",
//                                                        | result             ReplayList emptied
//                                                        v
//                                                   result shown
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/state.h"
#include "result/result.h"

namespace vorn::console {

// What may be sent again after a lost connection, once the new connection has replayed the
// ReplayList.
enum class Rerun {
  NOTHING,            // RECONNECT, or the connection was gone before anything was sent
  CURRENT_STATEMENT,  // the statement whose execution found the connection lost
};

// How a statement goes to the server.
enum class Tracking {
  TRACKED,  // through execute_tracked: the idle check and the ReplayList rules
  DIRECT,   // execute_sql as it is (DESC's catalogue query of a plain table name)
};

// How execute_tracked treats a statement text, judged by its first word (leading white space
// skipped, case ignored).
struct ReplayClass {
  bool dml = false;               // delete, update, insert
  bool ends_transaction = false;  // commit, rollback (not "rollback to"), create, truncate, alter, drop
};
ReplayClass classify_for_replay(std::string_view text);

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

// Sends the ReplayList in order through execute_sql on the current Connection, stopping at the
// first statement that yields no result. The results are released unseen.
void replay_transaction(ConsoleState& st);

// Executes `text` with execute_sql after the idle check of execute_tracked (a reconnection and
// the replay when the idle limit passed), keeping it as st.current_statement, but outside the
// ReplayList rules: the statements of a script piece are sent this way. Returns the ResultSet
// (owned by the caller) or null when the connection is gone.
result::ResultSet* execute_untracked(ConsoleState& st, const std::string& text);

// The timed execution alone: execute_tracked with the AUTO_COMMIT setting (or DIRECT) between the
// two clock readings of the "Use time" line. The result (or null) goes to handle_result.
result::ResultSet* execute_timed(ConsoleState& st, const std::string& text, Tracking how = Tracking::TRACKED);

// The result handling of a timed execution: null takes "Net disconnect,reconnect." and the
// reconnection path that runs st.current_statement again; a result is displayed, followed by its
// timing and message lines, and released (r is consumed).
void handle_result(ConsoleState& st, result::ResultSet* r);

// Runs `text` as a statement of the console: the timed execution (execute_tracked with the
// AUTO_COMMIT setting, or DIRECT) and then its result handling, which takes the reconnection path
// when the connection was lost.
void run_statement(ConsoleState& st, const std::string& text, Tracking how = Tracking::TRACKED);

// The reconnection path (chart above). `rerun` says what is sent again after the replay.
void reconnection_path(ConsoleState& st, Rerun rerun);

// After a statement whose answer was lost and that must not be sent again on its own (a script
// piece, the check of IMP, a statement with parameters, a dump, an export): "Net
// disconnect,reconnect.", the reconnection path without a rerun, then a line naming `what` as not
// run again (its bare text would, say, insert without its parameters or list a dump on the
// screen). The caller ends its command.
void reconnect_after_interruption(ConsoleState& st, const std::string& what);

// Replaces the current Connection (closing the old one first) with a new login from the stored
// parameters and the current AUTO_COMMIT setting, printing "Connect ok." / "Connect failed." (or
// their "SSL" forms for a secure transport). Returns whether a Connection was obtained.
bool reconnect(ConsoleState& st);

// Cuts the trailing ";", line feeds and blanks of the statement text (tabs stay), from the last
// byte appended since the fresh prompt backwards, as the execution does before it adds its one ";".
void finish_statement_text(StatementBuffer& b);

// Reads the server's idle limit with "show max_idle_time" into st.max_idle_time (none when the
// server gives no row, an error, or no usable value) and sets last_activity to now.
void read_idle_limit(ConsoleState& st);

}  // namespace vorn::console
