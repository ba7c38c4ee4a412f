// Buffered standard output shared by every part of the console (see output.h).
#include "platform/output.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace vorn::platform {
namespace {

constexpr size_t BUFFER_SIZE = 64 * 1024;
constexpr size_t TERMINAL_FLUSH_AT = 4 * 1024;

struct Output {
  // Guards every field below. The functions ending in _locked expect the caller to hold it;
  // std::mutex is not recursive, so they must not call out_write or out_flush.
  std::mutex lock;
  int fd = STDOUT_FILENO;
  int is_terminal = -1;  // decided at the first write, -1 until then
  size_t used = 0;
  char buffer[BUFFER_SIZE];
};

Output& output() {
  static Output* out = [] {
    auto* o = new Output();  // never destroyed: atexit flushes it after static destructors may run
    std::atexit([] { out_flush(); });
    return o;
  }();
  return *out;
}

// Standard output gone (a closed pipe) leaves nothing sensible to do with the error.
void write_all(int fd, const char* p, size_t n) { (void)fd_write_all(fd, p, n); }

// The buffer counts as empty afterwards even if the write failed: those bytes are dropped, not
// tried again.
void flush_locked(Output& o) {
  write_all(o.fd, o.buffer, o.used);
  o.used = 0;
}

void append_locked(Output& o, const char* p, size_t n) {
  if (o.is_terminal < 0) o.is_terminal = ::isatty(o.fd) ? 1 : 0;
  if (n >= BUFFER_SIZE) {
    // What was buffered earlier must reach the descriptor before this block, which bypasses the
    // buffer.
    flush_locked(o);
    write_all(o.fd, p, n);
    return;
  }
  // With 65000 bytes held and 1000 more, 66000 exceeds 65536, so the buffer is emptied first. n is
  // below BUFFER_SIZE here, so the copy then fits.
  if (o.used + n > BUFFER_SIZE) flush_locked(o);
  std::memcpy(o.buffer + o.used, p, n);
  o.used += n;
  // Only the new bytes need searching: on a terminal, an earlier line end was flushed by the call
  // that brought it.
  if (o.is_terminal && (o.used >= TERMINAL_FLUSH_AT || std::memchr(p, '\n', n) || std::memchr(p, '\r', n)))
    flush_locked(o);
}

}  // namespace

void out_write(const char* bytes, size_t n) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  append_locked(o, bytes, n);
}

void out_puts(const char* text) { out_write(text, std::strlen(text)); }

int out_printf(const char* format, ...) {
  char small[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return n;
  // n leaves out the terminating NUL: 1023 characters fit in small, 1024 were cut short and are
  // formatted again on the heap.
  if (static_cast<size_t>(n) < sizeof small) {
    out_write(small, static_cast<size_t>(n));
    return n;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!big) return -1;
  // The first vsnprintf used up ap, so the arguments must be started afresh.
  va_start(ap, format);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  out_write(big, static_cast<size_t>(n));
  std::free(big);
  return n;
}

bool out_is_terminal() {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  if (o.is_terminal < 0) o.is_terminal = ::isatty(o.fd) ? 1 : 0;
  return o.is_terminal == 1;
}

namespace {

// The length of the control sequence starting at s[i] (1 or 2 bytes), or 0 when none does.
size_t control_at(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The unsigned copy matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass for controls.
  if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

void append_hex(std::string& out, unsigned char c) {
  static const char DIGITS[] = "0123456789ABCDEF";
  out.append("\\x");
  // High half first: 0x1B gives 1 and 11, hence \x1B.
  out.push_back(DIGITS[c >> 4]);
  out.push_back(DIGITS[c & 15]);
}

}  // namespace

void escape_controls(std::string& s, size_t from) {
  size_t i = from;
  while (i < s.size() && control_at(s, i) == 0) ++i;
  if (i >= s.size()) return;  // the common case: nothing to change
  // Starts with everything before the first control, including the bytes ahead of `from`, which
  // are never examined.
  std::string out(s, 0, i);
  while (i < s.size()) {
    const size_t n = control_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    // A two-byte control yields two escapes: C2 9B becomes \xC2\x9B.
    for (size_t k = 0; k < n; ++k) append_hex(out, static_cast<unsigned char>(s[i + k]));
    i += n;
  }
  s.swap(out);
}

std::string server_text(const char* text) {
  std::string s = text ? text : "";
  if (out_is_terminal()) escape_controls(s);
  return s;
}

void out_flush() {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  flush_locked(o);
}

void out_write_flushed(const char* bytes, size_t n) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  append_locked(o, bytes, n);
  flush_locked(o);
}

int out_set_fd(int fd) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  // Bytes buffered so far belong to the old descriptor, so they go out before the switch.
  flush_locked(o);
  int old = o.fd;
  o.fd = fd;
  // Makes the next write or query test the new descriptor.
  o.is_terminal = -1;
  return old;
}

int fd_write_all(int fd, const void* bytes, size_t n) {
  auto* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno and would loop forever if retried, hence EIO.
    if (w <= 0) return w < 0 ? errno : EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int append_file(const char* path, const void* bytes, size_t n) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // A failure here still goes on to the close, and this first error is the one returned.
  int error = fd_write_all(fd, bytes, n);
  // A file system may report a full disk only when the file is closed.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace vorn::platform
