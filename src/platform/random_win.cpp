// Secure random bytes from the system's preferred generator, BCryptGenRandom (see random.h).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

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

}  // namespace vorn::platform
