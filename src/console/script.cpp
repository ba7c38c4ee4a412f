// Script files (see script.h).
//
// Sections: scanning outside quotes | the file list | one file: small sections, section
// pieces, a small batch, batch pieces | the command.
//
// A small script (under 2 MiB) is read in 4096-byte blocks into one buffer. EXECFILE runs each
// section as soon as its EXECEND has arrived; while full blocks are still arriving, the section
// text is shown before it is sent. A large script is read in pieces of 2 MiB:
//
//   piece read at pos ----> in a section? --no--> EXECBEGIN in it? --no--> skip it (the first
//        ^                     | yes                  | yes               piece: "Not find
//        |                     v                      v                   EXECBEGIN")
//        |                EXECEND outside quotes? --yes--> send up to it, section closed
//        |                     | no
//        |                last ";" outside quotes? --yes--> send up to it, section goes on
//        |                     | no: a whole piece stops the file; at the end of the file the
//        |                     |     statement left over is not sent
//        +---- pos moves to just past what was sent; the rest is read again
//
// Cutting after a ";" outside quotes means that every piece starts at a statement boundary,
// where no literal is open, so that the quote count of the next piece starts right.
#include "console/script.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "console/execute.h"
#include "console/login.h"
#include "console/messages.h"
#include "console/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

namespace {

constexpr std::string_view BEGIN_MARK = "EXECBEGIN";
constexpr std::string_view END_MARK = "EXECEND";
// After a section, the next one is looked for once this much text is at hand (both markers and
// one character).
constexpr size_t NEXT_SECTION_MIN = 17;
// What a piece that goes on with a section gets in front of its text, as if it had its own
// EXECBEGIN line.
constexpr std::string_view CONTINUED_LEAD = "\r\n";

enum class FileEnd {
  DONE,     // the file ran (or stopped with its message): the next file follows
  LOST,     // the connection was lost: the command ends
  STOPPED,  // Ctrl+C: the command ends after the statement that was running
  FAILED,   // a failure under ON_ERROR_STOP: the rest of the file and the command are not run
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One file being run. Its texts are numbered by unit: EXECFILE's sections (a section of a large
// script may go in several pieces, all of its number), EXECFILE2's pieces. Once the file stops
// early (a lost connection, a failure under ON_ERROR_STOP) it is read on to its end without
// sending or printing anything, so that the units left unrun can be named.
struct ScriptFile {
  std::string path;
  ScriptKind kind = ScriptKind::SECTIONS;
  FilePtr f;
  long size = 0;

  int answered = 0;  // units with an answer to every text sent of them so far
  int last_answered = 0;
  int failed = 0;  // units whose statements reported an error
  int last_failed = 0;
  FileEnd end = FileEnd::DONE;
  int stopped_in = 0;  // the unit the file stopped in (counting_rest: later units are unrun)
  int unrun_first = 0, unrun_last = 0;

