// Clocks, sleeping and detached threads (see clock.h).
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace vorn::platform {

int64_t clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) {
  // A negative ms only yields, just like 0.
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool start_detached_thread(void (*fn)(void*), void* arg) {
  if (fn == nullptr) return false;
  try {
    // The temporary must be detached before it is destroyed, since destroying a joinable
    // std::thread calls std::terminate. The constructor throws std::system_error when no thread
    // can be started, which becomes false here.
    std::thread(fn, arg).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread resources left
  }
}

}  // namespace vorn::platform
