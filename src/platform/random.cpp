// Secure random bytes from getrandom(2) (see random.h).
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace vorn::platform {

bool secure_random(void* bytes, size_t n) {
  auto* p = static_cast<unsigned char*>(bytes);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      // Interrupted before any byte was copied, so the same request repeats unchanged.
      if (errno == EINTR) continue;
      return false;
    }
    // A call may return short: of 300 bytes, r = 256 leaves 44 for the next pass.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vorn::platform
