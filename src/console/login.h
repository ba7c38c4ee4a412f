// The console's login: the one place that turns its ConnectParams into connect_server's options,
// used by the start-up (bootstrap.h) and by the reconnection (execute.h), and the printing of what
// the client library hands over (server notices and warnings, a function without a value, a
// login not sent).
#pragma once

#include <string>

#include "client/connection.h"
#include "console/state.h"
#include "result/row_source.h"

namespace vorn::console {

// True for the six mode texts that ask for a secure transport (compared exactly).
bool is_secure_mode(const std::string& mode);

// True for the modes the console logs in with: NSSL in any case (plain), or one of the six secure
// texts. Any other text, the empty one included, is refused before anything is sent.
bool is_known_mode(const std::string& mode);

// Whether a new login of the console goes through the secure transport: the mode of the current
// connection when there is one, else the one the mode text asks for.
bool logs_in_securely(const ConsoleState& st);

// Why a login failed, as the client library tells it.
struct LoginFailure {
  client::ConnectFailure why = client::ConnectFailure::NONE;
  int sys_errno = 0;  // behind CONNECT_FAILED: the system's error number, 0 for no address
};

// The client library's messages of one login, kept instead of printed: the start-up shows them
// after the login (a failed one restarts with a cleared screen, which would wipe them).
struct LoginMessages {
  std::string as_printed;  // the bytes print_client_message would have written
  std::string as_lines;    // the same messages, each on a line of its own
};

// Logs in with p's host, port, database, user, password, mode and encryptor, the character set
// GBK and the given AUTO_COMMIT setting; `secure` asks for the transport p.mode names. The host,
// database, user and password must be present. Returns the new Connection (owned by the caller)
// or null; *failure (when given) receives the reason. Prints nothing itself except the client
// library's messages (print_client_message), at the moment they arrive, unless `held` is given:
// they are kept there then.
client::Connection* log_in(const ConnectParams& p, bool auto_commit, bool secure,
                           LoginFailure* failure = nullptr, LoginMessages* held = nullptr);

// The line that names why a login with p failed (messages.h, REASON_*), with its line end; empty
// when the client library's own message has said it already (a login not sent) or nothing failed.
std::string login_failure_line(const ConnectParams& p, const LoginFailure& f);

// Prints one message of the client library as the console shows it (messages.h).
void print_client_message(const client::ClientMessage& m);

// The text print_client_message prints for m.
std::string client_message_text(const client::ClientMessage& m);

// What the console does with a notice or message met among the rows it reads: a notice or a
// warning is printed at its place, as print_client_message prints one; an error or fatal message
// stays with its result, which is shown by it after the rows.
void print_row_event(const result::RowEvent& e);

// A line written once, just before the next server warning this thread writes: a script names its
// file and section this way, so that its warnings, written the moment they arrive, stand under
// that line as its error does. An empty line: none.
void set_warning_heading(std::string line);

// Writes the heading still pending, if any, and drops it: for a line of the caller's own that
// the heading is to stand above (a script statement's error).
void print_warning_heading();

}  // namespace vorn::console
