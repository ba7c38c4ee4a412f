// The faults a test asked for (see faults.h). Each check takes the plan's lock only for as long
// as it reads or spends a fault; a delay is waited out without it.
#include "faults.h"

#include <poll.h>

#include "session.h"

namespace vorn::server {

namespace {

// A delay may be long: it waits on the stop pipe, so that a stop does not wait it out.
void fault_wait(Session& s, int ms) {
  if (ms <= 0) return;
  pollfd p{s.sv.stop_fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (::poll(&p, 1, static_cast<int>(left)) > 0)
      throw SessionLost{"server stopping"};  // a negative fd is ignored
  }
}

}  // namespace

bool refuse_login_fault(Server& sv) {
  std::lock_guard<std::mutex> g(sv.faults.mu);
  if (sv.faults.refuse_logins <= 0) return false;
  --sv.faults.refuse_logins;
  return true;
}

void statement_faults(Session& s, const std::string& text) {
  FaultPlan& f = s.sv.faults;
  int delay = 0;
  {
    std::lock_guard<std::mutex> g(f.mu);
    for (auto it = f.drop_at.begin(); it != f.drop_at.end(); ++it) {
      if (text.find(*it) == std::string::npos) continue;
      session_log(s, "fault: connection dropped at a statement holding '" + printable(*it, 60) + "'");
      f.drop_at.erase(it);
      s.tr.close();
      throw SessionLost{"fault injection: connection dropped at a statement"};
    }
    if (f.delay_ms > 0 && (f.delay_marker.empty() || text.find(f.delay_marker) != std::string::npos))
      delay = f.delay_ms;
  }
  fault_wait(s, delay);
}

void arm_cut_fault(Session& s) {
  FaultPlan& f = s.sv.faults;
  std::lock_guard<std::mutex> g(f.mu);
  if (f.cut_bytes < 0) return;
  if (!f.cut_marker.empty() && s.request_text.find(f.cut_marker) == std::string_view::npos) return;
  s.wr.limit = f.cut_bytes;
  f.cut_bytes = -1;
  session_log(s, "fault: response cut after " + std::to_string(s.wr.limit) + " bytes");
}

int64_t pause_rows_fault(Session& s) {
  FaultPlan& f = s.sv.faults;
  std::lock_guard<std::mutex> g(f.mu);
  if (f.pause_rows < 0) return -1;
  if (!f.pause_marker.empty() && s.request_text.find(f.pause_marker) == std::string_view::npos) return -1;
  return f.pause_rows;
}

void pause_rows(Session& s) {
  int ms;
  {
    std::lock_guard<std::mutex> g(s.sv.faults.mu);
    ms = s.sv.faults.pause_ms;
  }
  s.wr.message(result::TAG_NOTICE, "vornd: rows paused");
  s.wr.flush();
  fault_wait(s, ms);
}

}  // namespace vorn::server
