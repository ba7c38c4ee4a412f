// The console commands of a first line, in the order the console tries them. Adding a command
// is one row in PREFIX_COMMANDS or COMMANDS plus its function. Commands whose turn has not come
// yet in this build have no function: their lines go to the server as ordinary statements, and
// they keep their place in the order so that the dispatch does not change when they arrive.
#include "console/commands.h"

#include <string_view>

#include "console/aux_cmd.h"
#include "console/buffer_cmd.h"
#include "console/execute.h"
#include "console/messages.h"
#include "console/script.h"
#include "console/settings_cmd.h"
#include "platform/output.h"
#include "platform/terminal.h"
#include "present/desc.h"

namespace vorn::console {

namespace {

// A keyword of this many characters or more is refused.
constexpr size_t KEYWORD_LIMIT = 20;

// A command's function: runs the command for its first line and says what the loop does next.
using Handler = Verdict (*)(ConsoleState&, const LineView&);

enum class Match { WORD, PREFIX };  // the whole keyword, or the name's length of its start

struct Command {
  std::string_view name;
  Match match;
  Handler run;  // null: not built yet, the line is an ordinary statement
};

// A command chosen by the first characters of the line, before any keyword is taken.
struct PrefixCommand {
  std::string_view prefix;
  Handler run;  // null: not built yet, the keyword dispatch goes on
};

Verdict cmd_block_start(ConsoleState& st, const LineView& line) { return classify_block_start(st, line); }

Verdict cmd_exit(ConsoleState& st, const LineView&) {
  st.exit_requested = true;
  return Verdict::DONE;
}

Verdict cmd_reconnect(ConsoleState& st, const LineView&) {
  reconnection_path(st, Rerun::NOTHING);
  return Verdict::DONE;
}

Verdict cmd_help(ConsoleState&, const LineView&) {
  platform::out_puts(msg::HELP);
  return Verdict::DONE;
}

// A SET or RESET line for the server sets its session: kept to be set again after a login.
Verdict send_outcome(ConsoleState& st, const SettingsOutcome& o, Tracking how) {
  if (o.send) run_statement(st, o.sql, how);
  return Verdict::DONE;
}

Verdict cmd_show_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_show(st.settings, line, st.entry.keyword), Tracking::TRACKED);
}

Verdict cmd_set_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_set(st.settings, line, st.entry.keyword), Tracking::SESSION);
}

Verdict cmd_reset_settings(ConsoleState& st, const LineView& line) {
  return send_outcome(st, cmd_reset(st.settings, line, st.entry.keyword), Tracking::SESSION);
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
  // Without the idle check and the ReplayList for a plain table name; the text is still the one
  // a retry after a reconnection runs.
  run_statement(st, q.sql, q.tracked ? Tracking::TRACKED : Tracking::DIRECT);
  return Verdict::DONE;
}

Verdict cmd_create(ConsoleState& st, const LineView& line) { return classify_create_first(st, line); }

Verdict cmd_ignore_line(ConsoleState&, const LineView&) { return Verdict::DONE; }

// The text after the command word, for the commands that take the rest of the line.
std::string_view after_keyword(const ConsoleState& st, const LineView& line) {
  return line.raw.substr(line.start + st.entry.keyword.size());
}

Verdict cmd_execfile(ConsoleState& st, const LineView& line) {
  run_script_command(st, ScriptKind::SECTIONS, after_keyword(st, line));
  return Verdict::DONE;
}

Verdict cmd_execfile2(ConsoleState& st, const LineView& line) {
  run_script_command(st, ScriptKind::BATCH, after_keyword(st, line));
  return Verdict::DONE;
}

Verdict cmd_session_user(ConsoleState& st, const LineView& line) {
  session_user_command(st, line);
  return Verdict::DONE;
}

Verdict cmd_debug_monitor(ConsoleState& st, const LineView&) {
  debug_monitor_switch(st);
  return Verdict::DONE;
}

