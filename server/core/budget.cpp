// The memory budget (see budget.h): one counter for all sessions, taken without a lock.
#include "core/budget.h"

#include "core/config.h"

namespace vorn::server {

bool budget_take(MemoryBudget& b, int64_t n) {
  int64_t used = b.used.load(std::memory_order_relaxed);
  do {
    if (n > b.cfg.memory_budget - used) return false;
  } while (!b.used.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void budget_give(MemoryBudget& b, int64_t n) { b.used.fetch_sub(n, std::memory_order_relaxed); }

bool BudgetHold::hold_at_least(int64_t n) {
  if (n <= held) return true;
  if (!budget_take(budget, n - held)) return false;
  held = n;
  return true;
}

}  // namespace vorn::server
