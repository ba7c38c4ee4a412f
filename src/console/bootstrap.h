// Start-up and the connection bootstrap: the command line, the banner, the prompts for what is
// missing, the masked password, the checks and the first login. A login made again during the
// session (after an idle period, a broken connection, RECONNECT) is the execution layer's
// `reconnect` (execute.h); both log in through login.h.
//
//   command line --> [banner, prompts, checks] --valid--> connect_server --ok--> input loop
//                         ^                        |                   |
//                         |     "URL set error"  <-+ invalid     fail -+
//                         +--- forget values, clear screen <-----------+
//   input loop --LOGIN--> close connection, forget values --> banner again
#pragma once

#include <optional>
#include <string>

#include "console/login.h"
#include "console/state.h"

namespace vorn::console {

// Takes the parameters from a command line of exactly 7 entries (program, mode, host, port,
// database, user, password) or 8 (plus the encryptor); any other count takes nothing. A password
// taken from the command line is wiped from `argv` so that process listings do not show it.
void parse_command_line(ConnectParams& params, int argc, char** argv);

// The decimal port text as the console reads it: leading blanks and a sign allowed, then the
// leading digits, 0 when there are none. Values beyond the 32-bit range saturate.
int32_t parse_port(const std::string& text);

// A dotted IPv4 address as the console accepts it: at most 16 characters, groups of digits
// below 256 separated by at most three dots, a trailing dot and fewer than four groups allowed.
bool is_dotted_address(const std::string& host);

// The masked password read. `value` holds the password; `too_long` is set when, without a
// terminal, the line held more than PASSWORD_MAX characters (an invalid parameter). Returns
// none at end of input before any key.
struct MaskedInput {
  std::string value;
  bool too_long = false;
};
std::optional<MaskedInput> read_masked_password();

enum class BootResult { CONNECTED, END_OF_INPUT };

// Runs the bootstrap until a login succeeds (the current Connection is then set and the
// success lines printed), or until standard input ends.
BootResult bootstrap(ConsoleState& st);

// LOGIN: closes the Connection, forgets host, database, user and password, sets the mode back
// to "NSSL", empties the statement buffer and the ReplayList (the closed session's transaction
// is gone) and clears the screen; the caller then runs the bootstrap again.
void logout_for_login(ConsoleState& st);

}  // namespace vorn::console
