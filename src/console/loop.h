// The input loop: prompt, read one line, analyse it, dispatch it (commands.h) and execute a
// complete statement (execute.h). The loop only reads, classifies and dispatches; running
// statements and reconnecting live in the execution layer below it.
#pragma once

#include <string>

#include "console/classify.h"
#include "console/state.h"

namespace vorn::console {

// Runs the loop on a logged-in state until EXIT, LOGIN or the end of standard input (which ends
// the console as EXIT does: a half-typed statement is dropped). First reads the server's idle
// limit with "show max_idle_time".
void run_loop(ConsoleState& st);

// Analyses one input line without executing the statement: COMPLETE when the statement buffer
// is to be executed now, CONTINUE when a continuation line is wanted, DONE or DROPPED when the
// line was handled (console commands run here) and the next prompt is fresh.
Verdict analyse_line(ConsoleState& st, const std::string& raw);

// Resets the entry state for a fresh prompt.
void reset_entry(ConsoleState& st);

// Readies the entry state for the line after one whose verdict was `v`: after CONTINUE the next
// continuation line is counted (its prompt number), after any other verdict the next line is
// the first of a fresh statement (reset_entry). analyse_line relies on this between two lines.
void advance_entry(ConsoleState& st, Verdict v);

}  // namespace vorn::console
