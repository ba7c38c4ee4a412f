// Line editing and history on libedit (see line_edit.h).
//
// Sections: the editor's state and set-up; reading a line; the history and its file.
#include "platform/line_edit.h"

#include <fcntl.h>
#include <histedit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <deque>

#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::platform {
namespace {

// ---- the editor's state and set-up ----------------------------------------------------------

struct Editor {
  bool decided = false;
  EditLine* el = nullptr;  // null: no editing
  History* hist = nullptr;
  std::string prompt;   // what the prompt callback shows
  std::string last;     // the newest history line, to leave out a repeat
  int history_fd = -1;  // the history file, open for appending
};

Editor& editor() {
  static Editor e;  // lives for the run: the terminal is put back by each read, not at exit
  return e;
}

char* show_prompt(EditLine*) { return editor().prompt.data(); }

// The keys terminals send that libedit's emacs map leaves unbound or binds otherwise.
void bind_keys(EditLine* el) {
  struct Binding {
    const char* keys;
    const char* command;
  };
  static const Binding BINDINGS[] = {
      {"^R", "em-inc-search-prev"},  // Ctrl+R searches the history, as in other consoles
      {"\033[H", "ed-move-to-beg"},  {"\033OH", "ed-move-to-beg"},  {"\033[1~", "ed-move-to-beg"},
      {"\033[7~", "ed-move-to-beg"}, {"\033[F", "ed-move-to-end"},  {"\033OF", "ed-move-to-end"},
      {"\033[4~", "ed-move-to-end"}, {"\033[8~", "ed-move-to-end"}, {"\033[3~", "ed-delete-next-char"},
      {"\033[1;5D", "ed-prev-word"}, {"\033[1;5C", "em-next-word"}, {"\033[5D", "ed-prev-word"},
      {"\033[5C", "em-next-word"},
  };
  for (const Binding& b : BINDINGS) el_set(el, EL_BIND, b.keys, b.command, nullptr);
}

bool set_up(Editor& e) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return false;
  // Characters beyond ASCII are edited as the terminal's encoding says (LANG, LC_ALL).
  std::setlocale(LC_CTYPE, "");
  e.hist = history_init();
  if (!e.hist) return false;
  HistEvent ev;
  history(e.hist, &ev, H_SETSIZE, HISTORY_KEEP);
  e.el = el_init("vornsql", stdin, stdout, stderr);
  if (!e.el) {
    history_end(e.hist);
    e.hist = nullptr;
    return false;
  }
  el_set(e.el, EL_EDITOR, "emacs");
  el_set(e.el, EL_PROMPT, show_prompt);
  el_set(e.el, EL_HIST, history, e.hist);
  bind_keys(e.el);
  el_source(e.el, nullptr);  // ~/.editrc, as for any libedit program
  return true;
}

}  // namespace

bool line_editing() {
  Editor& e = editor();
  if (!e.decided) {
    e.decided = true;
    set_up(e);
  }
  return e.el != nullptr;
}

// ---- reading a line -------------------------------------------------------------------------

EditResult edit_line(const std::string& prompt, std::string& line) {
  Editor& e = editor();
  line.clear();
  if (!line_editing()) return EditResult::END;
  out_flush();
  e.prompt = prompt;
  int count = 0;
  const char* got;
  {
    // A SIGTERM or SIGHUP while the editor has the terminal in its own mode must not leave the
    // user's terminal without echo.
    TerminalModeGuard guard(STDIN_FILENO);
    errno = 0;
    got = el_gets(e.el, &count);
  }
  std::fflush(stdout);
  if (got == nullptr || count <= 0) {
    if (count < 0 && errno == EINTR && interrupt_pending()) return EditResult::INTERRUPTED;
    return EditResult::END;
  }
  line.assign(got, static_cast<size_t>(count));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return EditResult::LINE;
}

// ---- the history and its file ---------------------------------------------------------------

namespace {

bool blank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads the file's lines from its start; false on a read error.
bool read_lines(int fd, std::deque<std::string>& lines, size_t& total) {
  std::string pending;
  char buf[65536];
  total = 0;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    at += n;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        pending.push_back(buf[i]);
        continue;
      }
      ++total;
      lines.push_back(std::move(pending));
      pending.clear();
      if (lines.size() > static_cast<size_t>(HISTORY_KEEP)) lines.pop_front();
    }
  }
  if (!pending.empty()) {
    ++total;
    lines.push_back(std::move(pending));
    if (lines.size() > static_cast<size_t>(HISTORY_KEEP)) lines.pop_front();
  }
  return true;
}

// Replaces a file grown past twice the kept lines with the kept ones (a new file of mode 0600
// renamed over it). On any failure the old file stays as it was.
void shorten(const std::string& path, const std::deque<std::string>& lines) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string all;
  for (const std::string& l : lines) all.append(l).push_back('\n');
  write_all(fd, all);
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

void history_add(const std::string& line) {
  Editor& e = editor();
  if (!e.hist || blank(line) || line == e.last) return;
  HistEvent ev;
  history(e.hist, &ev, H_ENTER, line.c_str());
  e.last = line;
  if (e.history_fd >= 0) write_all(e.history_fd, line + "\n");
}

bool history_use_file(const std::string& path) {
  Editor& e = editor();
  if (!line_editing()) return true;  // lines that are not typed at a terminal are never kept
  // Statements can hold passwords and other secrets: the file is the user's alone.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::deque<std::string> lines;
  size_t total = 0;
  if (!read_lines(fd, lines, total)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  if (total > 2 * static_cast<size_t>(HISTORY_KEEP)) {
    shorten(path, lines);
    ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
  }
  if (e.history_fd >= 0) ::close(e.history_fd);
  e.history_fd = fd;
  if (e.hist) {
    HistEvent ev;
    for (const std::string& l : lines) history(e.hist, &ev, H_ENTER, l.c_str());
  }
  if (!lines.empty()) e.last = lines.back();
  return true;
}

}  // namespace vorn::platform
