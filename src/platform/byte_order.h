// The one place where byte order is converted: wire integers are big-endian; everything in
// memory is host order. load_be/store_be work on unaligned bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vorn::platform {

// Reverses the order of the width bytes at p, in place (width 2, 4 or 8).
inline void reverse_bytes(void* p, int width) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0, j = width - 1; i < j; ++i, --j) {
    unsigned char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

// Converts width big-endian bytes at p to host order in place (nothing on a big-endian host).
inline void big_endian_to_host(void* p, int width) {
  if constexpr (std::endian::native == std::endian::little) reverse_bytes(p, width);
}

// Swaps the bytes of an unsigned 16-, 32- or 64-bit value.
template <typename U>
inline U byte_swap(U v) {
  static_assert(std::is_unsigned_v<U> && (sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8));
  if constexpr (sizeof(U) == 1) return v;
  else if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
  else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
  else return static_cast<U>(__builtin_bswap64(v));
}

// Reads an integer of type T stored big-endian at p.
template <typename T>
inline T load_be(const void* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  return static_cast<T>(v);
}

// Stores value big-endian at p.
template <typename T>
inline void store_be(void* p, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace vorn::platform
