// One secure random word, the same on every system: the twins (random.cpp, random_win.cpp) give
// the system's generator behind secure_random.
#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace vorn::platform {

uint32_t secure_random_word() {
  uint32_t w;
  if (!secure_random(&w, sizeof w)) {
    std::fputs("no secure random source available\n", stderr);
    std::abort();
  }
  return w;
}

}  // namespace vorn::platform
