// Statement suffixes (see suffix.h).
//
// Sections: finding the markers | the parameter list | parameter execution | the dumps | the
// dispatch | the statement buffer's execution.
#include "console/suffix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "client/connection.h"
#include "client/execute.h"
#include "client/params.h"
#include "console/execute.h"
#include "console/messages.h"
#include "console/text.h"
#include "platform/clock.h"
#include "platform/output.h"
#include "present/export.h"
#include "result/result.h"

namespace vorn::console {

using platform::out_printf;
using platform::out_puts;

namespace {

// --- finding the markers -------------------------------------------------------------------

constexpr size_t NONE = std::string_view::npos;

bool is_marker_char(char c) { return c == '%' || c == '#' || c == '$'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The statement before its markers: the separator before a parameter list ("stmt; <% f") and any
// blanks are not part of it.
std::string_view trim_statement(std::string_view s) {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n' || s.back() == '\r' || s.back() == ';'))
    s.remove_suffix(1);
  return s;
}

// Where each marker first occurs outside single quotes ('' inside a literal toggles twice).
struct MarkerPositions {
  size_t list = NONE, binary = NONE, text = NONE, exp = NONE;
};

MarkerPositions find_markers(std::string_view t) {
  MarkerPositions m;
  bool quoted = false;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const char c = t[i];
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted || !is_marker_char(t[i + 1])) continue;
    if (c == '<' && m.list == NONE) m.list = i;
    if (c != '>') continue;
    size_t& slot = t[i + 1] == '#' ? m.binary : t[i + 1] == '%' ? m.text : m.exp;
    if (slot == NONE) slot = i;
  }
  return m;
}

}  // namespace

Suffixes parse_suffixes(std::string_view text) {
  const MarkerPositions m = find_markers(text);
  const size_t outputs[] = {m.binary, m.text, m.exp};
  // A part runs from after its marker to the next output marker (the list's own "<" markers stay
  // inside it) or the end.
  auto end_after = [&](size_t from) {
    size_t end = text.size();
    for (size_t p : outputs)
      if (p != NONE && p > from) end = std::min(end, p);
    return end;
  };
  auto file_name = [&](size_t at) -> std::optional<std::string_view> {
    if (at == NONE) return std::nullopt;
    return trim_blanks(text.substr(at + 2, end_after(at) - at - 2));
  };
  Suffixes s;
  s.binary_dump = file_name(m.binary);
  s.text_dump = file_name(m.text);
  s.export_file = file_name(m.exp);
  if (m.list != NONE) s.param_list = text.substr(m.list, end_after(m.list) - m.list);
  const size_t first = std::min({m.list, m.binary, m.text, m.exp});
  s.statement = trim_statement(text.substr(0, first == NONE ? text.size() : first));
  return s;
}

// --- the parameter list --------------------------------------------------------------------

namespace {

bool is_separator(char c) { return is_space(static_cast<unsigned char>(c)); }

size_t skip_separators(std::string_view s, size_t p) {
  while (p < s.size() && is_separator(s[p])) ++p;
  return p;
}

bool known_marker(std::string_view m) { return m == "<%" || m == "<#" || m == "<$"; }

}  // namespace

std::optional<std::vector<ParamFile>> split_param_list(std::string_view list) {
  std::vector<ParamFile> files;
  for (size_t p = skip_separators(list, 0); p < list.size(); p = skip_separators(list, p)) {
    std::string_view marker = list.substr(p, 2);
    if (!known_marker(marker)) {
      out_printf(msg::PARAM_MARKER_UNKNOWN, static_cast<int>(marker.size()), marker.data());
      return std::nullopt;
    }
    p = skip_separators(list, p + 2);
    size_t end = p;
    while (end < list.size() && !is_separator(list[end])) ++end;
    if (end == p) {
      out_printf(msg::PARAM_FILE_MISSING_NAME, 2, marker.data());
      return std::nullopt;
    }
    if (end - p > PARAM_FILE_NAME_MAX) {
      out_printf(msg::PARAM_FILE_NAME_TOO_LONG, static_cast<int>(PARAM_FILE_NAME_MAX));
      return std::nullopt;
    }
    if (files.size() == static_cast<size_t>(client::MAX_PARAMS)) {
      out_printf(msg::TOO_MANY_PARAM_FILES, client::MAX_PARAMS);
      return std::nullopt;
    }
    files.push_back({marker, list.substr(p, end - p)});
    p = end;
  }
  return files;
}

