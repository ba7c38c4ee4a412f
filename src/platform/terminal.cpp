// Key reads without echo, the clear-screen call and the console control handler (see
// terminal.h), on POSIX terminals and signals. The cancel flags and what each console event
// means are the same on both systems (terminal_cancel.cpp); this file routes the signals there.
//
// Sections: terminal mode and its restoration; escape sequences; read_key; clear_screen; the
// control handler's signals; Ctrl+C in the input loop.
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/output.h"

namespace vorn::platform {

namespace {

// ---- terminal mode ---------------------------------------------------------------------------

// How long the bytes of one escape sequence may lag behind its Escape byte. A terminal sends a
// sequence in one write; a human pressing Escape and then "[" takes far longer than this.
constexpr int SEQUENCE_GAP_MS = 40;

int terminal_fd = -1;  // /dev/tty once opened (kept for the run)

// The mode to put back; read by the signal handler, so plain globals written before it can run.
struct termios saved_mode;
volatile sig_atomic_t mode_changed = 0;
int guarded_fd = -1;  // the descriptor whose mode saved_mode holds

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
struct sigaction previous_action[std::size(ENDING_SIGNALS)];
bool took_over[std::size(ENDING_SIGNALS)];

// A signal whose default action ends the process arrived during a key read: put the terminal
// back (async-signal-safe), then let the default action happen.
void restore_and_reraise(int sig) {
  if (mode_changed) tcsetattr(guarded_fd, TCSANOW, &saved_mode);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when this handler returns (the signal is blocked until then)
}

// Remembers the terminal's mode on fd and, for the signals that would end the process at their
// default action, installs a handler that puts the mode back first. Signals the program handles
// itself (the listing's control handler, the loop's Ctrl+C) are left alone.
bool guard_mode(int fd) {
  if (tcgetattr(fd, &saved_mode) != 0) return false;
  guarded_fd = fd;
  for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    took_over[i] = false;
    struct sigaction current;
    if (sigaction(ENDING_SIGNALS[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    if (sigaction(ENDING_SIGNALS[i], &sa, &previous_action[i]) == 0) took_over[i] = true;
  }
  mode_changed = 1;
  return true;
}

void unguard_mode(int fd) {
  if (mode_changed) tcsetattr(fd, TCSANOW, &saved_mode);
  mode_changed = 0;
  for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
    if (took_over[i]) sigaction(ENDING_SIGNALS[i], &previous_action[i], nullptr);
}

// Puts the terminal in non-canonical mode without echo for one key; signals stay enabled.
bool enter_key_mode(int fd) {
  if (!guard_mode(fd)) return false;
  struct termios mode = saved_mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
  mode.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));  // Enter arrives as 13
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    unguard_mode(fd);
    return false;
  }
  return true;
}

void leave_key_mode(int fd) { unguard_mode(fd); }

// ---- escape sequences ------------------------------------------------------------------------

// One byte if it arrives within SEQUENCE_GAP_MS, else -1.
int byte_soon(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do r = poll(&p, 1, SEQUENCE_GAP_MS);
  while (r < 0 && errno == EINTR && !cancel_flag.load());
  if (r <= 0) return -1;
  unsigned char c;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

// After an Escape byte: a lone Escape is the Escape key; "[" (CSI) is followed by parameter and
// intermediate bytes and one final byte in 0x40..0x7E; "O" (SS3) by one byte; any other byte is
// Alt plus a key. Everything after the Escape is consumed.
int after_escape(int fd) {
  int b = byte_soon(fd);
  if (b < 0) return KEY_ESCAPE;
  if (b == '[') {
    for (int n = 0; n < 32; ++n) {  // bounded: a stuck stream cannot keep us here
      int c = byte_soon(fd);
      if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
    }
  } else if (b == 'O') {
    byte_soon(fd);
  }
  return KEY_EXTENDED;
}

// While a key_mode_hold() is active the terminal stays in key mode between keys.
int hold_depth = 0;
bool held_keyed = false;

int read_terminal_key(int fd) {
  const bool held = hold_depth > 0;
  bool keyed = held ? held_keyed : enter_key_mode(fd);
  int key;
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      key = (c == KEY_ESCAPE && keyed) ? after_escape(fd) : c;
      break;
    }
    if (n < 0 && errno == EINTR) {
      if (cancel_flag.load()) {
        key = KEY_CANCELLED;
        break;
      }
      continue;
    }
    key = KEY_EOF;
    break;
  }
  if (keyed && !held) leave_key_mode(fd);
  return key;
}

