// EDIT and c/old/new (see buffer_cmd.h).
#include "console/buffer_cmd.h"

#include "console/execute.h"
#include "console/suffix.h"
#include "console/messages.h"
#include "platform/editor.h"
#include "platform/files.h"
#include "platform/output.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

namespace {

constexpr const char* EDIT_FILE = "edit.txt";

// True when `text` fits the statement buffer with its terminating NUL.
bool fits_buffer(const std::string& text) { return text.size() < STATEMENT_BUFFER_SIZE; }

// The buffer listed line by line: the number padded to five characters, the line, and its line
// feed when it had one.
void list_numbered(const std::string& text) {
  // `stop` lies one past the line feed, so the feed is printed with its line. "a\nbc" gives the
  // ranges 0-2 and 2-4; a text ending in a line feed gets no extra numbered line, because `b` then
  // equals the size.
  size_t b = 0;
  for (int line = 1; b < text.size(); ++line) {
    size_t e = text.find('\n', b);
    const size_t stop = e == std::string::npos ? text.size() : e + 1;
    out_printf(msg::EDIT_LINE_NUMBER, line);
    platform::out_write(text.data() + b, stop - b);
    b = stop;
  }
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view find, std::string_view with) {
  // An empty `find` would match at every position and move `i` by nothing, so the loop below would
  // never end.
  if (find.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Near the end `compare` sees only the characters left, so a partial match fails without
    // reading past the text. Replaced text is not searched again: "aa" to "a" turns "aaaa" into
    // "aa".
    if (text.compare(i, find.size(), find) == 0) {
      out.append(with);
      i += find.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

void change_text(ConsoleState& st, std::string_view spec) {
  const size_t slash = spec.find('/');
  if (slash == std::string_view::npos || spec.find('/', slash + 1) != std::string_view::npos) {
    out_puts(msg::CHANGE_USAGE);
    return;
  }
  const std::string_view ht = spec.substr(0, slash);
  const std::string_view hh = spec.substr(slash + 1);
  // An empty old text (`spec` "/x") is found at position 0; replace_all then returns the buffer
  // unchanged, and it is executed as it stands.
  if (st.sbuf.text.find(ht) == std::string::npos) {
    out_puts(msg::CHANGE_NOT_FOUND);
    return;
  }
  // Built apart from the buffer, so that a result too long can be refused with the old statement
  // intact.
  std::string changed = replace_all(st.sbuf.text, ht, hh);
  if (!fits_buffer(changed)) {
    out_puts(msg::BUFFER_WOULD_OVERFLOW);
    return;
  }
  st.sbuf.text = std::move(changed);
  out_puts("\n");
  platform::out_write(st.sbuf.text.data(), st.sbuf.text.size());
  execute_buffer(st);
}

void edit_buffer(ConsoleState& st) {
  std::string why;
  if (!platform::write_private_file(EDIT_FILE, st.sbuf.text, &why)) {
    out_printf(msg::EDIT_CANNOT_WRITE, why.c_str());
    return;
  }
  const int rc = platform::run_editor(EDIT_FILE);
  // After a failed editor run the file is not read back.
  if (rc != 0) {
    const std::string editor = platform::editor_command();
    out_printf(rc == platform::EDITOR_NOT_STARTED ? msg::EDITOR_NOT_STARTED : msg::EDITOR_FAILED,
               editor.c_str());
    return;
  }
  std::string text;
  bool too_long = false;
  // The limit leaves one byte for the terminating NUL, the same bound as fits_buffer.
  if (!platform::read_private_file(EDIT_FILE, STATEMENT_BUFFER_SIZE - 1, text, &too_long, &why)) {
    if (too_long)
      out_puts(msg::BUFFER_WOULD_OVERFLOW);
    else
      out_printf(msg::EDIT_CANNOT_READ, why.c_str());
    return;
  }
  // A NUL would end the statement on the wire where the user does not see it.
  if (text.find('\0') != std::string::npos) {
    out_printf(msg::EDIT_CANNOT_READ, "it holds a NUL byte");
    return;
  }
  // Reached only after every check has passed. Unlike change_text, the new statement is listed but
  // not executed.
  st.sbuf.text = std::move(text);
  out_puts(msg::EDIT_WRITTEN);
  list_numbered(st.sbuf.text);
}

}  // namespace vorn::console
