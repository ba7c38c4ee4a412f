// The console commands SET, SHOW and RESET on the ConsoleSettings. A name the console does not
// know is not an error: the whole line goes to the server unchanged, so the same commands reach
// the server's own session parameters.
//
// These functions only decide and print; sending is left to the caller (the SET, SHOW and RESET
// rows of the command table), which runs `sql` through the execution layer (execute.h).
#pragma once

#include <string>
#include <string_view>

#include "console/text.h"
#include "present/settings.h"

namespace vorn::console {

// What a settings command leaves for the loop.
struct SettingsOutcome {
  bool send = false;  // execute `sql` with the AUTO_COMMIT setting and handle its result
  std::string sql;
};

// SET name value. `keyword` is the command word as typed (it sits at line.start).
SettingsOutcome cmd_set(present::ConsoleSettings& s, const LineView& line, std::string_view keyword);

// SHOW name: PAGESIZE, STR_SIZE, NUM_SIZE, HEADING, SHOW_TYPE, ON_ERROR_STOP are answered here; TABLES lists
// the tables through the server; anything else goes to the server.
SettingsOutcome cmd_show(const present::ConsoleSettings& s, const LineView& line, std::string_view keyword);

// RESET name: PAGESIZE (to 5), STR_SIZE, NUM_SIZE, HEADING, SHOW_TYPE, ON_ERROR_STOP (to OFF); anything else
// goes to the server; a name that does not end the line or is too long is refused.
SettingsOutcome cmd_reset(present::ConsoleSettings& s, const LineView& line, std::string_view keyword);

// SET DATE_FORMAT: reads the pattern starting at `p` (blanks skipped first) into `f`, printing
// the pattern's error messages. Exposed for its tests.
void set_date_format(present::DateFormat& f, const LineView& line, size_t p);

}  // namespace vorn::console
