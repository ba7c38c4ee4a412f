// Line and word input through `stdin` (see input.h for why the stream is shared).
#include "console/input.h"

#include <cerrno>
#include <cstdio>

#include "console/state.h"
#include "console/text.h"
#include "platform/line_edit.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::console {

ReadStatus read_line(std::string& line) {
  platform::out_flush();
  line.clear();
  size_t count = 0;
  int c;
  bool any = false;
  for (;;) {
    c = std::getc(stdin);
    if (c == EOF && std::ferror(stdin) && errno == EINTR && platform::interrupt_pending()) {
      std::clearerr(stdin);
      line.clear();
      return ReadStatus::INTERRUPTED;
    }
    if (c == EOF) break;
    any = true;
    if (c == '\n' || c == '\0') break;
    if (++count >= LINE_BUFFER_SIZE) {
      // Refused whole: the rest of the line goes too, so that it is not read as the next line.
      while ((c = std::getc(stdin)) != EOF && c != '\n') {}
      line.clear();
      return ReadStatus::TOO_LONG;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!any) return ReadStatus::END;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ReadStatus::LINE;
}

ReadStatus read_prompted_line(const std::string& prompt, std::string& line) {
  if (!platform::line_editing()) {
    platform::out_write(prompt.data(), prompt.size());
    return read_line(line);
  }
  const size_t head = prompt.rfind('\n') == std::string::npos ? 0 : prompt.rfind('\n') + 1;
  platform::out_write(prompt.data(), head);
  switch (platform::edit_line(prompt.substr(head), line)) {
    case platform::EditResult::INTERRUPTED: return ReadStatus::INTERRUPTED;
    case platform::EditResult::END: return ReadStatus::END;
    case platform::EditResult::LINE: break;
  }
  platform::history_add(line);
  // As read_line takes it: a NUL ends the line, and an over-long line is refused whole.
  if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  if (line.size() >= LINE_BUFFER_SIZE) {
    line.clear();
    return ReadStatus::TOO_LONG;
  }
  return ReadStatus::LINE;
}

bool read_word(std::string& word) {
  platform::out_flush();
  word.clear();
  int c;
  while ((c = std::getc(stdin)) != EOF && is_space(c)) {}
  if (c == EOF) return false;
  while (c != EOF && !is_space(c)) {
    word.push_back(static_cast<char>(c));
    c = std::getc(stdin);
  }
  if (c != EOF) std::ungetc(c, stdin);
  return true;
}

bool discard_line() {
  int c;
  while ((c = std::getc(stdin)) != EOF)
    if (c == '\n') return true;
  return false;
}

}  // namespace vorn::console
