// The console commands of a first line, in the order the console tries them. Commands whose
// turn has not come yet in this build have no function: their lines go to the server as
// ordinary statements, and they keep their place in the order so that the dispatch does not
// change when they arrive.
#include "console/commands.h"

#include <array>

#include "client/execute.h"
#include "console/loop.h"
#include "console/settings_cmd.h"
#include "console/tracked.h"
#include "platform/clock.h"
#include "platform/output.h"
#include "platform/terminal.h"
#include "present/desc.h"

namespace vorn::console {

const char* const HELP_TEXT =
    "Type command as fallow:\r\n    login       login database server.\r\n    use     Set "
    "currrent database.\r\n    $       Change current session user.\r\n    ESC(Q)      Cancel "
    "result display.\r\n    CLBUFF      Clear sql buffer.\r\n    CLS     Clear screen.\r\n    edit "
    "       Invokes a host operating system text editor on the\r\n            contents of the "
    "specified file or on the contents of\r\n            the SQL buffer.\r\n    desc        Lists "
    "the column definitions for a table, view    reconn[ect] reset connection.\r\n    parameter   "
    "Set follows:pagesize,heading,show_type,str_size,                                "
    "num_size,show_time,NULL\r\n";

namespace {

// A keyword of this many characters or more is refused.
constexpr size_t KEYWORD_LIMIT = 20;

using Handler = Verdict (*)(ConsoleState&, const LineView&);

enum class Match { WORD, PREFIX };  // the whole keyword, or its first six characters

struct Command {
  std::string_view name;
  Match match;
  Handler run;  // null: not built yet, the line is an ordinary statement
};

Verdict cmd_block_start(ConsoleState& st, const LineView& line) {
  return classify_block_start(st, line);
}

Verdict cmd_exit(ConsoleState& st, const LineView&) {
  st.exit_requested = true;
  return Verdict::DONE;
}

Verdict cmd_reconnect(ConsoleState& st, const LineView&) {
  st.reexecute = false;
  reconnection_path(st);
  return Verdict::DONE;
}

Verdict cmd_help(ConsoleState&, const LineView&) {
  platform::out_puts(HELP_TEXT);
  return Verdict::DONE;
}

Verdict send_outcome(ConsoleState& st, const SettingsOutcome& o) {
  if (o.send) send_statement_text(st, o.sql);
  return Verdict::DONE;
}

Verdict cmd_show_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_show(st.settings, line, st.entry.keyword));
}

Verdict cmd_set_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_set(st.settings, line, st.entry.keyword));
}

Verdict cmd_reset_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_reset(st.settings, line, st.entry.keyword));
}

Verdict cmd_cls(ConsoleState&, const LineView&) {
  platform::clear_screen();
  return Verdict::DONE;
}

Verdict cmd_clbuff(ConsoleState& st, const LineView&) {
  st.sbuf.text.clear();
  st.sbuf.totallastlen = 0;
  return Verdict::DONE;
}

Verdict cmd_login(ConsoleState& st, const LineView&) {
  st.login_requested = true;
  return Verdict::DONE;
}

Verdict cmd_desc(ConsoleState& st, const LineView& line) {
  st.desc_layout = true;
  present::DescQuery q;
  std::string_view after = line.raw.substr(line.start + st.entry.keyword.size());
  present::DescStatus status = present::desc_parse(after, q);
  st.desc_pos = q.desc_pos;
  if (status == present::DescStatus::EMPTY) return classify_ordinary_first(st, line);
  if (status == present::DescStatus::REFUSED) return Verdict::DONE;
  if (q.tracked) {
    send_statement_text(st, q.sql);
    return Verdict::DONE;
  }
  // Executed without the wrapper: the text is still the one a retry after a reconnection runs.
  st.current_statement = q.sql;
  st.clock_before = platform::clock_ms();
  result::ResultSet* r = st.conn ? client::execute_sql(st.conn.get(), q.sql.c_str()) : nullptr;
  st.clock_after = platform::clock_ms();
  handle_result(st, r);
  return Verdict::DONE;
}

Verdict cmd_create(ConsoleState& st, const LineView& line) { return classify_create_first(st, line); }

const std::array<Command, 22> COMMANDS = {{
    {"DECLARE", Match::WORD, cmd_block_start},
    {"BEGIN", Match::WORD, cmd_block_start},
    {"EXIT", Match::WORD, cmd_exit},
    {"RECONNECT", Match::WORD, cmd_reconnect},
    {"RECONN", Match::WORD, cmd_reconnect},
    {"HELP", Match::WORD, cmd_help},
    {"SHOW", Match::WORD, cmd_show_settings},
    {"SPOOL", Match::WORD, nullptr},
    {"SET", Match::WORD, cmd_set_settings},
    {"RESET", Match::WORD, cmd_reset_settings},
    {"CLS", Match::WORD, cmd_cls},
    {"CLBUFF", Match::WORD, cmd_clbuff},
    {"LOGIN", Match::WORD, cmd_login},
    {"SQLLDR", Match::PREFIX, nullptr},
    {"TABLDR", Match::PREFIX, nullptr},
    {"EXECFILE", Match::WORD, nullptr},
    {"EXECFILE2", Match::WORD, nullptr},
    {"DESC", Match::WORD, cmd_desc},
    {"USE", Match::WORD, nullptr},
    {"IMP", Match::WORD, nullptr},
    {"EDIT", Match::WORD, nullptr},
    {"CREATE", Match::WORD, cmd_create},
}};

bool matches(const Command& c, std::string_view keyword) {
  if (c.match == Match::PREFIX) return istarts_with(keyword, c.name);
  return iequals(keyword, c.name);
}

}  // namespace

Verdict dispatch_first_line(ConsoleState& st, const LineView& line) {
  // The prefix characters come before any keyword is taken.
  char first = line.raw[line.start];
  if (first == '@') return Verdict::DONE;  // the line is ignored
  // "$" (session user), "#" (debug monitor) and "c/" (change) come with their commands; until
  // then those lines are ordinary statements.

  // Keyword: up to a blank, a tab, a ";" or the end of the line.
  size_t p = line.start;
  while (p < line.end && !is_blank(line.raw[p]) && line.raw[p] != ';') ++p;
  std::string_view word = line.raw.substr(line.start, p - line.start);
  if (word.size() >= KEYWORD_LIMIT) {
    platform::out_puts("ERROR：不支持的功能\r\n");
    return Verdict::DROPPED;
  }
  st.entry.keyword.assign(word);
  const std::string& keyword = st.entry.keyword;
  for (const Command& c : COMMANDS) {
    if (!matches(c, keyword)) continue;
    if (!c.run) break;
    return c.run(st, line);
  }
  // The unsupported keywords are refused there, first thing.
  return classify_ordinary_first(st, line);
}

}  // namespace vorn::console
