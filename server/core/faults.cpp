// The faults a test asked for (see faults.h). Each check takes the plan's lock only for as long
// as it reads or spends a fault; a delay is waited out without it.
#include "core/faults.h"

namespace vorn::server {

bool refuse_login_fault(FaultPlan& f) {
  std::lock_guard<std::mutex> g(f.mu);
  if (f.refuse_logins <= 0) return false;
  --f.refuse_logins;
  return true;
}

StatementFault statement_fault(FaultPlan& f, std::string_view text) {
  StatementFault r;
  std::lock_guard<std::mutex> g(f.mu);
  for (auto it = f.drop_at.begin(); it != f.drop_at.end(); ++it) {
    if (text.find(*it) == std::string_view::npos) continue;
    r.dropped_at = std::move(*it);
    f.drop_at.erase(it);
    return r;
  }
  if (f.delay_ms > 0 && (f.delay_marker.empty() || text.find(f.delay_marker) != std::string_view::npos))
    r.delay_ms = f.delay_ms;
  return r;
}

int64_t take_cut_fault(FaultPlan& f, std::string_view request) {
  std::lock_guard<std::mutex> g(f.mu);
  if (f.cut_bytes < 0) return -1;
  if (!f.cut_marker.empty() && request.find(f.cut_marker) == std::string_view::npos) return -1;
  const int64_t n = f.cut_bytes;
  f.cut_bytes = -1;
  return n;
}

int64_t pause_rows_fault(FaultPlan& f, std::string_view request) {
  std::lock_guard<std::mutex> g(f.mu);
  if (f.pause_rows < 0) return -1;
  if (!f.pause_marker.empty() && request.find(f.pause_marker) == std::string_view::npos) return -1;
  return f.pause_rows;
}

int pause_ms(FaultPlan& f) {
  std::lock_guard<std::mutex> g(f.mu);
  return f.pause_ms;
}

}  // namespace vorn::server
