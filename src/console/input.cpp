// Line and word input through `stdin` (see input.h for why the stream is shared).
#include "console/input.h"

#include <cstdio>

#include "console/state.h"
#include "console/text.h"
#include "platform/output.h"

namespace vorn::console {

ReadStatus read_line(std::string& line) {
  platform::out_flush();
  line.clear();
  size_t count = 0;
  int c;
  bool any = false;
  while ((c = std::getc(stdin)) != EOF) {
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
