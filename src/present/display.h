// The result display: what the console prints for one executed statement that succeeded or
// carries only a warning — the outcome line of a data-changing statement, or the rows of a
// query as a text table (headings, paging, the key wait, cancel by Ctrl+C, spool copies) and
// the row total; row sets taken up by DESC or USE go to the description layout of desc.h.
//
// The timing line, the server's message line, what becomes of rows left unread and the release
// of the result stay with the caller (the console's result handling). The display reads nothing
// itself: rows still arriving come through the RowSource the caller hands in.
#pragma once

#include <functional>

#include "present/settings.h"
#include "result/row_source.h"

namespace vorn::present {

// What one display needs from the console besides the result.
struct DisplayContext {
  const ConsoleSettings* settings = nullptr;  // required
  bool desc_layout = false;  // the DESC layout flag: DESC and USE set it, every fresh prompt clears it
  int desc_pos = 0;          // from the last DESC argument (desc.h)
  // Where the rows still to come are read (row_source.h); empty for a result that holds them all.
  result::RowSource rows = {};
  // What the caller does with a notice or a message met among the rows, at its place: called
  // between the row before it and the row after it (may be empty: dropped).
  result::RowEventHandler on_event = {};
  // Called once, with the system's error number, when a row cannot be copied to the spool file
  // (it cannot be opened or written: a full disk): the listing goes on on the screen alone and
  // the spool file gets nothing more from it. Empty: the copy just stops.
  std::function<void(int error)> on_spool_failure = {};
};

// Presents `result` (which reports success, or only a warning) for the statement whose first
// word is `keyword`; a `keyword` of DESC or SHOW (any case) leaves out the row total.
//   kind insert/update/delete: "\r\nTotal %d records effected.\r\n" with the three counts summed;
//   kind rows: the row listing, or the description layout when ctx.desc_layout is set;
//   anything else: "\r\nExecute successful." (no line end: the caller's timing line follows).
// The listing installs the console control handler (platform/terminal.h) for its duration and
// stops after the current row's line end when platform::cancel_flag is raised (before the first
// row when it was raised already, by a Ctrl+C while the statement waited); with B_PAUSE it
// waits for one key after every PAGESIZE rows and stops on "q", "Q" or Escape. When SPOOL is on,
// headings and rows are appended to the spool file as well (opened per row; the first row that
// cannot be written there ends the copy, through ctx.on_spool_failure).
// The rows are drawn as they arrive (each read through ctx.rows once the row before it is
// written) and the result is walked forwards only, so its memory is recycled. Ctrl+C leaves the
// rest of the rows unread (the total counts the rows received so far; the caller decides what
// becomes of the rest); a key at the pause reads the rest, for the total. An error or fatal
// message that arrives among the rows ends the listing without the total (and, before the first
// row, without the heading): such a result is shown by its message alone.
// Returns true when the result handling goes on (the caller prints its timing and message
// lines); false after the description layout, after which the handling ends. Either way the
// caller releases the result.
bool display_result(result::ResultSet* result, const char* keyword, const DisplayContext& ctx);

}  // namespace vorn::present
