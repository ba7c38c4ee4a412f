// SPOOL, USE, the session user, IMP and the loader's connection check (see aux_cmd.h).
#include "console/aux_cmd.h"

#include <cstdio>
#include <cstring>

#include "console/execute.h"
#include "console/login.h"
#include "console/messages.h"
#include "debugmon/monitor.h"
#include "loader/tabldr.h"
#include "platform/files.h"
#include "platform/output.h"
#include "result/result.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

namespace {

// The session user statement and IMP's queries are built in texts of these sizes.
constexpr size_t SESSION_USER_STATEMENT_MAX = 199;
// Both limits count characters as typed: the name is measured with its double quotes and its
// schema still in it, so "S"."T" counts as 7.
constexpr size_t IMP_NAME_MAX = 50;
constexpr size_t IMP_PATH_MAX = 50;

// A newline separates words here as well, because imp_command scans to the end of the raw line and
// not to line.end.
bool is_imp_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The word at `p` up to a blank, a tab, a ";" or the end of the line.
std::string_view next_word(const LineView& line, size_t p) {
  // The result is a view into line.raw, so it must be copied to outlive the line. It is empty when
  // a ";" or the end of the line comes before a word.
  p = line.skip_blanks(p);
  size_t b = p;
  while (p < line.end && !is_blank(line.raw[p]) && line.raw[p] != ';') ++p;
  return line.raw.substr(b, p - b);
}

// The line SPOOL writes when the spool starts or ends: the command word and its word, as typed.
std::string spool_header(std::string_view keyword, std::string_view word) {
  return printf_text(msg::SPOOL_HEADER, std::string(keyword).c_str(), std::string(word).c_str());
}

// The first value of the first row as a whole number, for the integer types.
std::optional<int64_t> first_count(ConsoleState& st, result::ResultSet* r) {
  // An empty optional stands for no column, no row, a value of length zero or less, or a type that
  // is not an integer. That keeps "no answer" apart from a real count of 0, which imp_command
  // reports differently.
  if (result::result_column_count(r) < 1) return std::nullopt;
  result::ResultRow* row = next_row(st, r);
  if (!row || result::value_length(row, 0) <= 0) return std::nullopt;
  switch (result::column_type(r, 0)) {
    case result::TYPE_SMALLINT: return result::value_int16(row, 0);
    case result::TYPE_INTEGER: return result::value_int32(row, 0);
    case result::TYPE_BIGINT: return result::value_int64(row, 0);
    default: return std::nullopt;
  }
}

// TABLDR's load: the current Connection and `command` (the line from its first non-blank
// character, a tab appended) go to the loader, which prints its own results.
void hand_to_loader(ConsoleState& st, std::string command) {
  if (!loader::run_tabldr(st.conn.get(), command)) note_failure(st);
}

}  // namespace

// Doubles each single quote, so O'Neil becomes O''Neil. The enclosing quotes are not added: the
// caller's statement text must supply them.
std::string quote_literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// --- SPOOL -----------------------------------------------------------------------------------

void spool_command(ConsoleState& st, const LineView& line) {
  present::ConsoleSettings& s = st.settings;
  const std::string& keyword = st.entry.keyword;
  const std::string_view word = next_word(line, line.start + keyword.size());
  if (word.empty()) return;
  if (iequals(word, "OFF")) {
    s.spool_on = false;
    // An empty path means that no spool was started, so there is no file to end. A failed write is
    // reported, but the spool is over all the same.
    if (!s.spool_path.empty()) {
      const std::string header = spool_header(keyword, word);
      if (const int error = platform::append_file(s.spool_path.c_str(), header.data(), header.size())) {
        out_printf(msg::WRITE_FAILED, s.spool_path.c_str(), std::strerror(error));
        note_failure(st);
      }
    }
    s.spool_path.clear();
    return;
  }
  // The running spool ends before the new path is tried, so a path that fails leaves no spool on
  // at all.
  s.spool_on = false;
  s.spool_path.clear();
  // Mode "wb" creates the file or empties an existing one. A path over the limit takes the same
  // way out as one that cannot be opened.
  std::FILE* f =
      word.size() <= present::SPOOL_PATH_MAX ? std::fopen(std::string(word).c_str(), "wb") : nullptr;
  if (!f) {
    out_puts(msg::SPOOL_PATH_WRONG);
    note_failure(st);
    return;
  }
  // The open only proved the path writable and emptied the file; from here on the spool is known
  // by its path, not by an open handle.
  std::fclose(f);
  s.spool_path.assign(word);
  s.spool_on = true;
  spool_append(st, spool_header(keyword, word));  // a header that cannot be written stops it again
}