Verdict cmd_change(ConsoleState& st, const LineView& line) {
  // The rest of the line after "c/", its trailing blanks left out.
  const size_t from = line.start + 2;
  change_text(st, line.raw.substr(from, line.end > from ? line.end - from : 0));
  return Verdict::DONE;
}

Verdict cmd_spool(ConsoleState& st, const LineView& line) {
  spool_command(st, line);
  return Verdict::DONE;
}

Verdict cmd_sqlldr(ConsoleState& st, const LineView& line) {
  loader_command(st, line, false);
  return Verdict::DONE;
}

Verdict cmd_tabldr(ConsoleState& st, const LineView& line) {
  loader_command(st, line, true);
  return Verdict::DONE;
}

Verdict cmd_use(ConsoleState& st, const LineView& line) {
  use_command(st, line);
  return Verdict::DONE;
}

Verdict cmd_imp(ConsoleState& st, const LineView& line) {
  imp_command(st, line);
  return Verdict::DONE;
}

Verdict cmd_edit(ConsoleState& st, const LineView&) {
  edit_buffer(st);
  return Verdict::DONE;
}

constexpr PrefixCommand PREFIX_COMMANDS[] = {
    {"@", cmd_ignore_line}, {"$", cmd_session_user}, {"#", cmd_debug_monitor},
    {"c/", cmd_change},     {"C/", cmd_change},
};

// Ctrl+C: the loop catches it for every command (platform/terminal.h). A command that runs long
// polls platform::interrupt_pending() at its safe points and ends there (EXECFILE after each
// statement text, the export after each batch); TABLDR's load stops after its batch in hand,
// sends its end marker and reports failure, and the debug monitor's "#" leaves its thread to the
// same flag. EDIT's editor has the terminal: the console ignores Ctrl+C while it runs.
constexpr Command COMMANDS[] = {
    {"DECLARE", Match::WORD, cmd_block_start},
    {"BEGIN", Match::WORD, cmd_block_start},
    {"EXIT", Match::WORD, cmd_exit},
    {"RECONNECT", Match::WORD, cmd_reconnect},
    {"RECONN", Match::WORD, cmd_reconnect},
    {"HELP", Match::WORD, cmd_help},
    {"SHOW", Match::WORD, cmd_show_settings},
    {"SPOOL", Match::WORD, cmd_spool},
    {"SET", Match::WORD, cmd_set_settings},
    {"RESET", Match::WORD, cmd_reset_settings},
    {"CLS", Match::WORD, cmd_cls},
    {"CLBUFF", Match::WORD, cmd_clbuff},
    {"LOGIN", Match::WORD, cmd_login},
    {"SQLLDR", Match::PREFIX, cmd_sqlldr},
    {"TABLDR", Match::PREFIX, cmd_tabldr},
    {"EXECFILE", Match::WORD, cmd_execfile},
    {"EXECFILE2", Match::WORD, cmd_execfile2},
    {"DESC", Match::WORD, cmd_desc},
    {"USE", Match::WORD, cmd_use},
    {"IMP", Match::WORD, cmd_imp},
    {"EDIT", Match::WORD, cmd_edit},
    {"CREATE", Match::WORD, cmd_create},
};

bool matches(const Command& c, std::string_view keyword) {
  if (c.match == Match::PREFIX) return istarts_with(keyword, c.name);
  return iequals(keyword, c.name);
}

}  // namespace

Verdict dispatch_first_line(ConsoleState& st, const LineView& line) {
  // The prefix characters come before any keyword is taken.
  const std::string_view rest = line.raw.substr(line.start);
  for (const PrefixCommand& c : PREFIX_COMMANDS) {
    if (c.run && rest.substr(0, c.prefix.size()) == c.prefix) return c.run(st, line);
  }

  // Keyword: up to a blank, a tab, a ";" or the end of the line.
  size_t p = line.start;
  while (p < line.end && !is_blank(line.raw[p]) && line.raw[p] != ';') ++p;
  std::string_view word = line.raw.substr(line.start, p - line.start);
  if (word.size() >= KEYWORD_LIMIT) {
    platform::out_puts(msg::KEYWORD_TOO_LONG);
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
