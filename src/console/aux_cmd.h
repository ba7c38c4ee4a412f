// The auxiliary commands that reach the server or a file: SPOOL, USE, the session user ("$"),
// IMP's table check, and the connection check before SQLLDR and TABLDR. Each takes the command's
// first line and prints its own messages; values put into SQL literals have their single quotes
// doubled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/state.h"
#include "console/text.h"

namespace vorn::console {

// `text` with every single quote doubled, for a literal between single quotes.
std::string quote_literal_text(std::string_view text);

// SPOOL file / SPOOL OFF (`keyword` is the command word as typed).
void spool_command(ConsoleState& st, const LineView& line);

// USE name: the line as typed goes to the server through the timed execution; on success the
// name becomes the database of later logins. Then the result handling.
void use_command(ConsoleState& st, const LineView& line);

// "$user": Set session authorization for the text after "$".
void session_user_command(ConsoleState& st, const LineView& line);

// IMP name file: checks that the data file opens and that the table exists.
void imp_command(ConsoleState& st, const LineView& line);

// The two statements IMP can send: the count of `table` in the current schema (no schema), or
// in the named one. Quotes in the names are doubled.
std::string imp_count_query(const std::string& table, const std::optional<std::string>& schema);

// SQLLDR and TABLDR: "SELECT * FROM DUAL" as a connection check; without an answer the
// reconnection path runs. TABLDR then goes to the loader with the line from its first non-blank
// character and a tab appended.
void loader_command(ConsoleState& st, const LineView& line, bool tabldr);

// "#": starts the debug monitor on a second connection, made with the console's login values and
// in its connection's mode, or stops the one that runs (waiting until it has stopped).
void debug_monitor_switch(ConsoleState& st);

// Stops the debug monitor if one runs and waits for its thread (LOGIN, EXIT).
void stop_debug_monitor(ConsoleState& st);

}  // namespace vorn::console
