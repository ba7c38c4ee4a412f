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
