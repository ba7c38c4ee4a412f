// The first line of a statement: the prefix characters and the table of console commands,
// tried in a fixed order, with one function per command. A keyword that is no command is the
// first line of an SQL statement (classify.h). Commands run statements through the execution
// layer (execute.h), never through the input loop.
#pragma once

#include "console/classify.h"
#include "console/state.h"

namespace vorn::console {

// Dispatches the first line of a statement (not blank): its prefix character, else its keyword
// (taken into st.entry.keyword; 20 or more characters are refused). Returns COMPLETE when the
// statement buffer is to be executed now, CONTINUE when a continuation line is wanted, DONE or
// DROPPED when the next prompt is fresh.
Verdict dispatch_first_line(ConsoleState& st, const LineView& line);

}  // namespace vorn::console