// --- USE and the session user -------------------------------------------------------------

void use_command(ConsoleState& st, const LineView& line) {
  // Trailing blanks and semicolons go in any mix, so "USE shop ; " is sent as "USE shop" and the
  // name cut from the same text below is clean.
  std::string_view text = line.raw.substr(line.start, line.end - line.start);
  while (!text.empty() && (text.back() == ';' || is_blank(text.back()))) text.remove_suffix(1);
  result::ResultSet* r = execute_timed(st, std::string(text));
  st.desc_layout = true;  // a row set answering USE is shown as a table description
  // A warning still counts as a successful switch; a null result or any other failure leaves the
  // stored database as it was.
  if (r && (result::result_ok(r) || result::result_message_level(r) == result::MSG_WARNING)) {
    std::string_view name = text.substr(std::min(text.size(), st.entry.keyword.size()));
    while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
    out_printf(msg::USE_DB_NAME, std::string(name).c_str());
    // Later logins built from st.params, such as the debug monitor's, then name this database.
    st.params.database = std::string(name);
  }
  handle_result(st, r);
}

void session_user_command(ConsoleState& st, const LineView& line) {
  const size_t p = line.skip_blanks(line.start + 1);
  // The name is the rest of the line, inner blanks included. The comparison keeps the unsigned
  // subtraction from wrapping when p is not before line.end.
  const std::string user(line.raw.substr(p, line.end > p ? line.end - p : 0));
  const std::string sql = "Set session authorization '" + quote_literal_text(user) + "';";
  // The limit applies to the finished statement. Its fixed text takes 29 characters, which leaves
  // 170 for the name, and a single quote in the name uses two of them.
  if (sql.size() > SESSION_USER_STATEMENT_MAX) {
    out_puts(msg::SESSION_USER_TOO_LONG);
    return;
  }
  result::ResultSet* r = execute_session(st, sql);
  if (!r) {
    reconnect_after_interruption(st, sql);
    return;
  }
  const bool ok = result::result_ok(r) != 0;
  if (ok)
    out_printf(msg::SESSION_USER_OK, user.c_str());
  else
    out_printf(msg::SESSION_USER_ERROR, result::result_error_code(r),
               platform::server_text(result::result_message(r)).c_str());
  release_result(st, r);
  if (!ok) note_failure(st);
}

// --- IMP -----------------------------------------------------------------------------------

std::string imp_count_query(const std::string& table, const std::optional<std::string>& schema) {
  // upper() on both sides makes the match ignore case. Without a schema the table is looked for in
  // the session's current schema only.
  const std::string t = quote_literal_text(table);
  if (!schema)
    return "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('" + t +
           "') and schema_id=current_schemaid";
  return "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('" + t +
         "') and schema_id=(select schema_id from sys_schemas where db_id=current_db_id and "
         "upper(schema_name)=upper('" +
         quote_literal_text(*schema) + "'))";
}

