// The TABLDR command: the settings of its line, the checks of the required ones, the load and
// the outcome lines. The console recognises the command, appends its tab and probes the
// connection first; this part starts from the line it hands over.
#pragma once

#include <string>

namespace vorn::client {
struct Connection;
}

namespace vorn::loader {

// Runs the command on c. `line` starts at the command word's first character and ends with the
// tab the console appended; it is cut in place by the parser (settings.h). Prints the first
// missing required setting and stops, or runs load_table and prints "Load table %s Sucessed" or
// "... failed" with the time used. Returns load_table's result, false when a setting was missing.
bool run_tabldr(client::Connection* c, std::string& line);

}  // namespace vorn::loader
