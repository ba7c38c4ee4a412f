// Secure random bytes from the system's preferred generator, BCryptGenRandom (see random.h).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace vorn::platform {

bool secure_random(void* bytes, size_t n) {
  auto* p = static_cast<unsigned char*>(bytes);
  while (n > 0) {
    const ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

uint32_t secure_random_word() {
  uint32_t w;
  if (!secure_random(&w, sizeof w)) {
    std::fputs("no secure random source available\n", stderr);
    std::abort();
  }
  return w;
}

}  // namespace vorn::platform
