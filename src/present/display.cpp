// The result display (see display.h): the outcome lines, headings, the paged row listing with
// its key wait and cancel, the spool copies and the total.
//
// Speed: a row is formatted into one reused buffer straight from the result's arena and handed
// to the output layer in one call (one lock per row, not per cell); nothing is copied out of the
// model and nothing is allocated per value.
#include "present/display.h"

#include <functional>
#include <string>
#include <strings.h>

#include "platform/output.h"
#include "platform/terminal.h"
#include "present/desc.h"
#include "present/render.h"
#include "result/result.h"
#include "result/row_source.h"

namespace vorn::present {

using namespace result;  // the model this layer reads
namespace {

using platform::out_printf;
using platform::out_puts;
using platform::out_write;

constexpr const char* RULE =
    "\r\n------------------------------------------------------------------------------\r\n";

// The spool copy of a listing: each row (and the heading before it) is appended with the file
// opened for that row alone, so that no handle stays open between rows (nor between statements).
// The first write that fails stops the copy: the console is told once, the screen listing goes on.
struct Spool {
  const std::string* path = nullptr;  // null: not spooling (never, or no longer)
  const std::function<void(int)>* on_failure = nullptr;

  Spool(const ConsoleSettings& s, const DisplayContext& ctx) : on_failure(&ctx.on_spool_failure) {
    if (s.spool_on && !s.spool_path.empty()) path = &s.spool_path;
  }
  bool on() const { return path != nullptr; }
  void append(const std::string& text) {
    if (!path) return;
    if (const int error = platform::append_file(path->c_str(), text.data(), text.size())) {
      path = nullptr;
      if (*on_failure) (*on_failure)(error);
    }
  }
};

// "\r\n", one cell per column, then the rule.
// On a terminal (`escape`) the labels' control bytes show as \xHH, as the values' do.
void build_heading(std::string& out, const ResultSet* r, bool show_type, bool escape) {
  out.assign("\r\n");
  for (int32_t i = 0; i < result_column_count(r); ++i) {
    const ColumnInfo& col = result_column(r, i);
    const size_t mark = out.size();
    out.append(column_label(col.name != nullptr ? col.name : ""));
    if (escape) platform::escape_controls(out, mark);
    if (show_type) {
      out.push_back('(');
      append_type_text(out, col.type, col.precision);
      out.push_back(')');
    }
    out.append(" | ");
  }
  out.append(RULE);
}

bool is_stop_key(int key) { return key == 'q' || key == 'Q' || key == platform::KEY_ESCAPE; }

bool leaves_out_total(const char* keyword) {
  return keyword != nullptr && (strcasecmp(keyword, "DESC") == 0 || strcasecmp(keyword, "SHOW") == 0);
}

// Rows arrive while they are listed, so an error or a fatal message may turn up among them; from
// then on the result is one the console shows only by its message (no heading, no total), as it
// would have been had it arrived whole.
bool still_listable(const ResultSet* r) { return result_ok(r) || result_message_level(r) == MSG_WARNING; }

void list_rows(ResultSet* r, const char* keyword, const DisplayContext& ctx) {
  const ConsoleSettings& s = *ctx.settings;
  // PAGESIZE is kept at 1 or more by SET; a zero here must not divide.
  const int64_t pagesize = s.pagesize > 0 ? s.pagesize : 1;
  // Server bytes must not drive the terminal they are listed on; a pipe or file gets them as
  // they are. Decided once per listing, so that the rows pay one test per value at most.
  const bool escape = platform::out_is_terminal();
  Spool spool(s, ctx);
  std::string heading;
  std::string spool_heading;
  if (s.heading) build_heading(heading, r, s.show_type, escape);
  if (s.heading && escape && spool.on()) build_heading(spool_heading, r, s.show_type, false);
  const std::string& spooled_heading = escape && spool.on() ? spool_heading : heading;

  // Rows already drawn are never needed again: the model reuses their memory for the rows to come.
  result_forward_only(r);
  ResultRow* first = next_row(ctx.rows, r, ctx.on_event);
  if (!still_listable(r)) return;
  if (first == nullptr && s.heading) out_write(heading.data(), heading.size());
  result_rewind(r);

  platform::CtrlHandlerScope ctrl;
  // Not cleared here: a Ctrl+C pressed while the statement waited for its answer stops the
  // listing before its first row (the console clears the flag before each statement it reads).

  std::string line;
  std::string spool_line;
  line.reserve(4096);
  const int32_t columns = result_column_count(r);
  const ColumnInfo* cols = result_columns(r);
  int64_t shown = 0;
  int64_t since_pause = 0;
  bool key_stopped = false;
  const bool stopped_early = platform::cancel_flag.exchange(false);
  for (ResultRow* row; !stopped_early && (row = next_row(ctx.rows, r, ctx.on_event)) != nullptr;) {
    const bool spooling = spool.on();
    line.clear();
    if (spooling) spool_line.clear();
    if (s.heading && shown % pagesize == 0) {
      line.append(heading);
      if (spooling) spool_line.append(spooled_heading);
    }
    ++shown;
    for (int32_t i = 0; i < columns; ++i) {
      const int32_t type = cols[i].type;
      if (i >= 1) line.push_back(' ');
      const size_t mark = line.size();
      render_value(line, type, row[i].data, row[i].length, s, Place::SCREEN);
      if (escape) platform::escape_controls(line, mark);
      line.push_back('|');
      if (spooling) {
        if (i >= 1) spool_line.push_back(' ');
        render_value(spool_line, type, row[i].data, row[i].length, s, Place::SPOOL);
        spool_line.push_back('|');
      }
    }
    bool stop = false;
    if (s.b_pause && ++since_pause % pagesize == 0) {
      out_write(line.data(), line.size());
      line.clear();
      // No prompt text: the row itself stands above the cursor while the console waits.
      stop = is_stop_key(platform::read_key());
    }
    if (!stop) {
      line.append("\r\n");
      if (spooling) spool_line.append("\r\n");
    }
    out_write(line.data(), line.size());
    if (spooling) spool.append(spool_line);
    if (stop) {
      key_stopped = true;
      break;
    }
    // A plain read per row; the flag is cleared only on the row that sees it raised. The rows
    // still to come are left unread, for the caller to deal with.
    if (platform::cancel_flag.load(std::memory_order_relaxed) && platform::cancel_flag.exchange(false)) break;
  }
  // A key at the pause ends only the listing: the total still counts every row of the result.
  if (key_stopped) read_to_end(ctx.rows, r);

  if (still_listable(r) && !leaves_out_total(keyword))
    out_printf("\r\nTotal %d records.\r\n", result_row_count(r));
}

}  // namespace

bool display_result(ResultSet* result, const char* keyword, const DisplayContext& ctx) {
  switch (result_kind(result)) {
    case RESULT_INSERT:
    case RESULT_UPDATE:
    case RESULT_DELETE: {
      // Summed in 64 bits: three 32-bit counts cannot wrap the total.
      long long total = static_cast<long long>(result_inserted_count(result)) + result_updated_count(result) +
                        result_deleted_count(result);
      out_printf("\r\nTotal %lld records effected.\r\n", total);
      return true;
    }
    case RESULT_ROWS:
      result_rewind(result);
      if (ctx.desc_layout) {
        desc_print_layout(result, ctx.desc_pos);
        return false;
      }
      list_rows(result, keyword, ctx);
      return true;
    default: out_puts("\r\nExecute successful."); return true;
  }
}

}  // namespace vorn::present
