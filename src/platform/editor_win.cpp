// run_editor on Windows: CreateProcessA on a command line built here, without the command
// processor (cmd.exe would interpret whatever %EDITOR% or the file name holds). Windows hands a
// program one command line, which the program splits by the C runtime's rules; every word is
// quoted by those rules so that a blank or a quote in the file name stays part of one argument.
// While the editor runs, the console's handler swallows Ctrl+C and Ctrl+Break; the editor,
// which shares the console, gets them with its own handling (a handler is not inherited, while
// SetConsoleCtrlHandler(NULL, TRUE) would be, and would leave the editor deaf to Ctrl+C).
#include <windows.h>

#include <vector>

#include "platform/editor.h"
#include "platform/internal.h"
#include "platform/output.h"

namespace vorn::platform {
namespace {

// The system's own editor, for a user who names none.
constexpr const char* DEFAULT_EDITOR = "notepad";

// One argument as the C runtime reads it back: in quotes, each quote escaped, and the
// backslashes before a quote (or before the closing quote) doubled.
void append_quoted(std::string& line, const std::string& word) {
  line += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

BOOL WINAPI swallow_interrupts(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

struct SwallowInterrupts {
  SwallowInterrupts() { SetConsoleCtrlHandler(swallow_interrupts, TRUE); }
  ~SwallowInterrupts() { SetConsoleCtrlHandler(swallow_interrupts, FALSE); }
};

}  // namespace

std::string editor_command() { return user_editor(DEFAULT_EDITOR); }

int run_editor(const std::string& file) {
  std::vector<std::string> words = editor_words(file, DEFAULT_EDITOR);
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    append_quoted(line, w);
  }

  out_flush();
  SwallowInterrupts guard;
  STARTUPINFOA start{};
  start.cb = sizeof start;
  PROCESS_INFORMATION child{};
  // The program is looked up as CreateProcessA does for a command line: the console program's
  // folder, the current folder, the system folders, then PATH (".exe" added when missing).
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child))
    return EDITOR_NOT_STARTED;
  CloseHandle(child.hThread);
  DWORD code = 0;
  WaitForSingleObject(child.hProcess, INFINITE);
  const bool have_code = GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  // An exception or Ctrl+C ends a program with an NTSTATUS (0xC000013A and the like), never 0..255.
  if (!have_code || code > 255) return EDITOR_KILLED;
  return static_cast<int>(code);
}

}  // namespace vorn::platform
