// The loader's own texts: the checks of the TABLDR settings, the files, the stream and the
// outcome lines.
//
// NOTE: every text here is exact, byte for byte, as users and scripts see it ("Sucessed", the
// blank lines, the progress line without a line end, the GBK bytes of the stream error). Do not
// correct them. The texts marked "ours" are this program's own additions for input the command
// would otherwise mishandle.
#pragma once

namespace vorn::loader::msg {

// --- the required settings, checked in this order ---
inline constexpr const char* LOSS_TABLE = "Loss table name\r\n\r\n";
inline constexpr const char* LOSS_DATA_FILE = "Loss data file path\r\n";
inline constexpr const char* LOSS_FIELD_SEPARATOR = "Loss field separator\r\n";
inline constexpr const char* LOSS_ROW_SEPARATOR = "Loss row separator\r\n";

// A row terminator that is not valid hexadecimal, holds a zero byte, is empty, or is longer
// than 7 bytes.
inline constexpr const char* ROW_SEPARATOR_ERROR = "Row separator error\r\n\r\n";

// --- load_table ---
inline constexpr const char* NO_DATA_FILE = "Loss data file path\r\n\r\n";
inline constexpr const char* OPEN_DATA_FILE_FAILED = "Open data file %s failed\r\n\r\n";  // path
inline constexpr const char* OPEN_LOG_FAILED = "Open log file %s failed\r\n\r\n";         // path
inline constexpr const char* OPEN_ERROR_LOG_FAILED = "Open error log file %s failed\r\n\r\n";
inline constexpr const char* APPEND_MODE = "append_mode:%d\r\n";  // mode
inline constexpr const char* SERVER_REFUSAL = "%s\r\n\r\n";       // the server's text
// Total rows sent, bad rows reported; written over itself ("\r"), no line end.
inline constexpr const char* PROGRESS = "\rload total %llu record %u bad rows.";
// "导入错误:%s\r\n" in the GBK code page: an error the server reported during the stream.
inline constexpr const char* STREAM_ERROR = "\xB5\xBC\xC8\xEB\xB4\xED\xCE\xF3:%s\r\n";

// ours: a statement that does not fit its buffer is not sent.
inline constexpr const char* STATEMENT_TOO_LONG =
    "Load statement too long: at most %d bytes (table name and field separator included)\r\n\r\n";
// ours: reading the data file failed part-way (after the rows before it were sent).
inline constexpr const char* READ_DATA_FILE_FAILED = "Read data file %s failed\r\n\r\n";  // path
// ours: a row that does not fit the read window ends the load (the rows before it are kept).
inline constexpr const char* ROW_TOO_LONG =
    "\r\nRow %llu is longer than %d bytes: the load stopped there\r\n\r\n";  // row number, limit
// ours: the system refused a thread for the load.
inline constexpr const char* NO_THREAD = "Cannot start the load's threads\r\n\r\n";
// ours: the connection broke during the stream.
inline constexpr const char* CONNECTION_LOST = "\r\nConnection lost during the load\r\n\r\n";

// --- the outcome, with the table name; then the time line ---
inline constexpr const char* LOAD_SUCCEEDED = "\r\nLoad table %s Sucessed\r\n\r\n";
inline constexpr const char* LOAD_FAILED = "\r\nLoad table %s failed\r\n\r\n";
inline constexpr const char* USE_TIME = "Use time:%d ms.     \r\n";

}  // namespace vorn::loader::msg
