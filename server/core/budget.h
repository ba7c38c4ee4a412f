// One memory budget for what all sessions hold outside SQLite (--memory-budget): statement texts
// and parameters while their request arrives, load batches, queued debug-pipe lines. SQLite's
// own memory has its heap limit (--heap-limit); without this one, eight half-sent parameters or
// twenty debug pipes that never read could take gigabytes between them. A session takes its part
// before the bytes come and gives it back when it lets them go; a request that would pass the
// budget is answered BUDGET_REFUSAL and the session goes on.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::server {

struct Config;

inline constexpr const char* BUDGET_REFUSAL = "request refused: the server's memory budget is used up";

struct MemoryBudget {
  explicit MemoryBudget(const Config& c) : cfg(c) {}
  const Config& cfg;  // its memory_budget is the limit
  std::atomic<int64_t> used{0};
};

// Takes n bytes of the budget; false, taking nothing, when that would pass the limit.
bool budget_take(MemoryBudget& b, int64_t n);
void budget_give(MemoryBudget& b, int64_t n);

// A part of the budget held for as long as the record lives (the bytes of one request).
struct BudgetHold {
  explicit BudgetHold(MemoryBudget& b) : budget(b) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { budget_give(budget, held); }
  // Holds at least n bytes in all; false, holding what it held, when the rest does not fit.
  bool hold_at_least(int64_t n);

  MemoryBudget& budget;
  int64_t held = 0;
};

}  // namespace vorn::server
