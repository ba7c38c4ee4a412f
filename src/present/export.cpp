// The export through a server cursor (see export.h).
//
// Sections: the export file (a buffered writer that remembers its first failure) | the cursor
// statements | the fetch loop.
#include "present/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <future>
#include <new>

#include "platform/output.h"
#include "platform/terminal.h"
#include "present/render.h"
#include "result/result.h"
#include "result/row_source.h"

namespace vorn::present {

using platform::out_printf;
using platform::out_puts;

namespace {

constexpr const char* NO_MEMORY = "ERROR:分配内存失败！\r\n";
constexpr const char* FILE_FAILED = "ERROR:文件操作异常或指定盘符无操作权限！\r\n";
constexpr const char* WRITE_FAILED = "Write to %s failed: %s\r\n";  // the file, the system's reason
constexpr const char* PROGRESS = "\r\nHave export %" PRId64 " redords";
constexpr const char* TOTAL = "\r\nTotal:%" PRId64 " record";

// Bytes gathered before one write(2): a few hundred rows of a typical table.
constexpr size_t FLUSH_AT = 1 << 18;

// --- the export file -------------------------------------------------------------------------

// The export file: rows are gathered in `buf` and written in large pieces. The first failure is
// kept (errno) and later writes are skipped, so that the export can end cleanly and say why.
struct ExportFile {
  int fd = -1;
  int error = 0;
  std::string buf;

  ~ExportFile() { close_file(); }

