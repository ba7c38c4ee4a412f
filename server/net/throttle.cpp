// The login throttle (see throttle.h): one record per address that failed, under one lock held
// only for a look-up.
#include "net/throttle.h"

#include <algorithm>

namespace vorn::server {
namespace {

using Clock = LoginThrottle::Clock;

// Past this many addresses the ones whose failures are forgotten are swept out, so that the
// record stays as small as the addresses failing now.
constexpr size_t SWEEP_ABOVE = 4096;

bool forgotten(const LoginThrottle::Address& a, Clock::time_point now) {
  return now - a.last_failure > FAILURE_MEMORY;
}

}  // namespace

std::optional<Clock::time_point> login_turn(LoginThrottle& t, uint32_t address, Clock::time_point now,
                                            Clock::time_point deadline) {
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.addresses.find(address);
  if (it == t.addresses.end()) return now;
  LoginThrottle::Address& a = it->second;
  if (forgotten(a, now)) {
    t.addresses.erase(it);
    return now;
  }
  Clock::time_point turn = now;
  if (a.failures >= FREE_FAILURES) turn = std::max(now, a.last_turn + ATTEMPT_SPACING);
  if (turn > deadline) return std::nullopt;
  a.last_turn = turn;
  return turn;
}

bool login_failed(LoginThrottle& t, uint32_t address, Clock::time_point now) {
  std::lock_guard<std::mutex> g(t.mu);
  if (t.addresses.size() > SWEEP_ABOVE)
    std::erase_if(t.addresses, [now](const auto& kv) { return forgotten(kv.second, now); });
  LoginThrottle::Address& a = t.addresses[address];
  if (a.failures > 0 && forgotten(a, now)) a.failures = 0;
  if (a.failures == 0) a.last_turn = now;
  a.last_failure = now;
  return ++a.failures == FREE_FAILURES;
}

}  // namespace vorn::server