// The checks run from cheap to costly: the length of the name, the length of the path, the file,
// then the query on the server. The first that fails ends the command.
void imp_command(ConsoleState& st, const LineView& line) {
  const std::string_view rest = line.raw.substr(line.start + st.entry.keyword.size());
  size_t p = 0;
  while (p < rest.size() && is_imp_space(rest[p])) ++p;
  size_t b = p;
  while (p < rest.size() && !is_imp_space(rest[p])) ++p;
  if (p - b > IMP_NAME_MAX) {
    out_puts(msg::IMP_NAME_TOO_LONG);
    return;
  }
  std::string name;
  for (char c : rest.substr(b, p - b))
    if (c != '"') name.push_back(c);

  std::string table = name;
  std::optional<std::string> schema;
  // S.T gives schema S and table T, and S.T.X gives the same two. A leading dot gives an empty
  // schema name, which is not the same as none: the query then looks that name up.
  if (size_t dot = name.find('.'); dot != std::string::npos) {
    schema = name.substr(0, dot);
    const size_t end = name.find('.', dot + 1);
    table = name.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    out_printf(msg::IMP_TABLE_SCHEMA, table.c_str(), schema->c_str());
  }

  while (p < rest.size() && is_imp_space(rest[p])) ++p;
  b = p;
  while (p < rest.size() && !is_imp_space(rest[p]) && rest[p] != ';') ++p;
  if (p - b > IMP_PATH_MAX) {
    out_puts(msg::IMP_PATH_TOO_LONG);
    return;
  }
  const std::string path(rest.substr(b, p - b));
  // The kind is checked first because on some platforms fopen opens a folder for reading without
  // an error.
  std::FILE* f =
      platform::path_kind(path) == platform::PathKind::FILE ? std::fopen(path.c_str(), "rb") : nullptr;
  if (!f) {
    out_printf(msg::IMP_OPEN_FAILED, path.c_str());
    return;
  }
  std::fclose(f);

  const std::string query = imp_count_query(table, schema);
  result::ResultSet* r = execute_own(st, query);
  if (!r) {
    reconnect_after_interruption(st, query);
    return;
  }
  std::optional<int64_t> count;
  const bool ok = result::result_ok(r) != 0;
  if (ok) count = first_count(st, r);
  // The text is used before release_result, after which the result must not be touched.
  const char* message = result::result_message(r);
  if (!count)
    out_printf(msg::IMP_NO_COUNT, !ok && message ? platform::server_text(message).c_str() : "no row");
  else if (*count == 0)
    out_puts(msg::IMP_NO_TABLE);
  release_result(st, r);
  if (!count) note_failure(st);  // the check's statement failed
}

// --- the loader's connection check and the debug monitor ------------------------------------

void loader_command(ConsoleState& st, const LineView& line, bool tabldr) {
  const std::string command = std::string(line.raw.substr(line.start)) + "\t";
  // Only whether a result came back matters: an error answer from the server also proves that the
  // connection is alive. Without a result the reconnection is told to rerun nothing, and the load
  // is not started.
  result::ResultSet* r = execute_own(st, "SELECT * FROM DUAL");
  if (!r) {
    reconnection_path(st, Rerun::NOTHING);
    return;
  }
  release_result(st, r);
  if (!tabldr) return;
  hand_to_loader(st, command);
  // Runs after a failed load too, since hand_to_loader only notes the failure and returns.
  note_load(st, command);
}

// The delete stands where Monitor is a complete type, which it needs to run the destructor.
void MonitorCloser::operator()(debugmon::Monitor* m) const { delete m; }  // ~Monitor stops it

// Nothing of the line reaches the server: the monitor has a connection of its own.
void debug_monitor_switch(ConsoleState& st) {
  const ConnectParams& p = st.params;
  // Created at the first switch and kept, so later switches act on the same monitor.
  if (!st.monitor) st.monitor.reset(new debugmon::Monitor());
  // Filled afresh on each switch from the current parameters; values that are not set go in as
  // empty strings.
  debugmon::MonitorLogin login{.mode = p.mode,
                               .secure = logs_in_securely(st),
                               .host = p.host.value_or(""),
                               .port = static_cast<uint16_t>(p.port),
                               .database = p.database.value_or(""),
                               .user = p.user.value_or(""),
                               .password = p.password.value_or(""),
                               .encryptor = p.encryptor,
                               .on_message = print_client_message};
  debugmon::monitor_switch(*st.monitor, login);
}

void stop_debug_monitor(ConsoleState& st) {
  // The stopped monitor stays allocated, and a console that never switched it on has none to stop.
  if (st.monitor) debugmon::monitor_stop(*st.monitor);
}

}  // namespace vorn::console
