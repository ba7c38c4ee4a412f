// The input loop (see loop.h).
//
// Sections: prompts; line analysis (blank line, lone slash, continuation, first line); the loop.
//
// Statement entry:
//
//   fresh prompt --first line--> command (done) | refused (done) | complete --> execute
//        ^                              |
//        |                          continuation <--+ line appended, no ";" at its end
//        |                              |-----------+   (or inside a block)
//        +---- blank line outside a block, lone "/", ";" at a line end, refusal
#include "console/loop.h"

#include <cstdio>
#include <ctime>

#include "console/commands.h"
#include "console/execute.h"
#include "console/suffix.h"
#include "console/input.h"
#include "console/messages.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::console {
namespace {

using platform::out_printf;
using platform::out_puts;

// --- prompts ------------------------------------------------------------------------------

std::string fresh_prompt(const ConsoleState& st) {
  if (!st.settings.show_time) return msg::FRESH_PROMPT;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  std::snprintf(text, sizeof text, msg::FRESH_PROMPT_TIMED, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string continuation_prompt(const ConsoleState& st) {
  // Padded to four characters, a longer number followed by one blank; then one more blank.
  char text[32];
  std::snprintf(text, sizeof text, msg::CONTINUATION_PROMPT, st.entry.continuation + 1);
  return text;
}

// --- line analysis --------------------------------------------------------------------------

// A lone "/": the first non-blank character, followed by the end of the line, a blank or a tab.
bool is_lone_slash(const LineView& line) {
  if (line.blank() || line.raw[line.start] != '/') return false;
  size_t next = line.start + 1;
  return next >= line.raw.size() || is_blank(line.raw[next]);
}

// The end of the statement being skipped: a lone "/", or outside a block a line ending with ";"
// or a blank line. A block ends only at "/".
bool ends_skipped_statement(const EntryState& e, const LineView& line) {
  if (is_lone_slash(line)) return true;
  return e.state == 0 && (line.blank() || line.ends_with_semicolon());
}

Verdict end_skipping(const EntryState& e) {
  out_printf(msg::STATEMENT_SKIPPED, e.skipped_lines, e.skipped_bytes);
  return Verdict::DONE;
}

// A line of a statement refused as over-long: counted, never sent.
Verdict skipped_line(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  ++e.skipped_lines;
  e.skipped_bytes += static_cast<long long>(line.raw.size()) + 1;
  return ends_skipped_statement(e, line) ? end_skipping(e) : Verdict::CONTINUE;
}

// The line that did not fit: the statement is refused whole. The part already assembled is
// dropped from the buffer (a "/" must not send half of it), and the rest of the statement is
// skipped up to where the line analysis would have ended it.
Verdict refuse_whole_statement(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  e.skipping = true;
  e.skipped_lines = e.continuation;  // the lines before this one
  e.skipped_bytes = st.sbuf.totallastlen;
  st.sbuf.text.clear();
  st.sbuf.totallastlen = 0;
  return skipped_line(st, line);
}

Verdict continuation_line(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  if (e.skipping) return skipped_line(st, line);
  if (!sbuf_append_line(st.sbuf, line.raw)) return refuse_whole_statement(st, line);
  if (iequals(e.cp1keyword, "CREATE") && e.state == 0) {
    if (classify_create_continuation(st, line) == Verdict::DROPPED) return Verdict::DROPPED;
  }
  if (iequals(e.keyword, "PREPARE") && prepare_check(st.sbuf) == Verdict::DROPPED) return Verdict::DROPPED;
  if (line.ends_with_semicolon() && e.state == 0) return Verdict::COMPLETE;
  return Verdict::CONTINUE;
}

// analyse_line, then the execution of a complete statement; CONTINUE or a fresh-prompt verdict.
Verdict handle_line(ConsoleState& st, const std::string& raw) {
  Verdict v = analyse_line(st, raw);
  if (v != Verdict::COMPLETE) return v;
  execute_buffer(st);
  return Verdict::DONE;
}

}  // namespace

void reset_entry(ConsoleState& st) {
  st.entry = EntryState{};
  st.sbuf.totallastlen = 0;
  st.desc_layout = false;
  st.clock_before = 0;
  st.clock_after = 0;
}

Verdict analyse_line(ConsoleState& st, const std::string& raw) {
  LineView line(raw);
  EntryState& e = st.entry;
  const bool continuing = e.continuation > 0;
  if (e.skipping) return skipped_line(st, line);
  if (line.blank() && e.state == 0) return Verdict::DROPPED;  // abandoned; the buffer stays
  if (is_lone_slash(line)) {
    if (continuing || !st.sbuf.text.empty()) return Verdict::COMPLETE;
    out_puts(msg::NOTHING_IN_BUFFER);
    return Verdict::DONE;
  }
  if (continuing) return continuation_line(st, line);
  return dispatch_first_line(st, line);
}

// --- the loop -------------------------------------------------------------------------------

void advance_entry(ConsoleState& st, Verdict v) {
  if (v == Verdict::CONTINUE)
    ++st.entry.continuation;
  else
    reset_entry(st);
}

void run_loop(ConsoleState& st) {
  // From here on Ctrl+C stops what runs (a listing, a script, an export) or drops the line being
  // typed; it never ends the session by accident.
  platform::InterruptCatch ctrl_c;
  const bool interactive = platform::keys_from_terminal();
  read_idle_limit(st);
  reset_entry(st);
  std::string line;
  while (!st.exit_requested && !st.login_requested) {
    platform::interrupt_clear();  // a Ctrl+C belongs to what it interrupted, never to what follows
    st.failed = false;            // and a failure to the line that met it
    ReadStatus rs =
        read_prompted_line(st.entry.continuation == 0 ? fresh_prompt(st) : continuation_prompt(st), line);
    if (rs == ReadStatus::END) {
      // At a terminal Ctrl+D leaves the shell's prompt on a line of its own.
      if (interactive) out_puts("\r\n");
      st.exit_requested = true;  // as EXIT: the statement being typed is dropped
      break;
    }
    if (rs == ReadStatus::INTERRUPTED) {
      // Read from a pipe or a file, Ctrl+C at the prompt ends the console as it always has.
      if (!interactive) platform::interrupt_end_process();
      reset_entry(st);  // the statement being entered is dropped; the next prompt is fresh
      continue;
    }
    Verdict v = Verdict::DROPPED;
    if (rs == ReadStatus::TOO_LONG)
      out_puts(msg::LINE_TOO_LONG);
    else
      v = handle_line(st, line);
    advance_entry(st, v);
  }
}

}  // namespace vorn::console
