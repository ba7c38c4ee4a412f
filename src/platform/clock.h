// Clocks, sleeping and threads: the stand-ins for the millisecond process clock, Sleep and the
// detached threads of the loader and the debug monitor.
#pragma once

#include <cstdint>

namespace vorn::platform {

// Milliseconds on a monotonic clock (the start point is arbitrary); only differences count.
int64_t clock_ms();

// Wall-clock seconds since 1970-01-01 00:00:00 UTC.
int64_t wall_seconds();

// Sleeps the calling thread for ms milliseconds (0 yields).
void sleep_ms(int ms);

// Starts a detached thread running fn(arg). True when the thread was started; the caller keeps
// ownership of arg and must keep it alive until fn no longer uses it.
bool start_detached_thread(void (*fn)(void*), void* arg);

}  // namespace vorn::platform