  bool counting_rest() const { return end == FileEnd::LOST || end == FileEnd::FAILED; }
  const char* unit_word() const { return kind == ScriptKind::SECTIONS ? "section" : "piece"; }
};

// Reads up to `n` bytes at the current position; fewer only at the end of the file.
size_t read_block(std::FILE* f, char* into, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = std::fread(into + got, 1, n - got, f);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Reads up to one piece from offset `pos` into `into`.
size_t read_piece(std::FILE* f, long long pos, std::string& into) {
  into.resize(SCRIPT_PIECE);
  size_t n = 0;
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0) n = read_block(f, into.data(), SCRIPT_PIECE);
  into.resize(n);
  return n;
}

// The offset of the first NUL byte of the file, or -1. A NUL would end the text sent there, and
// what follows it would be dropped without a word.
long long first_nul(std::FILE* f) {
  std::string block(1 << 16, '\0');
  long long at = 0;
  for (size_t n; (n = read_block(f, block.data(), block.size())) > 0; at += static_cast<long long>(n)) {
    if (const void* z = std::memchr(block.data(), '\0', n))
      return at + (static_cast<const char*>(z) - block.data());
  }
  return -1;
}

// The file stops in `unit` (which the reason has been said for): the rest is only read.
FileEnd stop_file(ScriptFile& sf, FileEnd why, int unit) {
  sf.end = why;
  sf.stopped_in = unit;
  return FileEnd::DONE;
}

// How a text's answer came back: its error (after the line naming file and unit, unless a warning
// of the answer wrote that line already as it arrived) and whether it failed.
void report_answer(ConsoleState& st, ScriptFile& sf, const result::ResultSet* r, int unit) {
  if (result::result_message_level(r) >= result::MSG_ERROR) {
    print_warning_heading();
    print_result_message(r);
  }
  set_warning_heading({});
  if (result_failed(r)) {
    if (sf.last_failed != unit) ++sf.failed;
    sf.last_failed = unit;
    note_failure(st);
  }
  if (sf.last_answered != unit) ++sf.answered;
  sf.last_answered = unit;
}

// Sends one statement text of a script (a section or a piece of several statements), the part of
// unit `unit`, through execute_tracked, which records each of its statements for the replay. Its
// rows are not shown; its errors and warnings are, naming the file and the unit. Once the file
// has stopped, the text is only counted as not run.
FileEnd send_script_text(ConsoleState& st, ScriptFile& sf, const std::string& text, int unit,
                         const std::string& what) {
  if (sf.counting_rest()) {
    if (unit > sf.stopped_in) {
      if (sf.unrun_first == 0) sf.unrun_first = unit;
      sf.unrun_last = unit;
    }
    return FileEnd::DONE;
  }
  if (!st.conn) {
    reconnection_path(st, Rerun::NOTHING);
    if (!st.conn) return stop_file(sf, FileEnd::LOST, unit - 1);  // this one is not run either
  }
  set_warning_heading(printf_text(msg::SCRIPT_ERROR_IN, sf.path.c_str(), sf.unit_word(), unit));
  result::ResultSet* r = execute_tracked(st, text, st.settings.auto_commit);
  if (!r) {
    set_warning_heading({});
    reconnect_after_interruption(st, what);
    return stop_file(sf, FileEnd::LOST, unit);
  }
  drop_rows(st, r);
  if (!connection_alive(st)) {  // lost among its rows: its end is not known
    set_warning_heading({});
    release_result(st, r);
    reconnect_after_interruption(st, what);
    return stop_file(sf, FileEnd::LOST, unit);
  }
  report_answer(st, sf, r, unit);
  release_result(st, r);
  if (platform::interrupt_pending()) {
    out_printf(msg::SCRIPT_INTERRUPTED, what.c_str());
    return FileEnd::STOPPED;
  }
  if (stop_at_failure(st)) return stop_file(sf, FileEnd::FAILED, unit);
  return FileEnd::DONE;
}

// A problem of the file itself (a marker missing, a piece that cannot be cut): said, unless the
// file has stopped already and is only read on, and noted as a failure.
void file_problem(ConsoleState& st, const ScriptFile& sf, const char* text) {
  if (sf.counting_rest()) return;
  out_puts(text);
  note_failure(st);
}

std::string section_name(int n, const std::string& path) {
  return "section " + std::to_string(n) + " of " + path;
}
std::string piece_name(int n, const std::string& path) {
  return "piece " + std::to_string(n) + " of " + path;
}

// --- one file ----------------------------------------------------------------------------

FileEnd small_sections(ConsoleState& st, ScriptFile& sf) {
  std::string buf;
  bool first = true;
  bool in_section = false;
  bool any_end = false;
  size_t sec_start = 0;
  int section = 0;
  char block[SCRIPT_BLOCK];
  for (;;) {
    const size_t n = read_block(sf.f.get(), block, SCRIPT_BLOCK);
    const bool full = n == SCRIPT_BLOCK;
    buf.append(block, n);
    if (buf.size() > SCRIPT_PIECE) {  // the file grew while it was read
      file_problem(st, sf, msg::SCRIPT_TOO_LONG);
      return FileEnd::DONE;
    }
    if (first) {
      first = false;
      const size_t b = find_unquoted(buf, BEGIN_MARK);
      if (b == std::string::npos) {
        file_problem(st, sf, msg::NO_EXECBEGIN);
        return FileEnd::DONE;
      }
      in_section = true;
      sec_start = b + BEGIN_MARK.size();
    }
    for (;;) {
      if (!in_section) {
        if (buf.size() < NEXT_SECTION_MIN) break;
        const size_t b = find_unquoted(buf, BEGIN_MARK);
        if (b == std::string::npos) break;
        in_section = true;
        sec_start = b + BEGIN_MARK.size();
      }
      const size_t e = find_unquoted(buf, END_MARK, sec_start);
      if (e == std::string::npos) break;
      const std::string text = buf.substr(sec_start, e - sec_start);
      if (!sf.counting_rest()) {
        if (full) platform::out_write(text.data(), text.size());
        out_puts("\n");
      }
      any_end = true;
      ++section;
      if (FileEnd end = send_script_text(st, sf, text, section, section_name(section, sf.path));
          end != FileEnd::DONE)
        return end;
      buf.erase(0, e + END_MARK.size());
      in_section = false;
    }
    if (!full) break;
  }
  if (!any_end) file_problem(st, sf, msg::NO_EXECEND);
  return FileEnd::DONE;
}

bool is_line_end_or_tab(char c) { return c == '\n' || c == '\r' || c == '\t'; }

FileEnd section_pieces(ConsoleState& st, ScriptFile& sf) {
  long long pos = 0;
  int piece = 0;
  int section = 0;
  bool in_section = false;
  bool any_end = false;
  std::string t;
  for (;;) {
    const size_t n = read_piece(sf.f.get(), pos, t);
    if (n == 0) break;
    const bool whole = n == SCRIPT_PIECE;
    if (whole && !sf.counting_rest()) out_printf(msg::PIECE_PROGRESS, piece + 1);
    ++piece;
    size_t s0 = 0;
    std::string text;
    if (in_section) {
      while (s0 < n && is_line_end_or_tab(t[s0])) ++s0;
      text = CONTINUED_LEAD;
    } else {
      const size_t b = t.find(BEGIN_MARK);
      if (b == std::string::npos) {
        if (piece == 1) {
          file_problem(st, sf, msg::NO_EXECBEGIN);
          return FileEnd::DONE;
        }
        if (!whole) break;  // the rest of the file is text outside sections
        pos += static_cast<long long>(n - (BEGIN_MARK.size() - 1));  // a marker cut in two is found next
        continue;
      }
      s0 = b + BEGIN_MARK.size();
      in_section = true;
      ++section;
    }
    size_t cut = find_unquoted(t, END_MARK, s0);
    size_t next = cut;
    if (cut != std::string::npos) {
      next = cut + END_MARK.size();
      in_section = false;
      any_end = true;
    } else {
      cut = next = end_of_last_statement(t, s0);
      if (cut == std::string::npos) {
        // A whole piece in which no statement ends cannot be cut; at the end of the file what is
        // left is a statement without its end (or white space).
        if (whole && !sf.counting_rest()) {
          out_printf(msg::PIECE_WITHOUT_END, pos + static_cast<long long>(s0), sf.path.c_str());
          note_failure(st);
        } else if (!whole && !any_end) {
          file_problem(st, sf, msg::NO_EXECEND);
        }
        return FileEnd::DONE;
      }
    }
    text.append(t, s0, cut - s0);
    if (FileEnd e = send_script_text(st, sf, text, section, piece_name(piece, sf.path)); e != FileEnd::DONE)
      return e;
    pos += static_cast<long long>(next);
  }
  if (!any_end) file_problem(st, sf, msg::NO_EXECEND);
  return FileEnd::DONE;
}

FileEnd small_batch(ConsoleState& st, ScriptFile& sf) {
  std::string buf;
  char block[SCRIPT_BLOCK];
  for (;;) {
    const size_t n = read_block(sf.f.get(), block, SCRIPT_BLOCK);
    buf.append(block, n);
    if (buf.size() > SCRIPT_PIECE) {
      file_problem(st, sf, msg::SCRIPT_TOO_LONG);
      return FileEnd::DONE;
    }
    if (n < SCRIPT_BLOCK) break;
  }
  size_t last = buf.size();
  while (last > 0 && is_line_end_or_tab(buf[last - 1])) --last;
  if (last == 0 || buf[last - 1] != ';') return FileEnd::DONE;  // not sent, and nothing said
  buf.resize(last);
  platform::out_write(buf.data(), buf.size());
  out_puts("\n");
  return send_script_text(st, sf, buf, 1, sf.path);
}

FileEnd batch_pieces(ConsoleState& st, ScriptFile& sf) {
  long long pos = 0;
  int piece = 0;
  std::string t;
  for (;;) {
    const size_t n = read_piece(sf.f.get(), pos, t);
    if (n == 0) break;
    ++piece;
    if (!sf.counting_rest()) out_printf(msg::PIECE_PROGRESS, piece);
    const bool whole = n == SCRIPT_PIECE;
    size_t end = n;
    if (whole) {
      end = end_of_last_statement(t);
      if (end == std::string::npos) {
        if (!sf.counting_rest()) {
          out_printf(msg::PIECE_WITHOUT_END, pos, sf.path.c_str());
          note_failure(st);
        }
        return FileEnd::DONE;
      }
    }
    size_t s0 = 0;
    while (s0 < end && (t[s0] == '\n' || t[s0] == '\r')) ++s0;
    if (s0 < end) {
      FileEnd e = send_script_text(st, sf, t.substr(s0, end - s0), piece, piece_name(piece, sf.path));
      if (e != FileEnd::DONE) return e;
    }
    if (!whole) break;
    pos += static_cast<long long>(end);
  }
  return FileEnd::DONE;
}

// The file's outcome lines, only when something went wrong: the units that failed, and those a
// stop left unrun.
void report_file(const ScriptFile& sf) {
  const bool sections = sf.kind == ScriptKind::SECTIONS;
  if (sf.failed > 0)
    out_printf(msg::SCRIPT_FAILED_COUNT, sf.path.c_str(), sf.failed, sf.answered,
               sections ? "sections" : "pieces");
  if (sf.unrun_first == 0) return;
  if (sf.unrun_first == sf.unrun_last)
    out_printf(msg::SCRIPT_UNIT_NOT_RUN, sf.path.c_str(), sf.unit_word(), sf.unrun_first);
  else
    out_printf(msg::SCRIPT_UNITS_NOT_RUN, sf.path.c_str(), sections ? "sections" : "pieces", sf.unrun_first,
               sf.unrun_last);
}

// Opens one file of the list and checks that it can be sent as it is: a regular file, no NUL
// byte. False after saying why not.
bool open_script(ConsoleState& st, ScriptFile& sf) {
  // Only regular files: opening a pipe or a device would wait forever or read without end.
  if (platform::path_kind(sf.path) == platform::PathKind::FILE) sf.f.reset(std::fopen(sf.path.c_str(), "rb"));
  if (!sf.f || fseeko(sf.f.get(), 0, SEEK_END) != 0) {
    out_puts(msg::NOT_A_FILE);
    note_failure(st);
    return false;
  }
  sf.size = static_cast<long>(ftello(sf.f.get()));
  std::rewind(sf.f.get());
  if (const long long nul = first_nul(sf.f.get()); nul >= 0) {
    out_printf(msg::SCRIPT_HOLDS_NUL, sf.path.c_str(), nul);
    note_failure(st);
    return false;
  }
  std::rewind(sf.f.get());
  return true;
}

// Opens and runs one file of the list, with its report lines and its timing.
FileEnd run_file(ConsoleState& st, ScriptKind kind, const std::string& path) {
  out_printf(msg::CURRENT_FILE, path.c_str());
  ScriptFile sf;
  sf.path = path;
  sf.kind = kind;
  if (!open_script(st, sf)) return FileEnd::DONE;
  const long pieces = sf.size / static_cast<long>(SCRIPT_PIECE);
  if (kind == ScriptKind::SECTIONS)
    out_printf(msg::EXECFILE_SIZE, sf.size, static_cast<int>(pieces + 1));
  else
    out_printf(msg::EXECFILE2_SIZE, sf.size);

  const int64_t before = platform::clock_ms();
  FileEnd end;
  if (kind == ScriptKind::SECTIONS)
    end = pieces == 0 ? small_sections(st, sf) : section_pieces(st, sf);
  else
    end = pieces == 0 ? small_batch(st, sf) : batch_pieces(st, sf);
  sf.f.reset();
  // After a lost connection the reconnection's lines stand where the timing would.
  if (end == FileEnd::DONE && sf.end != FileEnd::LOST)
    out_printf(msg::SCRIPT_USE_TIME, static_cast<int>(platform::clock_ms() - before));
  report_file(sf);
  return end == FileEnd::DONE ? sf.end : end;
}

}  // namespace

// --- scanning outside quotes -------------------------------------------------------------

size_t find_unquoted(std::string_view text, std::string_view marker, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\'')
      quoted = !quoted;
    else if (!quoted && text.compare(i, marker.size(), marker) == 0)
      return i;
  }
  return std::string_view::npos;
}

