// The input loop: prompt, read one line, analyse it, dispatch, and the execution of complete
// statements with their result handling and the reconnection path that follows a lost
// connection. Console commands (commands.h) call back into the execution pieces here.
#pragma once

#include <string>

#include "console/classify.h"
#include "console/state.h"

namespace vorn::result {
struct ResultSet;
}

namespace vorn::console {

// Runs the loop on a logged-in state until EXIT, LOGIN or the end of standard input (which ends
// the console as EXIT does: a half-typed statement is dropped). First reads the server's idle
// limit with "show max_idle_time".
void run_loop(ConsoleState& st);

// Reads the server's idle limit into st.max_idle_time (none when the server gives no row, an
// error, or no usable value) and sets last_activity to now.
void read_idle_limit(ConsoleState& st);

// Analyses one input line without executing the statement: COMPLETE when the statement buffer
// is to be executed now, CONTINUE when a continuation line is wanted, DONE or DROPPED when the
// line was handled (console commands run here) and the next prompt is fresh.
Verdict analyse_line(ConsoleState& st, const std::string& raw);

// analyse_line, then the execution of a complete statement; CONTINUE or a fresh-prompt verdict.
Verdict handle_line(ConsoleState& st, const std::string& raw);

// Resets the entry state for a fresh prompt.
void reset_entry(ConsoleState& st);

// Readies the entry state for the line after one whose verdict was `v`: after CONTINUE the next
// continuation line is counted (its prompt number), after any other verdict the next line is
// the first of a fresh statement (reset_entry). analyse_line relies on this between two lines.
void advance_entry(ConsoleState& st, Verdict v);

// Cuts the trailing ";", line feeds and blanks of the statement text (tabs stay), from the last
// byte in use backwards, as the execution does before it adds its one ";".
void finish_statement_text(StatementBuffer& b);

// Executes the statement buffer: finish_statement_text, one ";" added, then sent.
void execute_buffer(ConsoleState& st);

// A line sent to the server: both clock readings around execute_tracked with the AUTO_COMMIT
// setting, then the result handling.
void send_statement_text(ConsoleState& st, const std::string& text);

// The result handling of one executed statement (null: the connection was lost).
void handle_result(ConsoleState& st, result::ResultSet* r);

// The reconnection path; `reexecute` in the state says whether the current statement is retried.
void reconnection_path(ConsoleState& st);

}  // namespace vorn::console
