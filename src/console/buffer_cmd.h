// The commands that rewrite the statement buffer: EDIT (the buffer through the user's editor and
// the file edit.txt) and c/old/new (a text replaced everywhere, then the statement executed).
// Neither changes the buffer unless the new text is whole and fits it.
#pragma once

#include <string>
#include <string_view>

#include "console/state.h"

namespace vorn::console {

// `text` with every occurrence of `find` replaced by `with`, left to right, occurrences not
// overlapping. An empty `find` gives `text` unchanged.
std::string replace_all(std::string_view text, std::string_view find, std::string_view with);

// c/old/new with `spec` the text after "c/": exactly one "/" must part the old text from the new
// one (else the usage text). When the old text occurs in the buffer, the buffer becomes the
// replaced text, which is shown after a line feed and executed.
void change_text(ConsoleState& st, std::string_view spec);

// EDIT: writes the buffer to edit.txt (mode 0600, never through a symbolic link), runs the
// editor (platform/editor.h), reads the file back into the buffer and lists it with line
// numbers. A file that cannot be written or read back, an editor that fails, or a text that
// does not fit the buffer leaves the buffer as it was, with a message.
void edit_buffer(ConsoleState& st);

}  // namespace vorn::console
