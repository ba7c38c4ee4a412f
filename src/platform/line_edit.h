// Line editing and history at a terminal: the stand-in for the Windows console's own line input
// (arrows, Home/End, history recall), built on libedit here. A Windows build gives this header its
// own implementation.
//
// Editing is on only when standard input and standard output are both terminals; otherwise the
// console reads lines from standard input as it always has (input.h), and nothing here is used.
//
// Keys (emacs bindings of libedit, plus the ones most consoles have): Left/Right, Home/End and
// Ctrl+A/Ctrl+E, Ctrl+Left/Right and Alt+B/Alt+F word moves, Up/Down through the history,
// Ctrl+R incremental search backwards, Ctrl+L clears the screen, Ctrl+D on an empty line is the
// end of input. The user's ~/.editrc is read as libedit reads it for any program.
//
// History: every line handed to history_add, kept for the session. It reaches a file only after
// history_use_file: the file is created with mode 0600, its lines are loaded, and each new line is
// appended at once (one line per entry, nothing else), so a killed console loses nothing.
#pragma once

#include <string>

namespace vorn::platform {

// True when lines are read through the line editor (standard input and output are terminals and
// the editor could be set up). Decided at the first call.
bool line_editing();

enum class EditResult {
  LINE,         // `line` holds the line, without its line end
  INTERRUPTED,  // Ctrl+C (a caught SIGINT, terminal.h) ended the read: the line is dropped
  END,          // Ctrl+D on an empty line, or the terminal is gone
};

// Flushes the output layer, shows `prompt` (it must hold no line end: the editor redraws it) and
// reads one edited line. Only when line_editing().
EditResult edit_line(const std::string& prompt, std::string& line);

// Adds `line` to the history (and to the history file, when one is in use). Blank lines are left
// out, and so is a line equal to the one before it.
void history_add(const std::string& line);

// Keeps the history in the file at `path` from now on: loads its lines (the newest HISTORY_KEEP;
// a file grown to twice that is rewritten with them), creates it with mode 0600 when missing.
// False with errno set when the file cannot be opened or read; the history then stays in memory.
// Without line editing nothing is opened (true).
bool history_use_file(const std::string& path);

inline constexpr int HISTORY_KEEP = 1000;

}  // namespace vorn::platform
