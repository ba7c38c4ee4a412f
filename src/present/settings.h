// The console settings: one record for the whole run, changed by SET and RESET, read by the
// prompt, the execution wrapper, the value rendering, the result display and the export.
// Nothing here is saved to a file. The console front end owns the one instance; the presentation
// only reads it.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::present {

// The SET DATE_FORMAT record. Positions are 1, 2 or 3: the place of that component in a date.
// The renderer uses these positions only when `set` is true and the three positions form a
// permutation of 1, 2, 3; otherwise it uses the default year-month-day forms.
struct DateFormat {
  int year_pos = 0;  // 0: never given
  int month_pos = 0;
  int day_pos = 0;
  std::string datef_p1;  // between the first and second component (at most 99 characters)
  std::string datef_p2;  // between the second and third component (at most 99 characters)
  std::string datef_p3;  // after the third component, date-time values only (at most 99)
  bool set = false;      // becomes true once SET DATE_FORMAT stored the second separator
};

inline constexpr const char* DEFAULT_NULL_TEXT = "<NULL>";
inline constexpr size_t NULL_TEXT_MAX = 5;     // what SET NULL accepts
inline constexpr size_t DATEF_TEXT_MAX = 99;   // each datef separator
inline constexpr size_t SPOOL_PATH_MAX = 199;  // the spool file path

struct ConsoleSettings {
  int32_t pagesize = 10;                      // rows per page, 1..99999999 when set; RESET makes it 5
  bool b_pause = true;                        // pause after each page; every bootstrap switches it off
  bool heading = true;                        // column headings before every page
  bool show_type = false;                     // type names in headings
  int32_t str_size = 32;                      // stored and shown only
  int32_t num_size = 12;                      // stored and shown only
  bool sput_head = false;                     // line of column names at the top of an export file
  bool show_time = false;                     // time-stamped prompt
  bool show_use_time = true;                  // "Use time" lines
  bool auto_commit = true;                    // login flag and the replay rule of the execution wrapper
  bool on_error_stop = false;                 // the first failure stops the script or command; with
                                              // input not from a terminal it ends the console
  std::string null_text = DEFAULT_NULL_TEXT;  // shown for a NULL value on screen and in the spool
  DateFormat datef;
  bool spool_on = false;   // set by SPOOL file, cleared by SPOOL OFF
  std::string spool_path;  // the spool file (at most SPOOL_PATH_MAX characters)
};

}  // namespace vorn::present
