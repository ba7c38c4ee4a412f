// line_edit.h on Windows: the console's own line input already edits the line (arrows, Home/End,
// F7 and Up/Down through its history), so the console reads its lines from standard input as it
// does for piped input (input.h). That path is also what keeps a Windows session's output the same
// bytes as a Linux one's. The console keeps its own history, per process, so there is no file.
#include "platform/line_edit.h"

namespace vorn::platform {

bool line_editing() { return false; }

// Never called: read_prompted_line asks line_editing() first.
EditResult edit_line(const std::string&, std::string& line) {
  line.clear();
  return EditResult::END;
}

void history_add(const std::string&) {}

// As the header says for a console without line editing: nothing to open.
bool history_use_file(const std::string&) { return true; }

}  // namespace vorn::platform
