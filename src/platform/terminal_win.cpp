// Key reads without echo, the clear-screen call and the console control handler (see
// terminal.h), on the Windows console API. This file also puts the standard streams in binary
// mode before main runs (it is linked into every program that reads keys), so that piped input
// and output are the same bytes as on POSIX: no "\r\n" folded to "\n" on the way in, none added
// on the way out, no Ctrl+Z taken for the end of input. The cancel flags and what each console
// event means are the same on both systems (terminal_cancel.cpp); this file registers the
// handlers that route the console's events there.
//
// Sections: binary streams; read_key; clear_screen; the control handler's registration; Ctrl+C
// in the input loop; the mode guard.
// terminal.h before <windows.h>: the system header spells the CTRL_*_EVENT numbers as macros,
// which would rewrite terminal.h's constants of the same names and values.
#include "platform/terminal.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/output.h"

namespace vorn::platform {

namespace {

// ---- binary streams --------------------------------------------------------------------------

struct BinaryStreams {
  BinaryStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _fmode = _O_BINARY;  // fopen and open without a mode letter: script files, spool, export
  }
} binary_streams;

// ---- read_key --------------------------------------------------------------------------------

// How often a key wait looks at cancel_flag: Ctrl+C reaches the handler on a thread of its own
// and cannot interrupt the wait the way a signal interrupts read(2).
constexpr DWORD CANCEL_POLL_MS = 50;

HANDLE console_input() { return GetStdHandle(STD_INPUT_HANDLE); }

bool is_modifier(WORD vk) {
  return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_CAPITAL || vk == VK_NUMLOCK ||
         vk == VK_SCROLL || vk == VK_LWIN || vk == VK_RWIN;
}

// The key of one console input record: -1 for a record that is no key press (a release, a
// mouse or focus event, a lone Shift), the byte of a character key, or KEY_EXTENDED for a key
// without a character (arrows, Delete, function keys: the 0/224-prefixed keys of _getch).
int key_of(const INPUT_RECORD& r) {
  if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) return -1;
  const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
  if (k.uChar.AsciiChar != 0) return static_cast<unsigned char>(k.uChar.AsciiChar);
  return is_modifier(k.wVirtualKeyCode) ? -1 : KEY_EXTENDED;
}

int read_console_key() {
  HANDLE in = console_input();
  for (;;) {
    if (cancel_flag.load()) return KEY_CANCELLED;
    DWORD waited = WaitForSingleObject(in, CANCEL_POLL_MS);
    if (waited == WAIT_TIMEOUT) continue;
    if (waited != WAIT_OBJECT_0) return KEY_EOF;
    INPUT_RECORD r;
    DWORD n = 0;
    if (!ReadConsoleInputA(in, &r, 1, &n)) return KEY_EOF;
    if (n == 1) {
      int key = key_of(r);
      if (key != -1) return key;
    }
  }
}

int read_stdin_key() {
  int c = std::getc(stdin);
  return c == EOF ? KEY_EOF : c;
}

}  // namespace

// A console as standard input, rather than a pipe or a file.
bool keys_from_terminal() {
  DWORD mode;
  return GetConsoleMode(console_input(), &mode) != 0;
}

int read_key() {
  out_flush();
  return keys_from_terminal() ? read_console_key() : read_stdin_key();
}

// Console input records never echo, so there is no mode to hold between keys.
void key_mode_hold() {}
void key_mode_release() {}

// ---- clear_screen ----------------------------------------------------------------------------

void clear_screen() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return;  // not a console: nothing written
  out_flush();
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  const COORD home{0, 0};
  DWORD done = 0;
  FillConsoleOutputCharacterA(out, ' ', cells, home, &done);
  FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
  SetConsoleCursorPosition(out, home);
}

// ---- the control handler's registration -------------------------------------------------------

namespace {

int ctrl_depth = 0;

BOOL WINAPI system_ctrl_handler(DWORD event) {
  // Windows calls the newest handler first, and this one takes Ctrl+C: it raises interrupt_flag
  // too, so that a command around the listing stops as well (as SIGINT does on POSIX).
  if (event == CTRL_C_EVENT) interrupt_flag.store(true);
  return console_ctrl_handler(static_cast<int>(event)) ? TRUE : FALSE;
}

}  // namespace

void ctrl_handler_register() {
  if (ctrl_depth++ > 0) return;
  SetConsoleCtrlHandler(system_ctrl_handler, TRUE);
}

void ctrl_handler_unregister() {
  if (ctrl_depth == 0 || --ctrl_depth > 0) return;
  SetConsoleCtrlHandler(system_ctrl_handler, FALSE);
}

// ---- Ctrl+C in the input loop ----------------------------------------------------------------

namespace {

int interrupt_depth = 0;

// Runs on a thread the system starts for the event, so it only raises the flags. Any other event
// (Ctrl+Break, closing the console, log-off, shutdown) goes on to the default handler, which ends
// the process, as SIGHUP and SIGTERM do on POSIX.
BOOL WINAPI interrupt_handler(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  cancel_flag.store(true);
  interrupt_flag.store(true);
  return TRUE;
}

}  // namespace

void interrupt_catch_begin() {
  if (interrupt_depth++ > 0) return;
  SetConsoleCtrlHandler(interrupt_handler, TRUE);
}

void interrupt_catch_end() {
  if (interrupt_depth == 0 || --interrupt_depth > 0) return;
  SetConsoleCtrlHandler(interrupt_handler, FALSE);
}

void interrupt_end_process() {
  out_flush();
  // The status an uncaught Ctrl+C leaves (0xC000013A), the one cmd.exe and the caller expect.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// ---- the mode guard --------------------------------------------------------------------------

// Nothing on Windows changes the console's mode while a guard lives (the console's own line input
// is used, line_edit_win.cpp), and an ending Ctrl+C leaves the mode as it is, so the guard only
// holds the mode found at construction and puts it back at the end should anything have changed
// it meanwhile.
namespace {

DWORD guarded_mode = 0;

HANDLE console_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

TerminalModeGuard::TerminalModeGuard(int f)
    : fd(f), guarded(GetConsoleMode(console_of(f), &guarded_mode) != 0) {}

TerminalModeGuard::~TerminalModeGuard() {
  DWORD now;
  if (guarded && GetConsoleMode(console_of(fd), &now) && now != guarded_mode)
    SetConsoleMode(console_of(fd), guarded_mode);
}

}  // namespace vorn::platform
