// Failed logins cost time, per client address. After FREE_FAILURES failed passwords from one
// address, with no pause of FAILURE_MEMORY between them, every further attempt from that address
// waits, before its password is checked, until at least ATTEMPT_SPACING after the previous attempt
// from it began: at most ten a second, a right guess waiting like a wrong one. FAILURE_MEMORY
// without a failure resets the address; other addresses are never slowed.
//
//   free --5th failure--> spaced (turns 100 ms apart) --60 s without a failure--> free
//
// The record holds only addresses that failed, and forgets them after FAILURE_MEMORY.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vorn::server {

inline constexpr int FREE_FAILURES = 5;
inline constexpr std::chrono::seconds FAILURE_MEMORY{60};
inline constexpr std::chrono::milliseconds ATTEMPT_SPACING{100};

struct LoginThrottle {
  using Clock = std::chrono::steady_clock;
  struct Address {
    int failures = 0;  // failed passwords, each within FAILURE_MEMORY of the one before
    Clock::time_point last_failure;
    Clock::time_point last_turn;  // when the latest attempt from the address had its turn
  };
  std::mutex mu;
  std::unordered_map<uint32_t, Address> addresses;  // IPv4, host order; 0 for a socket without one
};

// When the attempt from address that arrives at now may have its password checked: now, or, for
// a spaced address, ATTEMPT_SPACING after the previous attempt's turn. The attempt takes that turn.
// nullopt when the turn would come after deadline (the login's): nothing is taken then, and the
// attempt is refused unchecked.
std::optional<LoginThrottle::Clock::time_point> login_turn(LoginThrottle& t, uint32_t address,
                                                           LoginThrottle::Clock::time_point now,
                                                           LoginThrottle::Clock::time_point deadline);

// Counts a failed password from address at now. True when this failure made the address spaced.
bool login_failed(LoginThrottle& t, uint32_t address, LoginThrottle::Clock::time_point now);

}  // namespace vorn::server
