// The console program: start-up, bootstrap and the input loop, until EXIT or the end of
// standard input.
#pragma once

namespace vorn::console {

// Runs vornsql with its command line. Returns the process status (state.h, EXIT_*): 0 after EXIT
// or the end of standard input in the loop, 1 when input ended before a login succeeded, 2 at
// once for an unknown MODE (nothing is sent), 3 after a failure under ON_ERROR_STOP ON with input
// not from a terminal; 0 at once for --help/-? or --version/-V as the only entry.
int run_console(int argc, char** argv);

}  // namespace vorn::console