// The descriptor keys are read from when standard input is a terminal.
int key_fd() {
  if (terminal_fd < 0) terminal_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Standard input is a terminal but not ours to open (no controlling terminal): read it directly.
  return terminal_fd >= 0 ? terminal_fd : STDIN_FILENO;
}

int read_stdin_key() {
  for (;;) {
    int c = std::getc(stdin);
    if (c != EOF) return c;
    if (std::ferror(stdin) && errno == EINTR) {
      std::clearerr(stdin);
      if (cancel_flag.load()) return KEY_CANCELLED;
      continue;
    }
    return KEY_EOF;
  }
}

}  // namespace

bool keys_from_terminal() { return ::isatty(STDIN_FILENO) == 1; }

int read_key() {
  out_flush();
  if (!keys_from_terminal()) return read_stdin_key();
  return read_terminal_key(key_fd());
}

void key_mode_hold() {
  if (hold_depth++ > 0 || !keys_from_terminal()) return;
  held_keyed = enter_key_mode(key_fd());
}

void key_mode_release() {
  if (hold_depth == 0 || --hold_depth > 0) return;
  if (held_keyed) leave_key_mode(key_fd());
  held_keyed = false;
}

TerminalModeGuard::TerminalModeGuard(int f) : fd(f), guarded(guard_mode(f)) {}

TerminalModeGuard::~TerminalModeGuard() {
  if (!guarded) return;
  // The mode is the editor's to put back; only the signal handlers go.
  mode_changed = 0;
  unguard_mode(fd);
}

void clear_screen() {
  if (::isatty(STDOUT_FILENO) != 1) return;
  out_puts("\x1b[H\x1b[2J");
  out_flush();
}

// ---- the control handler's signals ------------------------------------------------------------

namespace {

constexpr int CTRL_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM};
struct sigaction ctrl_previous[std::size(CTRL_SIGNALS)];
int ctrl_depth = 0;

void ctrl_signal(int sig) {
  if (sig == SIGINT) interrupt_flag.store(true);  // a command around the listing stops as well
  int event = sig == SIGINT ? CTRL_C_EVENT : sig == SIGHUP ? CTRL_CLOSE_EVENT : CTRL_SHUTDOWN_EVENT;
  if (!console_ctrl_handler(event)) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

void ctrl_handler_register() {
  if (ctrl_depth++ > 0) return;
  struct sigaction sa {};
  sa.sa_handler = ctrl_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a key wait must see the interruption
  for (size_t i = 0; i < std::size(CTRL_SIGNALS); ++i) sigaction(CTRL_SIGNALS[i], &sa, &ctrl_previous[i]);
}

void ctrl_handler_unregister() {
  if (ctrl_depth == 0 || --ctrl_depth > 0) return;
  for (size_t i = 0; i < std::size(CTRL_SIGNALS); ++i) sigaction(CTRL_SIGNALS[i], &ctrl_previous[i], nullptr);
}

// ---- Ctrl+C in the input loop -------------------------------------------------------------

namespace {

struct sigaction interrupt_previous;
int interrupt_depth = 0;

void interrupt_signal(int) {
  cancel_flag.store(true);
  interrupt_flag.store(true);
}

}  // namespace

void interrupt_catch_begin() {
  if (interrupt_depth++ > 0) return;
  struct sigaction sa {};
  sa.sa_handler = interrupt_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting at the prompt must see the interruption
  sigaction(SIGINT, &sa, &interrupt_previous);
}

void interrupt_catch_end() {
  if (interrupt_depth == 0 || --interrupt_depth > 0) return;
  sigaction(SIGINT, &interrupt_previous, nullptr);
}

void interrupt_end_process() {
  out_flush();
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  _exit(130);  // not reached: SIGINT's default action ends the process
}

}  // namespace vorn::platform
