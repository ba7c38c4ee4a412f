// Fault injection for tests, only when an option asked for it: drop the connection at a
// statement, cut a row-set response after some bytes, delay responses, pause row sets after some
// rows, refuse logins. The plan is shared by all sessions (Server::faults); each one-shot fault
// fires once per server run.
#pragma once

#include <string>

namespace vorn::server {

struct Server;
struct Session;

// Spends one of the logins --fault-refuse-logins asked to refuse: true when this login is to be
// refused.
bool refuse_login_fault(Server& sv);

// Applies the drop and delay faults to a statement text before it runs: throws SessionLost after
// closing the connection for a drop; waits out a delay (throws SessionLost when vornd stops
// meanwhile).
void statement_faults(Session& s, const std::string& text);

// Arms the cut fault on s's writer when it is pending and applies to the request being executed.
void arm_cut_fault(Session& s);

// The row count after which the pause fault stops the row set of the request being executed, or
// -1 when none applies.
int64_t pause_rows_fault(Session& s);
// The pause itself: sends what is gathered and a notice, then waits (throws SessionLost when
// vornd stops meanwhile).
void pause_rows(Session& s);

}  // namespace vorn::server