namespace {

// --- parameter execution -------------------------------------------------------------------

struct ParamListFree {
  void operator()(const client::ParamList* l) const {
    client::param_list_free(const_cast<client::ParamList*>(l));
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class Read { OK, CANNOT_OPEN, TOO_LARGE };

// Reads the whole file `name` into `bytes`.
Read read_whole_file(const std::string& name, std::string& bytes) {
  FilePtr f(std::fopen(name.c_str(), "rb"));
  if (!f) return Read::CANNOT_OPEN;
  bytes.clear();
  char buf[65536];
  try {
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      if (bytes.size() + n > static_cast<size_t>(INT32_MAX - 1)) return Read::TOO_LARGE;
      bytes.append(buf, n);
    }
  } catch (const std::bad_alloc&) { return Read::TOO_LARGE; }
  // A folder opens but cannot be read: that is a file that cannot be opened as well.
  return std::ferror(f.get()) ? Read::CANNOT_OPEN : Read::OK;
}

// Builds the ParamList of `statement` from the files; null when nothing may be sent. A file that
// cannot be opened stops the list there: the statement goes with the parameters gathered so far
// and the server reports any that is missing, unless ON_ERROR_STOP is ON (nothing is sent then).
// Every file problem is noted as a failure.
std::shared_ptr<const client::ParamList> gather_params(ConsoleState& st, std::string_view statement,
                                                       const std::vector<ParamFile>& files) {
  std::shared_ptr<client::ParamList> list(client::param_list_new(std::string(statement).c_str()),
                                          ParamListFree{});
  if (!list) return nullptr;
  std::string bytes;
  for (size_t n = 0; n < files.size(); ++n) {
    const std::string name(files[n].name);
    Read r = read_whole_file(name, bytes);
    if (r == Read::CANNOT_OPEN) {
      out_printf(msg::OPEN_FILE_FAILED, name.c_str());
      note_failure(st);
      // Under ON_ERROR_STOP the statement is not sent without its parameter.
      if (stop_at_failure(st)) return nullptr;
      break;
    }
    const int32_t kind = files[n].marker == "<%" ? client::PARAM_TEXT : client::PARAM_BINARY;
    if (r == Read::TOO_LARGE || !client::param_list_set(list.get(), static_cast<int32_t>(n), bytes.data(),
                                                        static_cast<int64_t>(bytes.size()), kind)) {
      out_printf(msg::PARAM_FILE_TOO_LARGE, name.c_str());
      note_failure(st);
      return nullptr;
    }
  }
  return list;
}

// The statement with its parameters: timed when SHOW_USE_TIME is on, not displayed; only an error
// is shown.
void execute_with_params(ConsoleState& st, const std::string& text, std::string_view statement,
                         std::string_view list_text) {
  std::optional<std::vector<ParamFile>> files = split_param_list(list_text);
  if (!files) return note_failure(st);
  std::shared_ptr<const client::ParamList> list = gather_params(st, statement, *files);
  if (!list) return;
  int64_t before = platform::clock_ms();
  result::ResultSet* r = execute_tracked_params(st, list, st.settings.auto_commit);
  if (!r) {
    // Sent again with the same bytes where the rules allow it (in the open transaction).
    r = rerun_after_loss(st, std::string(text));
    before = st.clock_before;
  }
  const int64_t after = platform::clock_ms();
  if (!r) return;
  if (st.settings.show_use_time) out_printf(msg::USE_TIME, static_cast<int>(after - before));
  const bool failed = !result::result_ok(r);
  if (failed) out_printf(msg::SUFFIX_ERROR, platform::server_text(result::result_message(r)).c_str());
  release_result(st, r);
  if (failed) note_failure(st);
  if (!client::connection_open(st.conn.get())) reconnect_after_interruption(st, std::string(text));
}

// --- the dumps -----------------------------------------------------------------------------

enum class DumpMode { BINARY, TEXT };

// The dump file: created or truncated, so that no tail of an older, longer file stays behind.
struct DumpFile {
  int fd = -1;
  int error = 0;
  std::string buf;
  ~DumpFile() {
    if (fd >= 0) ::close(fd);
  }
  void flush() {
    if (error == 0) error = platform::fd_write_all(fd, buf.data(), buf.size());
    buf.clear();
  }
  bool close_file() {
    flush();
    if (::close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error == 0;
  }
};

// Appends the value as the text mode of the file writes it: every line feed as CR LF.
void append_text_mode(std::string& out, const char* data, size_t n) {
  for (const char* end = data + n; data < end;) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    if (!lf) {
      out.append(data, static_cast<size_t>(end - data));
      return;
    }
    out.append(data, static_cast<size_t>(lf - data)).append("\r\n");
    data = lf + 1;
  }
}

// Writes the first column of every row to `name`. False (with the message printed) on failure: a
// write that fails is said at once, and the rows after it are not written.
bool write_dump(ConsoleState& st, result::ResultSet* r, const std::string& name, DumpMode mode) {
  DumpFile f;
  f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) {
    out_printf(msg::OPEN_FILE_FAILED, name.c_str());
    return false;
  }
  result::result_rewind(r);
  if (result::result_column_count(r) > 0) {
    while (const result::ResultRow* row = next_row(st, r)) {
      const int32_t n = result::value_length(row, 0);
      if (n <= 0) continue;
      if (mode == DumpMode::TEXT)
        append_text_mode(f.buf, result::value_data(row, 0), static_cast<size_t>(n));
      else
        f.buf.append(result::value_data(row, 0), static_cast<size_t>(n));
      if (f.buf.size() >= (1u << 18)) f.flush();
      if (f.error != 0) break;  // the rest of the rows is left to the release
    }
  }
  if (!f.close_file()) {
    out_printf(msg::WRITE_FAILED, name.c_str(), std::strerror(f.error));
    return false;
  }
  return true;
}

void dump(ConsoleState& st, const std::string& text, std::string_view statement, std::string_view file,
          DumpMode mode) {
  const int64_t before = platform::clock_ms();
  result::ResultSet* r = execute_tracked(st, std::string(statement), st.settings.auto_commit);
  const int64_t after = platform::clock_ms();
  if (!r) return reconnect_after_interruption(st, std::string(text));
  out_printf(mode == DumpMode::BINARY ? msg::DUMP_USE_TIME : msg::TEXT_DUMP_USE_TIME,
             static_cast<int>(after - before));
  bool failed = true;
  if (!result::result_ok(r)) {
    out_printf(msg::SUFFIX_ERROR, platform::server_text(result::result_message(r)).c_str());
  } else if (write_dump(st, r, std::string(file), mode)) {
    out_printf(msg::DUMP_TOTAL, result::result_row_count(r));
    failed = false;
  }
  release_result(st, r);
  if (failed) note_failure(st);
  // The rows were cut off by a lost connection: the dump is incomplete and is not run again.
  if (!client::connection_open(st.conn.get())) reconnect_after_interruption(st, std::string(text));
}

// --- the export ----------------------------------------------------------------------------

void export_rows(ConsoleState& st, const std::string& text, std::string_view statement,
                 std::string_view file) {
  // The cursor runs the user's query: what the query does, its statements do.
  const StatementKind kind = kind_of_text(statement);
  auto execute = [&st, kind](const std::string& sql) {
    present::Executed e;
    e.result = execute_own(st, sql, kind);
    e.rows = rows_of(st, e.result);  // the export reads each batch whole through it
    e.connection_lost = e.result == nullptr || !client::connection_open(st.conn.get());
    return e;
  };
  present::ExportOutcome o =
      present::export_through_cursor(std::string(statement), std::string(file), st.settings, execute);
  if (o.connection_lost)
    reconnect_after_interruption(st, std::string(text));
  else if (o.failed)
    note_failure(st);
}

}  // namespace

// --- the dispatch --------------------------------------------------------------------------

bool run_suffixed(ConsoleState& st, const std::string& text) {
  const Suffixes s = parse_suffixes(text);
  if (!s.any()) return false;
  if (s.param_list)
    execute_with_params(st, text, s.statement, *s.param_list);
  else if (s.binary_dump)
    dump(st, text, s.statement, *s.binary_dump, DumpMode::BINARY);
  else if (s.text_dump)
    dump(st, text, s.statement, *s.text_dump, DumpMode::TEXT);
  else
    export_rows(st, text, s.statement, *s.export_file);
  return true;
}

// --- the statement buffer's execution ------------------------------------------------------

void execute_buffer(ConsoleState& st) {
  if (!st.conn) {
    // Disconnected since a reconnection failed: connect first, then run what was typed.
    reconnection_path(st, Rerun::NOTHING);
    if (!st.conn) return;
  }
  finish_statement_text(st.sbuf);
  if (run_suffixed(st, st.sbuf.text)) return;
  st.sbuf.text.push_back(';');
  run_statement(st, st.sbuf.text);
}

}  // namespace vorn::console