size_t end_of_last_statement(std::string_view text, size_t from) {
  bool quoted = false;
  size_t last = std::string_view::npos;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\'')
      quoted = !quoted;
    else if (!quoted && text[i] == ';')
      last = i + 1;
  }
  return last;
}

// --- the file list -------------------------------------------------------------------------

int collect_files(const std::string& dir, std::vector<std::string>& files) {
  std::vector<platform::DirEntry> entries;
  if (!platform::list_directory(dir, entries)) {
    out_puts(msg::FIND_FIRST_FILE_FAILED);
    return -1;
  }
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  for (const platform::DirEntry& e : entries) {
    if (e.kind == platform::PathKind::DIRECTORY)
      collect_files(prefix + e.name, files);
    else if (e.kind == platform::PathKind::FILE)
      files.push_back(prefix + e.name);
  }
  return 0;
}

bool script_path_argument(std::string_view after_keyword, std::string& path) {
  size_t b = 0;
  while (b < after_keyword.size() &&
         (is_blank(after_keyword[b]) || after_keyword[b] == '\'' || after_keyword[b] == '"'))
    ++b;
  std::string_view p = after_keyword.substr(b);
  if (p.size() > FILE_PATH_MAX) {
    out_puts(msg::FILE_PATH_TOO_LONG);
    return false;
  }
  while (!p.empty() && (is_blank(p.back()) || p.back() == '\'' || p.back() == '"' || p.back() == ';'))
    p.remove_suffix(1);
  path.assign(p);
  return true;
}

// --- the command ---------------------------------------------------------------------------

void run_script_command(ConsoleState& st, ScriptKind kind, std::string_view after_keyword) {
  std::string path;
  if (!script_path_argument(after_keyword, path)) return note_failure(st);
  std::vector<std::string> files;
  const platform::PathKind k = platform::path_kind(path);
  if (k == platform::PathKind::DIRECTORY || k == platform::PathKind::LINKED_DIRECTORY) {
    if (collect_files(path, files) < 0) note_failure(st);
  } else {
    files.push_back(path);
  }
  for (const std::string& f : files) {
    // A failure under ON_ERROR_STOP (a refused file included) ends the command there.
    if (run_file(st, kind, f) != FileEnd::DONE || stop_at_failure(st)) return;
  }
}

}  // namespace vorn::console
