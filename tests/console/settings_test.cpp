// SET, SHOW and RESET: every row of their tables — what is printed, what changes, and which
// lines go to the server as typed.
#include "console/settings_cmd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture.h"

namespace vorn::console {
namespace {

using present::ConsoleSettings;

// Picks the handler that run() calls, so the tests of all three commands can share one row type
// and one checker.
enum class Cmd { SET, SHOW, RESET };

// One typed line with everything expected of it. `sql` comes last and has a default, so a row
// names it only when the text sent differs from the line; it is looked at only when `send` is
// true. Each row starts from its own copy of the settings, so the order of rows in a table has no
// effect.
struct Row {
  const char* line;
  std::string output;
  bool send;  // the whole line (or the SHOW TABLES query) goes to the server
  std::function<bool(const ConsoleSettings&)> check;  // null: nothing may change
  std::string sql = "";                               // when sending something other than the line itself
};

// Runs one line through the handler chosen by `cmd`, changing `s` in place. The printed text goes
// to `out` and the outcome is returned, so the caller can judge output, sending and settings
// separately.
SettingsOutcome run(Cmd cmd, ConsoleSettings& s, const std::string& line, std::string& out) {
  LineView v(line);
  // The command word ends at the first blank or ";", or at the end of the view for a bare "RESET".
  // It keeps the case it was typed in, and an error may quote it: "Reset abc..." is answered with
  // "reset type Reset is unknown".
  size_t p = v.start;
  while (p < v.end && !is_blank(v.raw[p]) && v.raw[p] != ';') ++p;
  std::string keyword(v.raw.substr(v.start, p - v.start));
  // Declared outside the lambda because capture_output hands back only the printed text; the
  // handler's result leaves through this captured variable.
  SettingsOutcome o;
  out = test::capture_output([&] {
    if (cmd == Cmd::SET) o = cmd_set(s, v, keyword);
    if (cmd == Cmd::SHOW) o = cmd_show(s, v, keyword);
    if (cmd == Cmd::RESET) o = cmd_reset(s, v, keyword);
  });
  return o;
}

// Equality field by field, with the date format compared by its positions, separators and flag. A
// setting added to ConsoleSettings must be added here too, or rows with a null check will not
// notice that it changed.
bool same(const ConsoleSettings& a, const ConsoleSettings& b) {
  return a.pagesize == b.pagesize && a.b_pause == b.b_pause && a.heading == b.heading &&
         a.show_type == b.show_type && a.str_size == b.str_size && a.num_size == b.num_size &&
         a.sput_head == b.sput_head && a.show_time == b.show_time && a.show_use_time == b.show_use_time &&
         a.auto_commit == b.auto_commit && a.on_error_stop == b.on_error_stop && a.null_text == b.null_text &&
         a.datef.set == b.datef.set && a.datef.year_pos == b.datef.year_pos &&
         a.datef.month_pos == b.datef.month_pos && a.datef.day_pos == b.datef.day_pos &&
         a.datef.datef_p1 == b.datef.datef_p1 && a.datef.datef_p2 == b.datef.datef_p2 &&
         a.datef.datef_p3 == b.datef.datef_p3;
}

// Runs every row against a fresh copy of `start`. The expectations do not abort, so one failing
// row still lets the rest run, and the line is appended to each failure to tell which row it was.
void check_rows(Cmd cmd, const std::vector<Row>& rows, ConsoleSettings start = {}) {
  for (const Row& r : rows) {
    ConsoleSettings s = start;
    std::string out;
    SettingsOutcome o = run(cmd, s, r.line, out);
    EXPECT_EQ(out, r.output) << r.line;
    EXPECT_EQ(o.send, r.send) << r.line;
    // The comparison is exact: "  set auto_commit off;  " must be sent with its outer blanks and
    // its semicolon. For a line that is not sent, `sql` is not examined.
    if (r.send) { EXPECT_EQ(o.sql, r.sql.empty() ? std::string(r.line) : r.sql) << r.line; }
    // With a check, the row is judged by that predicate alone; without one, every field compared
    // by same() must still equal `start`.
    if (r.check) {
      EXPECT_TRUE(r.check(s)) << r.line;
    } else {
      EXPECT_TRUE(same(s, start)) << r.line << ": a refusal changed a setting";
    }
  }
}

// Eight digits are accepted for PAGESIZE and nine are refused, and a valid page size must leave
// b_pause on. STR_SIZE drops leading zeros first: "0040" gives 40, "00abc" is reported as "abc",
// and "000" leaves nothing, so it fails like a missing value. NUM_SIZE takes 0 to 38; 39 gets the
// precision message, while 100 is an invalid number. Semicolons directly after the number are
// dropped, but in "20 ;" the blank keeps the semicolon in the value.
TEST(Set, Numbers) {
  check_rows(Cmd::SET,
             {
                 {"SET PAGESIZE 20;", "pagesize 20\r\n", false,
                  [](auto& s) { return s.pagesize == 20 && s.b_pause; }},
                 {"set pagesize 99999999", "pagesize 99999999\r\n", false,
                  [](auto& s) { return s.pagesize == 99999999; }},
                 {"SET PAGESIZE 20 ;", "Invalid number:20 ;\r\n", false, nullptr},
                 {"SET PAGESIZE 0", "Fail! pagesize Need to be greater than 0\r\n", false, nullptr},
                 {"SET PAGESIZE 123456789", "Invalid number:123456789\r\n", false, nullptr},
                 {"SET PAGESIZE 2x", "Invalid number:2x\r\n", false, nullptr},
                 {"SET PAGESIZE 20 30", "Invalid number:20 30\r\n", false, nullptr},
                 {"SET STR_SIZE 0040", "str_size 40\r\n", false, [](auto& s) { return s.str_size == 40; }},
                 {"SET STR_SIZE 000", "Fail! str_size Need to be greater than 0\r\n", false, nullptr},
                 {"SET STR_SIZE", "Fail! str_size Need to be greater than 0\r\n", false, nullptr},
                 {"SET STR_SIZE 00abc", "Invalid number:abc\r\n", false, nullptr},
                 {"SET STR_SIZE 123456789", "Invalid number:123456789\r\n", false, nullptr},
                 {"SET NUM_SIZE 38", "NUM_SIZE 38\r\n", false, [](auto& s) { return s.num_size == 38; }},
                 {"SET NUM_SIZE 0;;", "NUM_SIZE 0\r\n", false, [](auto& s) { return s.num_size == 0; }},
                 {"SET NUM_SIZE 39", "The specified precision too large", false, nullptr},
                 {"SET NUM_SIZE 100", "Invalid number:100\r\n", false, nullptr},
                 {"SET NUM_SIZE 1.5", "Invalid number:1.5\r\n", false, nullptr},
             });
}

// Values match in either case but only as whole words, so "offff" is refused. The messages are
// compared byte for byte: for some settings an unknown word and extra text after a valid word give
// different wording, case or line ending.
TEST(Set, OnOffSettings) {
  ConsoleSettings allon;
  // Everything starts on, so an OFF row has to change its setting and a refused row must leave it
  // on.
  allon.heading = allon.show_type = allon.sput_head = allon.b_pause = allon.show_time = allon.show_use_time =
      allon.on_error_stop = true;
  check_rows(
      Cmd::SET,
      {
          {"set heading off", "HEADING OFF\r\n", false, [](auto& s) { return !s.heading; }},
          {"SET HEADING ON;", "HEADING ON\r\n", false, [](auto& s) { return s.heading; }},
          {"SET HEADING OFF x", "HEADING must be ON or OFF\r\n", false, nullptr},
          {"SET HEADING maybe", "heading must be ON or OFF\r\n", false, nullptr},
          {"SET SHOW_TYPE OFF", "SHOW_TYPE OFF\r\n", false, [](auto& s) { return !s.show_type; }},
          {"SET SHOW_TYPE OFF ;", "SHOW_TYPE MUST BE ON or OFF\r\n", false, nullptr},
          {"SET SHOW_TYPE yes", "SHOW_TYPE MUST BE ON or OFF", false, nullptr},
          {"SET SPUT_HEAD OFF", "SPUT_HEAD OFF\r\n", false, [](auto& s) { return !s.sput_head; }},
          {"SET SPUT_HEAD ON x", "SPUT_HEAD must be ON or OFF\r\n", false, nullptr},
          {"SET SPUT_HEAD x", "SPUT_HEAD MUST BE ON or OFF\r\n", false, nullptr},
          {"SET B_PAUSE OFF", "B_PAUSE OFF\r\n", false, [](auto& s) { return !s.b_pause; }},
          {"SET B_PAUSE OFF x", "B_PAUSE MUST BE ON OR OFF\r\n", false, nullptr},
          {"SET B_PAUSE x", "B_PAUSE must be ON or OFF\r\n", false, nullptr},
          {"SET SHOW_TIME OFF", "SHOW_TIME OFF\r\n", false, [](auto& s) { return !s.show_time; }},
          {"SET SHOW_TIME OFF x", "SHOW_TIME must be ON or OFF\r\n", false, nullptr},
          {"SET SHOW_TIME x", "SHOW_TIME must be ON or OFF\r\n", false, nullptr},
          {"SET SHOW_USE_TIME off", "SHOW_USE_TIME OFF\r\n", false, [](auto& s) { return !s.show_use_time; }},
          {"SET SHOW_USE_TIME OFF x", "SHOW_USE_TIME must be ON or OFF\r\n", false, nullptr},
          {"SET SHOW_USE_TIME offff", "SHOW_USE_TIME must be ON or OFF\r\n", false, nullptr},
          // A console setting now, never sent to the server.
          {"set on_error_stop off;", "ON_ERROR_STOP OFF\r\n", false,
           [](auto& s) { return !s.on_error_stop; }},
          {"SET ON_ERROR_STOP OFF x", "ON_ERROR_STOP must be ON or OFF\r\n", false, nullptr},
          {"SET ON_ERROR_STOP 1", "ON_ERROR_STOP must be ON or OFF\r\n", false, nullptr},
          {"SET ON_ERROR_STOP", "ON_ERROR_STOP must be ON or OFF\r\n", false, nullptr},
      },
      allon);
  // The opposite direction, from the default settings. SHOW_TYPE and ON_ERROR_STOP are off by
  // default, as the SHOW rows confirm, so these two rows have to switch them.
  check_rows(
      Cmd::SET,
      {
          {"SET SHOW_TYPE ON", "SHOW_TYPE ON\r\n", false, [](auto& s) { return s.show_type; }},
          {"SET SPUT_HEAD on", "SPUT_HEAD ON\r\n", false, [](auto& s) { return s.sput_head; }},
          {"SET B_PAUSE ON", "B_PAUSE ON\r\n", false, [](auto& s) { return s.b_pause; }},
          {"SET SHOW_TIME ON", "SHOW_TIME ON\r\n", false, [](auto& s) { return s.show_time; }},
          {"SET On_Error_Stop ON", "ON_ERROR_STOP ON\r\n", false, [](auto& s) { return s.on_error_stop; }},
      });
}

// SET NULL with "(null)" or with two words prints a complaint and still changes the text, to
// "<NULL>". A name the console does not know is no error: the line goes to the server.
TEST(Set, NullTextAutoCommitAndUnknownNames) {
  ConsoleSettings custom;
  // A start value that is neither empty nor "<NULL>", so each row below must really replace it.
  custom.null_text = std::string(1, '-');
  check_rows(
      Cmd::SET,
      {
          {"SET NULL (nil)", "NULL will be display as (nil)\r\n", false,
           [](auto& s) { return s.null_text == "(nil)"; }},
          {"SET NULL", "NULL will be display as \r\n", false, [](auto& s) { return s.null_text.empty(); }},
          {"SET NULL (null)", "NULL must specify a format \r\n", false,
           [](auto& s) { return s.null_text == "<NULL>"; }},
          {"SET NULL a b", "NULL must specify a format \r\n", false,
           [](auto& s) { return s.null_text == "<NULL>"; }},
      },
      custom);
  // AUTO_COMMIT acts on both sides: a valid value changes the console setting and the line is sent
  // as well, with nothing printed. A bad value stops here, unsent and without a change.
  check_rows(Cmd::SET, {
                           {"SET AUTO_COMMIT OFF", "", true, [](auto& s) { return !s.auto_commit; }},
                           {"  set auto_commit off;  ", "", true, [](auto& s) { return !s.auto_commit; }},
                           {"SET AUTO_COMMIT MAYBE", "AUTO_COMMIT must be ON or OFF\r\n", false, nullptr},
                           {"SET AUTO_COMMIT OFF x", "AUTO_COMMIT must be ON or OFF\r\n", false, nullptr},
                           {"SET ECHO ON", "", true, nullptr},
                           {"SET PAGESIZE; 3", "", true, nullptr},  // the ";" belongs to the name
                           {"SET abcdefghijklmnopqrstuvw 1", "", true, nullptr},
                       });
}

TEST(Set, DateFormat) {
  // Builds a check for the whole date format. The numbers give the place of year, month and day in
  // the text, 0 meaning not stored: "dd/mm/yyyy" is 3, 2, 1. p1 and p2 are the texts between the
  // components and p3 the one after the last. The closure copies its arguments, so it stays valid
  // after fmt returns.
  auto fmt = [](int y, int m, int d, const char* p1, const char* p2, const char* p3, bool set) {
    return [=](const ConsoleSettings& s) {
      return s.datef.year_pos == y && s.datef.month_pos == m && s.datef.day_pos == d &&
             s.datef.datef_p1 == p1 && s.datef.datef_p2 == p2 && s.datef.datef_p3 == p3 && s.datef.set == set;
    };
  };
  // An accepted format prints nothing. Once a component has been seen, its letters count as
  // separator text: in "yyyy-yy-mm-dd" the second year becomes part of p1, "-yy-".
  check_rows(
      Cmd::SET,
      {
          {"SET DATE_FORMAT yyyy-mm-dd", "", false, fmt(1, 2, 3, "-", "-", "", true)},
          {"set date_format dd/mm/yyyy;", "", false, fmt(3, 2, 1, "/", "/", "", true)},
          {"SET DATE_FORMAT  MM.DD.YY hh", "", false, fmt(3, 1, 2, ".", ".", "", true)},
          {"SET DATE_FORMAT yyyy年mm月dd日", "", false, fmt(1, 2, 3, "年", "月", "日", true)},
          {"SET DATE_FORMAT y m d", "", false, fmt(1, 2, 3, " ", " ", "", true)},
          {"SET DATE_FORMAT yyyy-yy-mm-dd", "", false, fmt(1, 2, 3, "-yy-", "-", "", true)},
          {"SET DATE_FORMAT x-mm-dd", "\r\nERROR:参数错误，请指定正确日期名称", false, nullptr},
          {"SET DATE_FORMAT", "\r\nERROR:参数错误，请指定正确日期名称", false, nullptr},
          // The line ends where the second component is expected: only the first is stored.
          {"SET DATE_FORMAT dd.", "", false, fmt(0, 0, 1, ".", "", "", false)},
          // It ends where the third is expected: two positions, both separators and the flag.
          {"SET DATE_FORMAT mm/dd/", "\r\nERROR:Wrong date format!", false, fmt(0, 1, 2, "/", "/", "", true)},
      });
  // A separator is kept to 99 characters.
  ConsoleSettings s;
  std::string out;
  run(Cmd::SET, s, "SET DATE_FORMAT y" + std::string(150, '-') + "m-d", out);
  EXPECT_EQ(s.datef.datef_p1.size(), 99u);
  // Only the stored text is cut: the scan still passes all 150 dashes and finds the month and the
  // day after them.
  EXPECT_EQ(s.datef.day_pos, 3);
}

// Each check is null because SHOW must not change a setting, whether it answers itself or sends
// the line. TABLES is replaced by a query, while SHOW_TIME, though SET knows it, goes to the
// server as typed.
TEST(Show, Rows) {
  ConsoleSettings s;
  // These three differ from the defaults, so the printed values must come from the settings passed
  // in; str_size and num_size stay at their defaults, 32 and 12.
  s.pagesize = 7;
  s.heading = false;
  s.show_type = true;
  check_rows(Cmd::SHOW,
             {
                 {"SHOW PAGESIZE", "pagesize 7\r\n", false, nullptr},
                 {"show pagesize; anything", "pagesize 7\r\n", false, nullptr},
                 {"SHOW STR_SIZE", "str_size 32\r\n", false, nullptr},
                 {"SHOW NUM_SIZE", "num_size 12\r\n", false, nullptr},
                 {"SHOW HEADING", "heading off\r\n", false, nullptr},
                 {"SHOW SHOW_TYPE", "show_type on\r\n", false, nullptr},
                 {"SHOW TABLES;", "", true, nullptr, "select table_name from dba_tables"},
                 {"SHOW SHOW_TIME", "", true, nullptr},
                 {" show max_idle_time ", "", true, nullptr},
             },
             s);
  // Default settings here, which gives the other word for heading and show_type.
  check_rows(Cmd::SHOW, {{"SHOW HEADING", "heading on\r\n", false, nullptr},
                         {"SHOW SHOW_TYPE", "show_type off\r\n", false, nullptr},
                         {"show on_error_stop;", "on_error_stop off\r\n", false, nullptr}});
  s.on_error_stop = true;
  check_rows(Cmd::SHOW, {{"SHOW ON_ERROR_STOP", "on_error_stop on\r\n", false, nullptr}}, s);
}

// Extra text after the name is refused, and the message quotes the command word, not the name. An
// unknown name of 20 characters is sent and one of 21 is refused; a bare RESET is sent too.
TEST(Reset, Rows) {
  ConsoleSettings s;
  // All six values differ from their defaults, so a reset that did nothing would fail its row.
  s.pagesize = 50;
  s.str_size = 9;
  s.num_size = 3;
  s.heading = false;
  s.show_type = true;
  s.on_error_stop = true;
  check_rows(
      Cmd::RESET,
      {
          {"RESET PAGESIZE", "pagesize 5\r\n", false, [](auto& x) { return x.pagesize == 5; }},
          {"reset str_size;", "str_size 32\r\n", false, [](auto& x) { return x.str_size == 32; }},
          {"RESET NUM_SIZE", "num_size 12\r\n", false, [](auto& x) { return x.num_size == 12; }},
          {"RESET HEADING", "heading on\r\n", false, [](auto& x) { return x.heading; }},
          {"RESET SHOW_TYPE", "show_type off\r\n", false, [](auto& x) { return !x.show_type; }},
          {"reset on_error_stop", "on_error_stop off\r\n", false, [](auto& x) { return !x.on_error_stop; }},
          {"RESET PAGESIZE now", "reset type RESET is unknown\r\n", false, nullptr},
          {"Reset abcdefghijklmnopqrstu", "reset type Reset is unknown\r\n", false, nullptr},
          {"RESET abcdefghijklmnopqrst", "", true, nullptr},
          {"RESET search_path", "", true, nullptr},
          {"RESET", "", true, nullptr},
      },
      s);
}

}  // namespace
}  // namespace vorn::console
