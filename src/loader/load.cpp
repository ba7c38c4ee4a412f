// load_table (load.h): the files, the statement, the opening exchange, the sending of the data
// file as batches (the console thread), the end of the stream and the totals. The replies are
// read by read_replies (reader.cpp) on a second thread while the batches go out.
//
// Sections: statement | files | opening exchange | sending the rows | load_table. The batches
// themselves are made by the framing thread of batches.h.
#include "loader/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "client/connection.h"
#include "client/wire.h"
#include "loader/batches.h"
#include "loader/frame.h"
#include "loader/internal.h"
#include "loader/messages.h"
#include "platform/output.h"
#include "result/protocol.h"

namespace vorn::loader {

// ---- statement ---------------------------------------------------------------------------------

bool build_statement(const LoadSettings& s, std::string* out) {
  char cmd[STATEMENT_MAX];
  const char* head =
      s.mode == MODE_INSERT
          ? "LOAD TABLE %s         FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY %s "
      : s.mode == MODE_APPEND
          ? "LOAD APPEND TABLE %s  FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY %s "
          : "LOAD REPLACE TABLE %s FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY %s ";
  size_t n = 0;
  // Appends one clause; false once the statement no longer fits (the buffer's last byte is its NUL).
  auto add = [&](int k) {
    if (k < 0 || static_cast<size_t>(k) >= sizeof cmd - n) return false;
    n += static_cast<size_t>(k);
    return true;
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  bool fits = add(std::snprintf(cmd, sizeof cmd, head, s.table, s.ft));
#pragma GCC diagnostic pop
  if (fits && s.reindex) fits = add(std::snprintf(cmd + n, sizeof cmd - n, "WITH REINDEX "));
  if (fits && s.imp_mode != 0) fits = add(std::snprintf(cmd + n, sizeof cmd - n, "USE MODE %d ", s.imp_mode));
  if (fits) fits = add(std::snprintf(cmd + n, sizeof cmd - n, " PARALLEL %d,%d ", s.ins_para, s.parse_para));
  if (fits) fits = add(std::snprintf(cmd + n, sizeof cmd - n, ";"));
  if (!fits) return false;
  out->assign(cmd, n);
  return true;
}

namespace {

// ---- files -------------------------------------------------------------------------------------

// The three files of a load, closed whichever way load_table returns.
struct Files {
  int data = -1;
  std::FILE* log = nullptr;
  std::FILE* errlog = nullptr;
  ~Files() {
    if (data >= 0) ::close(data);
    if (log) std::fclose(log);
    if (errlog) std::fclose(errlog);
  }
};

// Opens the data file read-only and creates or empties the logs, printing what failed.
bool open_files(const LoadSettings& s, Files& f) {
  const char* log = s.log ? s.log : DEFAULT_LOG;
  const char* errlog = s.errlog ? s.errlog : DEFAULT_ERROR_LOG;
  f.data = ::open(s.datafile, O_RDONLY | O_CLOEXEC);
  // A folder opens too, but its first read would fail only after the stream has started.
  struct stat st;
  if (f.data >= 0 && (::fstat(f.data, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(f.data);
    f.data = -1;
  }
  if (f.data < 0) {
    platform::out_printf(msg::OPEN_DATA_FILE_FAILED, s.datafile);
    return false;
  }
  f.log = std::fopen(log, "w+be");
  if (!f.log) {
    platform::out_printf(msg::OPEN_LOG_FAILED, log);
    return false;
  }
  f.errlog = std::fopen(errlog, "w+be");
  if (!f.errlog) {
    platform::out_printf(msg::OPEN_ERROR_LOG_FAILED, errlog);
    return false;
  }
  return true;
}

// ---- opening exchange --------------------------------------------------------------------------

enum class Opening { ACCEPTED, REFUSED, LOST };

// Sends the statement and reads the verdict; on acceptance, the 8-byte exchange. A refusal's text
// goes to the error log unchanged and to the screen.
Opening open_stream(client::Connection* c, const std::string& stmt, std::FILE* errlog) {
  try {
    client::RecoveryPoint rp(c);
    client::send_statement(c, stmt.c_str());
    if (client::read_byte(c) == result::TAG_ERROR) {
      std::string text(static_cast<size_t>(client::read_length(c)), '\0');
      if (!text.empty()) {
        client::read_exact(c, text.data(), text.size());
        std::fwrite(text.data(), 1, text.size(), errlog);
        platform::out_printf(msg::SERVER_REFUSAL, text.c_str());
      }
      client::read_byte(c);
      return Opening::REFUSED;
    }
    const unsigned char zero[8] = {};
    client::put_bytes(c, zero, sizeof zero);
    client::flush_send(c);
    client::read_int64(c);
    return Opening::ACCEPTED;
  } catch (const client::TransportFailure&) { return Opening::LOST; }
}

// ---- sending the rows --------------------------------------------------------------------------

enum class Sent { ALL, ROW_TOO_LONG, READ_FAILED, LOST };

// The sending side of one stream (the console thread): the batches in file order as the framing
// thread makes them, then the end marker.
struct Sender {
  client::Connection* c;
  StreamState* st;
  BatchMaker* batches;
  const char* path;
  uint64_t total = 0;  // rows sent

  void progress() const {
    platform::out_printf(msg::PROGRESS, static_cast<unsigned long long>(total),
                         st->bad_rows.load(std::memory_order_relaxed));
  }

  // One batch: its row count, its byte count and its framed rows. Throws on a failed send.
  void send_batch(const BatchSlot& b) {
    client::put_int32(c, static_cast<int32_t>(b.framed.rows));
    client::put_int32(c, static_cast<int32_t>(b.framed.bytes));
    client::put_bytes(c, b.bytes.get(), b.framed.bytes);
    total += b.framed.rows;
    progress();
  }

  // Every batch, until the file is done or the reader asks to stop. Throws on a failed send.
  Sent send_file() {
    while (BatchSlot* b = batches->next()) {
      send_batch(*b);
      batches->release(b);
      if (st->stop.load()) {
        batches->stop();
        return Sent::ALL;
      }
    }
    switch (batches->end()) {
      case FramerEnd::ROW_TOO_LONG:
        platform::out_printf(msg::ROW_TOO_LONG, static_cast<unsigned long long>(total + 1),
                             static_cast<int>(MAX_ROW));
        return Sent::ROW_TOO_LONG;
      case FramerEnd::READ_FAILED:
        platform::out_printf(msg::READ_DATA_FILE_FAILED, path);
        return Sent::READ_FAILED;
      case FramerEnd::ALL:
      case FramerEnd::QUIT: break;
    }
    return Sent::ALL;
  }

  // The rows, then the end marker (also after a stop, a long row or a failed read: the server
  // keeps what it stored and ends its replies).
  Sent run() {
    try {
      client::RecoveryPoint rp(c);
      Sent s = send_file();
      client::put_int32(c, 0);
      client::flush_send(c);
      return s;
    } catch (const client::TransportFailure&) {
      batches->stop();
      return Sent::LOST;
    }
  }
};

}  // namespace

// ---- load_table --------------------------------------------------------------------------------

bool load_table(client::Connection* c, const LoadSettings& s) {
  std::string rt;
  if (!s.rt || !decode_row_terminator(s.rt, &rt)) {
    platform::out_puts(msg::ROW_SEPARATOR_ERROR);
    return false;
  }
  if (!s.datafile) {
    platform::out_puts(msg::NO_DATA_FILE);
    return false;
  }
  if (!s.table || !s.ft) {
    platform::out_puts(!s.table ? msg::LOSS_TABLE : msg::LOSS_FIELD_SEPARATOR);
    return false;
  }
  // Refused before any file is touched: the logs of an earlier load stay as they were.
  std::string stmt;
  if (!build_statement(s, &stmt)) {
    platform::out_printf(msg::STATEMENT_TOO_LONG, static_cast<int>(STATEMENT_MAX - 1));
    return false;
  }
  Files files;
  if (!open_files(s, files)) return false;
  platform::out_printf(msg::APPEND_MODE, s.mode);
  if (!client::connection_open(c)) {
    platform::out_puts(msg::CONNECTION_LOST);
    return false;
  }
  // The framing starts before the stream opens, so that the first batches are ready when the
  // server is; a refused statement stops it again.
  BatchMaker batches(files.data, Terminators{rt, field_terminator_byte(s.ft)});
  try {
    batches.start();
  } catch (const std::system_error&) {
    platform::out_puts(msg::NO_THREAD);
    return false;
  }

  switch (open_stream(c, stmt, files.errlog)) {
    case Opening::ACCEPTED: break;
    case Opening::REFUSED: return false;
    case Opening::LOST: platform::out_puts(msg::CONNECTION_LOST); return false;
  }

  StreamState st;
  st.c = c;
  st.errlog = files.errlog;
  client::begin_split_io(c);
  Sender sender{c, &st, &batches, s.datafile};
  Sent sent = Sent::LOST;
  try {
    std::thread reader(read_replies, &st);
    sent = sender.run();
    if (sent == Sent::LOST) client::drop_transport(c);
    reader.join();
  } catch (const std::system_error&) {
    // No reader thread: nobody would take the replies, so the stream cannot go on.
    client::drop_transport(c);
  }
  client::end_split_io(c);

  if (sent == Sent::LOST || !st.ended.load()) {
    client::drop_transport(c);
    platform::out_puts(msg::CONNECTION_LOST);
    return false;
  }
  sender.progress();
  return sent == Sent::ALL && !st.stream_error.load();
}

}  // namespace vorn::loader
