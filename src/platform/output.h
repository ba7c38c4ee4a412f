// The console's one output layer: everything the console and its client library print to
// standard output goes through here, so that output from the client library (server notices)
// and from the console stays in order, and so that a million-row listing is a few thousand
// write(2) calls rather than a million.
//
// Buffering: fully buffered when standard output is not a terminal; on a terminal the buffer is
// flushed at the end of any call that wrote a line feed or carriage return, or once it holds 4 KiB.
// Callers must call out_flush() before every read of input (the key and line readers of this
// layer do it themselves) and before the process ends (out_flush is registered with atexit).
// All functions are safe to call from several threads; each call's bytes stay together.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::platform {

// Writes all n bytes to the descriptor fd, retrying short writes and EINTR. Returns 0, or the
// errno of the write that failed (EIO when one took nothing). The one write loop of the program:
// the output layer, the dump and export files and EDIT's file all go through it.
int fd_write_all(int fd, const void* bytes, size_t n);

// Appends n bytes to the file `path` (created with mode 0666, less the umask, when missing),
// opened for this one write and closed again, so that no handle stays open between two. Returns
// 0, or the errno of the open, the write or the close that failed (a full disk: ENOSPC).
int append_file(const char* path, const void* bytes, size_t n);

// Appends n bytes to standard output.
void out_write(const char* bytes, size_t n);

// Appends a NUL-terminated text.
void out_puts(const char* text);

// printf into standard output. Returns the number of bytes written.
int out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out everything buffered. Safe to call at any time.
void out_flush();

// Appends n bytes and writes out everything buffered, within one hold of the layer's lock: for
// output of a second thread (the debug monitor), which would otherwise wait in a fully buffered
// standard output until the main thread's next read of input. Nothing another thread prints can
// come between the bytes or reorder them against what was buffered before.
void out_write_flushed(const char* bytes, size_t n);

// True when standard output is a terminal (decided once for the descriptor written to).
bool out_is_terminal();

// Bytes from the server shown on a terminal must not drive it: in s from position `from` on,
// the control bytes 0x00-0x1F other than TAB and LF, 0x7F, and the UTF-8 C1 controls (C2 80 to
// C2 9F) become the text \xHH (each byte). Everything else stays. Callers apply it only when
// out_is_terminal(): pipes, files and the spool keep the bytes exactly.
void escape_controls(std::string& s, size_t from = 0);

// The server's text as it is printed: escaped (as escape_controls) on a terminal, unchanged
// otherwise. Null is taken as empty.
std::string server_text(const char* text);

// Redirects the output to another file descriptor (tests); the buffer is flushed first.
// Returns the previous descriptor.
int out_set_fd(int fd);

}  // namespace vorn::platform
