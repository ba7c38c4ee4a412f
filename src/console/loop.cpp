// The input loop and the execution of statements.
//
// Sections: prompts; line analysis (blank line, lone slash, continuation, first line);
// execution of the statement buffer; result handling; the reconnection path; the loop itself.
//
// Statement entry:
//
//   fresh prompt --first line--> command (done) | refused (done) | complete --> execute
//        ^                              |
//        |                          continuation <--+ line appended, no ";" at its end
//        |                              |-----------+   (or inside a block)
//        +---- blank line outside a block, lone "/", ";" at a line end, refusal
#include "console/loop.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "client/execute.h"
#include "console/bootstrap.h"
#include "console/commands.h"
#include "console/input.h"
#include "console/tracked.h"
#include "platform/clock.h"
#include "platform/output.h"
#include "present/display.h"
#include "result/result.h"

namespace vorn::console {
namespace {

using platform::out_printf;
using platform::out_puts;

// --- prompts ------------------------------------------------------------------------------

void print_fresh_prompt(const ConsoleState& st) {
  if (st.settings.show_time) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    out_printf("\r\n%02d:%02d:%02d  SQL>", tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    out_puts("\r\nSQL> ");
  }
}

void print_continuation_prompt(const ConsoleState& st) {
  // Padded to four characters, a longer number followed by one blank; then one more blank.
  out_printf("%-3d  ", st.entry.continuation + 1);
}

// --- line analysis --------------------------------------------------------------------------

// A lone "/": the first non-blank character, followed by the end of the line, a blank or a tab.
bool is_lone_slash(const LineView& line) {
  if (line.blank() || line.raw[line.start] != '/') return false;
  size_t next = line.start + 1;
  return next >= line.raw.size() || is_blank(line.raw[next]);
}

Verdict continuation_line(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  if (!sbuf_append_line(st.sbuf, line.raw)) return Verdict::DROPPED;
  if (iequals(e.cp1keyword, "CREATE") && e.state == 0) {
    if (classify_create_continuation(st, line) == Verdict::DROPPED) return Verdict::DROPPED;
  }
  if (iequals(e.keyword, "PREPARE") && prepare_check(st.sbuf) == Verdict::DROPPED)
    return Verdict::DROPPED;
  if (line.ends_with_semicolon() && e.state == 0) return Verdict::COMPLETE;
  return Verdict::CONTINUE;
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
  if (line.blank() && e.state == 0) return Verdict::DROPPED;  // abandoned; the buffer stays
  if (is_lone_slash(line)) {
    if (continuing || !st.sbuf.text.empty()) return Verdict::COMPLETE;
    out_puts("nothing in the buffer\r\n");
    return Verdict::DONE;
  }
  if (continuing) return continuation_line(st, line);
  return dispatch_first_line(st, line);
}

Verdict handle_line(ConsoleState& st, const std::string& raw) {
  Verdict v = analyse_line(st, raw);
  if (v != Verdict::COMPLETE) return v;
  execute_buffer(st);
  return Verdict::DONE;
}

// --- execution ------------------------------------------------------------------------------

void finish_statement_text(StatementBuffer& b) {
  if (b.totallastlen == 0) b.totallastlen = static_cast<int32_t>(b.text.size() + 1);
  int64_t i = static_cast<int64_t>(b.totallastlen) - 2;
  if (i > static_cast<int64_t>(b.text.size()) - 1) i = static_cast<int64_t>(b.text.size()) - 1;
  while (i >= 0 && (b.text[i] == ';' || b.text[i] == '\n' || b.text[i] == ' ')) --i;
  b.text.resize(static_cast<size_t>(i + 1));
}

void execute_buffer(ConsoleState& st) {
  if (!st.conn) {
    // Disconnected since a reconnection failed: connect first, then run what was typed.
    st.reexecute = false;
    reconnection_path(st);
    if (!st.conn) return;
  }
  finish_statement_text(st.sbuf);
  // Statement suffixes ("<%", ">#", ...) are looked for here once they are supported.
  st.sbuf.text.push_back(';');
  send_statement_text(st, st.sbuf.text);
}

namespace {

// execute_tracked with the AUTO_COMMIT setting, between the two clock readings that the
// "Use time" line reports.
result::ResultSet* execute_timed(ConsoleState& st, const std::string& text) {
  st.clock_before = platform::clock_ms();
  result::ResultSet* r = execute_tracked(st, text, st.settings.auto_commit);
  st.clock_after = platform::clock_ms();
  return r;
}

// Result handling from its step 2: display, timing line, message line, release.
void present_result(ConsoleState& st, result::ResultSet* r) {
  if (r->ok || r->message_level == result::MSG_WARNING) {
    present::DisplayContext ctx;
    ctx.settings = &st.settings;
    ctx.desc_layout = st.desc_layout;
    ctx.desc_pos = st.desc_pos;
    if (!present::display_result(r, st.entry.keyword.c_str(), ctx)) return;
    if (st.settings.show_use_time)
      out_printf("Use time:%d ms.     \r\n", static_cast<int>(st.clock_after - st.clock_before));
  }
  const char* msg = r->message ? r->message : "";
  switch (r->message_level) {
    case result::MSG_WARNING: out_printf("Warnning: %s\r\n\r\n", msg); break;
    case result::MSG_ERROR: out_printf("Error: %s\r\n\r\n", msg); break;
    case result::MSG_FATAL: out_printf("Fatal: %s\r\n\r\n", msg); break;
    default: break;
  }
  result::result_free(r);
}

}  // namespace

void send_statement_text(ConsoleState& st, const std::string& text) {
  handle_result(st, execute_timed(st, text));
}

void handle_result(ConsoleState& st, result::ResultSet* r) {
  if (!r) {
    out_puts("Net disconnect,reconnect.\r\n\r\n");
    st.reexecute = true;
    reconnection_path(st);
    return;
  }
  present_result(st, r);
}

void reconnection_path(ConsoleState& st) {
  if (!reconnect(st)) {
    st.replay.clear();
    // The statement is not retried later either: the next one typed starts afresh.
    st.reexecute = false;
    out_puts("Reconnect failed\r\n");
    return;
  }
  replay_transaction(st);
  if (!st.reexecute) {
    out_puts("reconnected...\r\n");
    return;
  }
  st.reexecute = false;
  result::ResultSet* r = execute_timed(st, st.current_statement);
  if (!r) {
    out_puts("Reconnect failed\r\n");
    st.replay.clear();
    return;
  }
  present_result(st, r);
}

// --- the loop -------------------------------------------------------------------------------

namespace {

// The idle limit in the answer to "show max_idle_time": the first row's first value as a 32-bit
// number. None for an error, no row, a NULL, or a type that holds no integer.
std::optional<int32_t> idle_limit_of(result::ResultSet* r) {
  if (!r->ok || r->column_count < 1) return std::nullopt;
  result::ResultRow* row = result::result_next(r);
  if (!row || result::value_length(row, 0) <= 0) return std::nullopt;
  switch (result::column_type(r, 0)) {
    case result::TYPE_INTEGER: return result::value_int32(row, 0);
    case result::TYPE_SMALLINT: return result::value_int16(row, 0);
    case result::TYPE_BIGINT:
      return static_cast<int32_t>(
          std::clamp<int64_t>(result::value_int64(row, 0), INT32_MIN, INT32_MAX));
    default: return std::nullopt;
  }
}

}  // namespace

void read_idle_limit(ConsoleState& st) {
  st.max_idle_time.reset();
  result::ResultSet* r =
      st.conn ? client::execute_sql(st.conn.get(), "show max_idle_time") : nullptr;
  if (r) {
    st.max_idle_time = idle_limit_of(r);
    result::result_free(r);
  }
  st.last_activity = static_cast<double>(platform::wall_seconds());
}

void advance_entry(ConsoleState& st, Verdict v) {
  if (v == Verdict::CONTINUE)
    ++st.entry.continuation;
  else
    reset_entry(st);
}

void run_loop(ConsoleState& st) {
  read_idle_limit(st);
  reset_entry(st);
  std::string line;
  while (!st.exit_requested && !st.login_requested) {
    if (st.entry.continuation == 0)
      print_fresh_prompt(st);
    else
      print_continuation_prompt(st);
    ReadStatus rs = read_line(line);
    if (rs == ReadStatus::END) {
      st.exit_requested = true;  // as EXIT: the statement being typed is dropped
      break;
    }
    Verdict v = Verdict::DROPPED;
    if (rs == ReadStatus::TOO_LONG)
      out_puts("over max linesize");
    else
      v = handle_line(st, line);
    advance_entry(st, v);
  }
}

}  // namespace vorn::console
