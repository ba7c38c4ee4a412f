// The few POSIX names the portable parts of the console use that the Windows C runtime spells
// differently. The Windows build includes this header ahead of every source file (CMake's
// -include), so that no file above src/platform/ needs a test for the operating system.
//
// Files: the console's own open() calls all pass O_CLOEXEC, which on Windows becomes "not
// inherited by the editor" plus binary mode, so that the bytes written are the bytes given (the
// CRT's text mode would turn each "\n" into "\r\n", and the export's "\r\n" into "\r\r\n").
// The standard streams and every file opened without a mode are put in binary mode by
// terminal_win.cpp before main runs.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <time.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

// Wipes n bytes in a way the optimiser may not drop (the password and the login text). Written
// through a volatile pointer, as SecureZeroMemory does, without <windows.h> in every file.
inline void explicit_bzero(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *b++ = 0;
}

// The thread-safe localtime: localtime_s takes its arguments the other way round.
inline struct tm* localtime_r(const time_t* t, struct tm* out) {
  return localtime_s(out, t) == 0 ? out : nullptr;
}

// memmem, a GNU and BSD extension the Windows C runtime lacks: the first place of `needle` in
// `hay`, or null. The loader looks for its row terminator with it (a text search would stop at a
// zero byte in the data).
#include <string.h>
inline void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len) {
  if (needle_len == 0) return const_cast<void*>(hay);
  const unsigned char* h = static_cast<const unsigned char*>(hay);
  const unsigned char* n = static_cast<const unsigned char*>(needle);
  while (hay_len >= needle_len) {
    const void* first = memchr(h, n[0], hay_len - needle_len + 1);
    if (!first) return nullptr;
    const unsigned char* f = static_cast<const unsigned char*>(first);
    if (memcmp(f, n, needle_len) == 0) return const_cast<unsigned char*>(f);
    hay_len -= static_cast<size_t>(f - h) + 1;
    h = f + 1;
  }
  return nullptr;
}
