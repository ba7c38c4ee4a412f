// The export through a server cursor (the ">$" suffix): the rows of a query go to a file as
// "|"-terminated export fields (render.h, Place::EXPORT), one line per row ending in "\r\n",
// fetched in batches of EXPORT_BATCH rows so that memory holds one batch, never the whole result.
//
// The presentation executes nothing itself: the console hands in the operation that runs one
// statement (its tracked execution), so this file needs neither the console nor the client.
//
//   open file --fail--> "ERROR:文件操作异常..."          (nothing sent)
//      |
//   declare printf_cur1 cursor for QUERY --message--> message printed, stop
//   open printf_cur1                     --message--> message printed, stop
//      |
//   fetch 5000 from printf_cur1; <-----------------+  (header line first, with SPUT_HEAD)
//      | rows written                              |
//      +-- a full batch (total % 5000 == 0) -------+  ("Have export N redords" every 100,000)
//      | fewer rows, none, a message, a lost connection     a write that failed
//   "Total:N record", file closed, close printf_cur1      "Write to FILE failed", no total
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "present/settings.h"
#include "result/row_source.h"

namespace vorn::present {

inline constexpr const char* EXPORT_CURSOR = "printf_cur1";
inline constexpr int32_t EXPORT_BATCH = 5000;
inline constexpr int64_t EXPORT_PROGRESS_EVERY = 100000;

// What running one statement gave: the result (owned by the receiver, null when none came back),
// where its rows still to come are read (row_source.h; the export reads each batch whole through
// it before it looks at the result), and whether the connection is gone afterwards (no result;
// the export adds the rows cut off on their way).
struct Executed {
  result::ResultSet* result = nullptr;
  result::RowSource rows = {};
  bool connection_lost = false;
};
using ExecuteFn = std::function<Executed(const std::string& text)>;

// How an export ended.
struct ExportOutcome {
  bool connection_lost = false;  // a statement of the export found the connection gone
  bool failed = false;  // it did not export every row: the file, a statement or the connection failed
  int64_t rows = 0;     // rows handed to the file
};

// Exports the rows of `query` (a query text without the suffix) to `path`, printing the server's
// messages, the progress lines and the total as the console shows them. Every statement goes
// through `execute`, and every result is released here. The file is created or truncated first;
// a file that cannot be created sends nothing. A write failure of the file (a full disk) ends the
// export at once with "Write to FILE failed: REASON" and no total (the file does not hold the
// rows counted); the cursor is still closed. Ctrl+C (platform::interrupt_pending) ends it
// after the batch in hand: that batch is written, the total printed and the cursor closed.
ExportOutcome export_through_cursor(const std::string& query, const std::string& path,
                                    const ConsoleSettings& settings, const ExecuteFn& execute);

}  // namespace vorn::present
