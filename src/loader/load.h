// One bulk load: load_table opens the data file and the two logs, sends the LOAD statement, cuts
// the file into rows and sends them in framed batches while a second thread reads the server's
// per-row replies, then sends the end marker, waits for the reader, prints the totals and closes
// the files.
//
// The exchange on the connection:
//
//   client                                   server
//   "?" LOAD ... FROM STREAM ... statement -->
//                                         <-- one byte: "E" + int32 n + n bytes + 1 byte refuses;
//                                             anything else accepts
//   8 zero bytes                          -->
//                                         <-- 8 bytes (ignored)
//   batches: int32 rows, int32 bytes, rows -->   (reader thread from here on:)
//   ...                                   <-- "W" text (a bad row), "E" text (loading stopped),
//   int32 0 (end of stream)               -->     other bytes skipped, "K" ends the replies
//
// Rows are framed as frame.h says; a batch is never sent with a row count of 0, which only the
// end marker carries.
#pragma once

#include <cstddef>
#include <string>

#include "loader/settings.h"

namespace vorn::client {
struct Connection;
}

namespace vorn::loader {

// Each read of the data file adds at most this many bytes to the read buffer.
inline constexpr size_t READ_CHUNK = 0x800000;  // 8 MiB
// The read buffer and the batch buffer.
inline constexpr size_t READ_BUFFER_SIZE = 0x1000000;  // 16 MiB
inline constexpr size_t BATCH_BUFFER_SIZE = 0x1000000;
// The longest row the load takes, in bytes (without its terminator): the read window.
inline constexpr size_t MAX_ROW = READ_CHUNK;
// The statement buffer: the longest statement is one byte less (its NUL).
inline constexpr size_t STATEMENT_MAX = 1024;

// The LOAD statement for the settings, into *out: the mode's clause with the table name and the
// ft value as written, "WITH REINDEX ", "USE MODE n " when imp_mode is not 0, " PARALLEL
// ins_para,parse_para ", ";". False when it would not fit STATEMENT_MAX (nothing may be sent).
// Requires s.table and s.ft.
bool build_statement(const LoadSettings& s, std::string* out);

// Runs one load on c with the settings (table, datafile, ft and rt required; the defaults for
// the logs). Prints its own messages. Returns true when the whole file went to the server and the
// server's replies ended without an error. False, after its message, for a row terminator that
// cannot be used, a data file or log that cannot be opened, a statement too long to send or
// refused by the server, an error the server reported during the stream, a row longer than
// MAX_ROW or a failed read of the data file (the rows before it stay sent, the stream is ended),
// and a lost connection (the socket is closed when it returns; the reader has ended).
bool load_table(client::Connection* c, const LoadSettings& s);

}  // namespace vorn::loader
