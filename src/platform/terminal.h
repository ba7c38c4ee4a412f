// Key reads without echo, clearing the screen, and the console control handler: the pieces of
// the Windows console interface the console uses beyond line input and printed output.
//
// Keys come from the controlling terminal (/dev/tty) in non-canonical mode without echo while
// standard input is a terminal. When it is not (pipes, files, CI), keys are bytes from standard
// input, read through the C library's `stdin` stream so that they share its buffer with the
// console's line reads (fgets/getc on stdin): a piped session's password line and page-pause
// bytes are taken in input order.
//
// Signals stay enabled while a key is read, so Ctrl+C keeps working; the terminal mode is restored
// before the read returns and also when a signal ends the process during the read.
//
// On Windows (terminal_win.cpp) keys are console input records (never echoed) while standard
// input is a console, the control handler is SetConsoleCtrlHandler, and the screen is cleared
// through the console API; without a console, keys are standard input bytes as above.
#pragma once

#include <atomic>

namespace vorn::platform {

// read_key results besides a byte value 0..255.
inline constexpr int KEY_EOF = -1;        // end of input or a read error
inline constexpr int KEY_EXTENDED = -2;   // a whole escape sequence (arrow keys, Delete, F-keys,
                                          // Alt+key): the Windows 224-prefixed keys; callers ignore it
inline constexpr int KEY_CANCELLED = -3;  // the wait was interrupted while cancel_flag was raised

inline constexpr int KEY_ENTER_CR = 13;
inline constexpr int KEY_ENTER_LF = 10;
inline constexpr int KEY_BACKSPACE = 8;
inline constexpr int KEY_DELETE_BS = 127;  // what most terminals send for the Backspace key
inline constexpr int KEY_ESCAPE = 27;      // a lone Escape key (no sequence followed it)

// Flushes standard output (output.h), then reads one key without echo. Blocks until a key
// arrives. On a terminal an Escape byte not followed by more bytes within a few tens of
// milliseconds is the Escape key; followed by "[" or "O" it starts a sequence, consumed whole
// and reported as KEY_EXTENDED.
int read_key();

// Keeps the terminal in key mode from key_mode_hold() to key_mode_release(), for a read of many
// keys (the masked password): without it the terminal is back in line mode with echo between two
// read_key calls, so keys typed fast would be echoed in the clear. Calls nest; nothing happens
// when keys do not come from a terminal. The mode is restored at the release, and also when a
// signal ends the process meanwhile.
void key_mode_hold();
void key_mode_release();

struct KeyModeHold {
  KeyModeHold() { key_mode_hold(); }
  ~KeyModeHold() { key_mode_release(); }
  KeyModeHold(const KeyModeHold&) = delete;
  KeyModeHold& operator=(const KeyModeHold&) = delete;
};

// True when read_key takes keys from the terminal rather than from standard input bytes.
bool keys_from_terminal();

// Clears the screen (ANSI sequence) when standard output is a terminal; writes nothing otherwise.
void clear_screen();

// Raised by console_ctrl_handler and by a caught Ctrl+C; tested and cleared by the row listing.
extern std::atomic<bool> cancel_flag;

// Ctrl+C in the input loop. While caught (InterruptCatch), SIGINT does not end the process: it
// raises cancel_flag (a listing stops after its current row, or before its first when the
// Ctrl+C came while the statement waited for its answer) and interrupt_flag, which stays raised
// until interrupt_clear() (the loop clears both at every prompt). Blocking reads see EINTR (no
// SA_RESTART): the socket reads retry, the line readers report the interruption. Commands that run
// long poll interrupt_pending() where stopping is safe: EXECFILE after each statement, the export
// after each batch; TABLDR after each batch and the debug monitor's switch use the same flag.
// SIGHUP and SIGTERM are not caught here: outside a listing they end the console.
extern std::atomic<bool> interrupt_flag;
inline bool interrupt_pending() { return interrupt_flag.load(std::memory_order_relaxed); }
void interrupt_clear();
void interrupt_catch_begin();  // calls nest; the outermost end puts the old action back
void interrupt_catch_end();
struct InterruptCatch {
  InterruptCatch() { interrupt_catch_begin(); }
  ~InterruptCatch() { interrupt_catch_end(); }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;
};

// Ends the process as an uncaught Ctrl+C does (the status a shell sees), output flushed first.
[[noreturn]] void interrupt_end_process();

// While alive, a signal that would end the process at its default action (SIGINT, SIGHUP,
// SIGTERM, SIGQUIT) first puts back the mode the terminal on `fd` had at construction: for code
// that changes the mode itself (the line editor). Not nested with key reads.
struct TerminalModeGuard {
  explicit TerminalModeGuard(int fd);
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
  int fd;
  bool guarded;
};

// Console event numbers as the Windows console reports them.
inline constexpr int CTRL_C_EVENT = 0;
inline constexpr int CTRL_BREAK_EVENT = 1;
inline constexpr int CTRL_CLOSE_EVENT = 2;
inline constexpr int CTRL_LOGOFF_EVENT = 5;
inline constexpr int CTRL_SHUTDOWN_EVENT = 6;

// Ctrl+C, close, log-off and shutdown raise cancel_flag and count as handled (true); any other
// event is not handled (false), so the default action ends the program.
bool console_ctrl_handler(int event);

// Registers / unregisters console_ctrl_handler: SIGINT (Ctrl+C), SIGHUP (close) and SIGTERM
// (shutdown) are routed to it while registered; unregistering restores the dispositions found at
// registration (the default action outside the listing). Calls nest: only the outermost pair
// changes the dispositions. Blocking reads are interrupted by these signals while registered.
void ctrl_handler_register();
void ctrl_handler_unregister();

// Holds the registration for one scope.
struct CtrlHandlerScope {
  CtrlHandlerScope() { ctrl_handler_register(); }
  ~CtrlHandlerScope() { ctrl_handler_unregister(); }
  CtrlHandlerScope(const CtrlHandlerScope&) = delete;
  CtrlHandlerScope& operator=(const CtrlHandlerScope&) = delete;
};

}  // namespace vorn::platform
