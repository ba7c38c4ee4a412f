// Texts that hold a password while vornd reads a login: the login text and the password parsed
// from it. A freed std::string leaves its bytes in the heap for the next allocation (or a core
// file) to show, and every growth frees a copy; SecretText wipes its memory whenever it gives
// any back (on growth and on destruction), and the inline buffer of a short text when it dies.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string>

namespace vorn::server {

// std::allocator that wipes what it deallocates.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string whose every byte is wiped before its memory is reused. Converts to std::string_view.
class SecretText : public WipedString {
 public:
  using WipedString::WipedString;
  SecretText() = default;
  SecretText(const SecretText&) = default;
  SecretText(SecretText&&) = default;
  SecretText& operator=(const SecretText&) = default;
  SecretText& operator=(SecretText&&) = default;
  // A short text lives inside the object (no allocation to wipe): clear that buffer too. The
  // buffer has capacity() + 1 bytes, the terminating zero included.
  ~SecretText() { OPENSSL_cleanse(data(), capacity() + 1); }
};

}  // namespace vorn::server
