// Secure random bytes from the operating system (getrandom; BCryptGenRandom on Windows), for
// session keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::platform {

// Fills n bytes with cryptographically secure random bytes. Blocks until the system's generator
// is seeded. Returns false only when the system refuses (no fallback to a weaker source).
bool secure_random(void* bytes, size_t n);

// One secure random 32-bit word. Aborts the process if the system has no secure source: a
// session key must never come from anything weaker.
uint32_t secure_random_word();

}  // namespace vorn::platform
