// Fault injection for tests, only when an option asked for it: drop the connection at a
// statement, cut a row-set response after some bytes, delay responses, pause row sets after some
// rows, refuse logins. The plan is shared by all sessions; each one-shot fault fires once per
// server run. These checks only read and spend the plan: the session and the engine act on what
// they return (and write the log lines).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {

// Faults for tests; all off unless an option asks for one.
struct FaultPlan {
  std::mutex mu;
  std::vector<std::string> drop_at;  // each used once: drop at the next statement holding it
  int64_t cut_bytes = -1;            // once: cut the next matching query response after N bytes
  std::string cut_marker;            // "" = any statement with a row set
  int delay_ms = 0;                  // every matching response waits this long
  std::string delay_marker;
  int64_t pause_rows = -1;  // every matching row set: after this many rows, a notice and a wait
  int pause_ms = 0;
  std::string pause_marker;
  int refuse_logins = 0;  // the next N logins are refused
};

// Spends one of the logins --fault-refuse-logins asked to refuse: true when this login is to be
// refused.
bool refuse_login_fault(FaultPlan& f);

// What the plan asks of a statement text before it runs.
struct StatementFault {
  std::string dropped_at;  // the drop marker the text holds, now spent: close without an answer
  int delay_ms = 0;        // else: wait this long before answering
};
StatementFault statement_fault(FaultPlan& f, std::string_view text);

// Spends the cut fault when it is pending and applies to request: the bytes of the response to
// send before the connection is cut, or -1.
int64_t take_cut_fault(FaultPlan& f, std::string_view request);

// The row count after which the pause fault stops a row set of request, or -1 when none applies;
// and how long the pause lasts.
int64_t pause_rows_fault(FaultPlan& f, std::string_view request);
int pause_ms(FaultPlan& f);

}  // namespace vorn::server
