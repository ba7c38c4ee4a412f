// The stand-in for "notepad edit.txt": the user's own editor, started without a shell.
#pragma once

#include <string>

namespace vorn::platform {

inline constexpr int EDITOR_NOT_STARTED = -1;  // the program could not be started
inline constexpr int EDITOR_KILLED = -2;       // a signal ended it

// The editor command: $VISUAL, else $EDITOR, else "vi" ("notepad" on Windows); an empty variable
// counts as unset.
std::string editor_command();

// Runs editor_command() on `file` and waits for it to end. The command is split at blanks and
// tabs into the program (looked up in PATH) and its first arguments, and `file` is the last
// argument; no shell sees the command or the file name. Standard output is flushed first. While
// the editor runs, Ctrl+C and Ctrl+\ are the editor's alone (the console ignores them, the
// editor gets their default action). Returns the editor's exit status (0..255), or
// EDITOR_NOT_STARTED, or EDITOR_KILLED.
int run_editor(const std::string& file);

}  // namespace vorn::platform