  void flush() {
    if (error == 0) error = platform::fd_write_all(fd, buf.data(), buf.size());
    buf.clear();
  }
  void maybe_flush() {
    if (buf.size() >= FLUSH_AT) flush();
  }
  // Flushes and closes; false when anything failed since the file was opened.
  bool close_file() {
    if (fd < 0) return error == 0;
    flush();
    if (::close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error == 0;
  }
};

// The header line of SPUT_HEAD: each column's label and "|", then the line end.
void append_header(std::string& out, const result::ResultSet* r) {
  for (int32_t i = 0; i < result::result_column_count(r); ++i) {
    out.append(column_label(result::column_name(r, i)));
    out.push_back('|');
  }
  out.append("\r\n");
}

// The columns of a batch, looked up once for all its rows.
struct Columns {
  int32_t count;
  const result::ColumnInfo* info;
};

// One row: the export field of every column (each carries its "|"), then the line end.
void append_row(std::string& out, const Columns& cols, const result::ResultRow* row,
                const ConsoleSettings& settings) {
  for (int32_t i = 0; i < cols.count; ++i) {
    render_value(out, cols.info[i].type, result::value_data(row, i), result::value_length(row, i), settings,
                 Place::EXPORT);
  }
  out.append("\r\n");
}

// --- the cursor statements ---------------------------------------------------------------------

bool carries_message(const result::ResultSet* r) {
  return result::result_message(r) != nullptr || result::result_message_level(r) != result::MSG_NONE;
}

// Runs one statement and reads its rows whole: a batch's rows must all be here before the
// statement after it goes out (the batch is written while the next one is fetched, on a thread
// that must not read the connection).
Executed run_whole(const ExecuteFn& execute, const std::string& text) {
  Executed e = execute(text);
  if (e.result != nullptr && result::source_finish(e.rows, e.result).lost) e.connection_lost = true;
  return e;
}

// The server's message of a result, as it sent it (no line end). A warning is not: the producer
// handed it on where it arrived (row_source.h), and it still ends the export.
void print_message(const result::ResultSet* r) {
  if (result::result_message(r) && result::result_message_level(r) != result::MSG_WARNING)
    out_printf("%s", platform::server_text(result::result_message(r)).c_str());
}

// Runs one statement of the set-up (declare, open). True when it went through without a message;
// otherwise the message is printed as the server sent it (no line end) and the result released.
bool set_up_step(const ExecuteFn& execute, const std::string& text, bool& lost) {
  Executed e = run_whole(execute, text);
  lost = e.connection_lost;
  if (!e.result) return false;
  const bool clean = !carries_message(e.result) && !lost;
  if (!clean) print_message(e.result);
  result::result_free(e.result);
  return clean;
}

// --- the fetch loop ------------------------------------------------------------------------------

// Writes one batch (after the header line when `header` is set) and releases its result. Runs on
// a thread of its own while the main thread fetches the next batch, so that the server produces
// rows while the file is written; at most two batches exist at any time.
void write_batch(ExportFile& f, result::ResultSet* r, const ConsoleSettings& settings, bool header) {
  if (header) append_header(f.buf, r);
  const Columns cols{result::result_column_count(r), result::result_columns(r)};
  result::result_rewind(r);
  while (const result::ResultRow* row = result::result_next(r)) {
    append_row(f.buf, cols, row, settings);
    f.maybe_flush();
  }
  f.maybe_flush();
  result::result_free(r);
}

// The batch being written, if any.
struct Writer {
  std::future<void> pending;
  // Waits until the batch in hand is written; true when the file has not failed so far.
  bool wait(const ExportFile& f) {
    if (pending.valid()) pending.get();
    return f.error == 0;
  }
};

// Fetches and writes batches until the rows end, a fetch brings a message or the file fails.
// Returns the rows handed to the file; `lost` tells whether the connection went away, `complete`
// whether the rows ended (or Ctrl+C stopped them) with every batch handed to the file.
int64_t fetch_all(ExportFile& f, const ConsoleSettings& settings, const ExecuteFn& execute, bool& lost,
                  bool& complete) {
  const std::string fetch = "fetch " + std::to_string(EXPORT_BATCH) + " from " + EXPORT_CURSOR + ";";
  int64_t total = 0;
  Writer w;
  for (bool first = true;; first = false) {
    Executed e = run_whole(execute, fetch);
    lost = e.connection_lost;
    result::ResultSet* r = e.result;
    const bool file_ok = w.wait(f);
    if (!r) return total;
    if (!file_ok || carries_message(r) || lost) {
      if (file_ok) print_message(r);
      result::result_free(r);
      return total;
    }
    const int32_t batch = result::result_row_count(r);
    total += batch;
    const bool header = first && settings.sput_head;
    w.pending = std::async(std::launch::async, write_batch, std::ref(f), r, std::cref(settings), header);
    if (batch == 0 || total % EXPORT_BATCH != 0) {
      complete = w.wait(f);
      return total;
    }
    if (total % EXPORT_PROGRESS_EVERY == 0) out_printf(PROGRESS, total);
    // Ctrl+C: the batch in hand is written whole, the total follows and the cursor is closed.
    if (platform::interrupt_pending()) {
      complete = w.wait(f);
      return total;
    }
  }
}

}  // namespace

ExportOutcome export_through_cursor(const std::string& query, const std::string& path,
                                    const ConsoleSettings& settings, const ExecuteFn& execute) {
  ExportOutcome o;
  ExportFile f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  try {
    f.buf.reserve(FLUSH_AT + (1 << 16));
  } catch (const std::bad_alloc&) {
    out_puts(NO_MEMORY);
    o.failed = true;
    return o;
  }
  if (f.fd < 0) {
    out_puts(FILE_FAILED);
    o.failed = true;
    return o;
  }

  const std::string cursor = EXPORT_CURSOR;
  o.failed = true;  // until every row is in the file
  if (!set_up_step(execute, "declare " + cursor + " cursor for " + query, o.connection_lost)) return o;
  if (!set_up_step(execute, "open " + cursor, o.connection_lost)) return o;

  bool complete = false;
  o.rows = fetch_all(f, settings, execute, o.connection_lost, complete);
  // A total the file does not hold is never said: the failed write is, at once.
  if (f.close_file()) {
    out_printf(TOTAL, o.rows);
    o.failed = !complete;
  } else {
    out_printf(WRITE_FAILED, path.c_str(), std::strerror(f.error));
  }
  if (o.connection_lost) return o;
  Executed e = run_whole(execute, "close " + cursor);
  o.connection_lost = e.connection_lost;
  if (e.result) result::result_free(e.result);
  return o;
}

}  // namespace vorn::present
