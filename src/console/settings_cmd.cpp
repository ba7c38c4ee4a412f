// SET, SHOW and RESET: the syntax of their names and values, the number scanning, the ON/OFF
// words, the NULL text and the DATE_FORMAT pattern, with every message of the console kept
// exactly (some of them have no line break; that is how the console prints them).
//
// Words end at a blank, a tab, the end of the line or a ";" (the SET name is the exception: a
// ";" belongs to it). A value that "ends the line" may be followed by any number of ";" and then
// nothing but blanks and tabs.
#include "console/settings_cmd.h"

#include <cstdint>
#include <optional>

#include "console/messages.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

using platform::out_printf;
using platform::out_puts;
using present::ConsoleSettings;

constexpr size_t NAME_MAX = 21;  // SET and SHOW names
constexpr size_t RESET_NAME_MAX = 20;
constexpr size_t ONOFF_WORD_MAX = 5;

bool ends_word(char c, bool semicolon_ends) { return is_blank(c) || (semicolon_ends && c == ';'); }

// Reads the word at `p` (after skipping blanks and tabs); `p` moves past it.
std::string_view read_word(const LineView& line, size_t& p, bool semicolon_ends) {
  p = line.skip_blanks(p);
  size_t b = p;
  while (p < line.end && !ends_word(line.raw[p], semicolon_ends)) ++p;
  return line.raw.substr(b, p - b);
}

// Whether nothing but ";" characters (and then blanks and tabs) follows position `p`.
bool ends_line(const LineView& line, size_t p) {
  while (p < line.end && line.raw[p] == ';') ++p;
  return p >= line.end;
}

// The rest of the raw line from `p` on, for the "Invalid number" message.
std::string rest_of_line(const LineView& line, size_t p) {
  return std::string(line.raw.substr(p < line.raw.size() ? p : line.raw.size()));
}

// Scans up to `max_digits` decimal digits at `p`, which must end the line. Returns -1 when the
// value is invalid (a non-digit, too many digits, or more text after it).
int64_t scan_number(const LineView& line, size_t p, size_t max_digits) {
  int64_t v = 0;
  size_t n = 0;
  while (p < line.end && !ends_word(line.raw[p], true) && n < max_digits + 1) {
    char c = line.raw[p];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    ++p;
    ++n;
  }
  if (n > max_digits || !ends_line(line, p)) return -1;
  return v;
}

// The messages of one ON/OFF setting. Exact as they stand, irregular capitals included (see the
// note in messages.h).
struct OnOffSetting {
  std::string_view name;
  bool ConsoleSettings::*field;
  const char* on_text;
  const char* off_text;
  const char* more_text;   // ON or OFF followed by more text
  const char* other_word;  // a word other than ON and OFF
};

constexpr OnOffSetting ONOFF_SETTINGS[] = {
    {"HEADING", &ConsoleSettings::heading, "HEADING ON\r\n", "HEADING OFF\r\n",
     "HEADING must be ON or OFF\r\n", "heading must be ON or OFF\r\n"},
    {"SHOW_TYPE", &ConsoleSettings::show_type, "SHOW_TYPE ON\r\n", "SHOW_TYPE OFF\r\n",
     "SHOW_TYPE MUST BE ON or OFF\r\n", "SHOW_TYPE MUST BE ON or OFF"},
    {"SPUT_HEAD", &ConsoleSettings::sput_head, "SPUT_HEAD ON\r\n", "SPUT_HEAD OFF\r\n",
     "SPUT_HEAD must be ON or OFF\r\n", "SPUT_HEAD MUST BE ON or OFF\r\n"},
    {"B_PAUSE", &ConsoleSettings::b_pause, "B_PAUSE ON\r\n", "B_PAUSE OFF\r\n",
     "B_PAUSE MUST BE ON OR OFF\r\n", "B_PAUSE must be ON or OFF\r\n"},
    {"SHOW_TIME", &ConsoleSettings::show_time, "SHOW_TIME ON\r\n", "SHOW_TIME OFF\r\n",
     "SHOW_TIME must be ON or OFF\r\n", "SHOW_TIME must be ON or OFF\r\n"},
    {"SHOW_USE_TIME", &ConsoleSettings::show_use_time, "SHOW_USE_TIME ON\r\n", "SHOW_USE_TIME OFF\r\n",
     "SHOW_USE_TIME must be ON or OFF\r\n", "SHOW_USE_TIME must be ON or OFF\r\n"},
    {"ON_ERROR_STOP", &ConsoleSettings::on_error_stop, "ON_ERROR_STOP ON\r\n", "ON_ERROR_STOP OFF\r\n",
     "ON_ERROR_STOP must be ON or OFF\r\n", "ON_ERROR_STOP must be ON or OFF\r\n"},
};

// Reads an ON/OFF value at `p`. Returns 1 for ON, 0 for OFF, -1 for another word, -2 for ON or
// OFF followed by more text.
int read_onoff(const LineView& line, size_t p) {
  std::string_view w = read_word(line, p, true);
  int v = -1;
  if (w.size() <= ONOFF_WORD_MAX) {
    if (iequals(w, "ON"))
      v = 1;
    else if (iequals(w, "OFF"))
      v = 0;
  }
  if (v >= 0 && !ends_line(line, p)) return -2;
  return v;
}

void set_onoff(ConsoleSettings& s, const OnOffSetting& o, const LineView& line, size_t p) {
  int v = read_onoff(line, p);
  if (v == -2) {
    out_puts(o.more_text);
  } else if (v < 0) {
    out_puts(o.other_word);
  } else {
    s.*o.field = (v == 1);
    out_puts(v == 1 ? o.on_text : o.off_text);
  }
}

// The value of a number setting at `p`: blanks skipped, then leading "0" characters when
// `skip_zeros`, then the digits as scan_number takes them. None, after "Invalid number:%s\r\n"
// with the rest of the line from the value on, when the value is invalid.
std::optional<int64_t> number_value(const LineView& line, size_t p, size_t max_digits, bool skip_zeros) {
  p = line.skip_blanks(p);
  if (skip_zeros)
    while (p < line.end && line.raw[p] == '0') ++p;
  int64_t v = scan_number(line, p, max_digits);
  if (v < 0) {
    out_printf(msg::INVALID_NUMBER, rest_of_line(line, p).c_str());
    return std::nullopt;
  }
  return v;
}

void set_pagesize(ConsoleSettings& s, const LineView& line, size_t p) {
  std::optional<int64_t> v = number_value(line, p, 8, false);
  if (!v) return;
  if (*v == 0) {
    out_puts(msg::PAGESIZE_NOT_POSITIVE);
    return;
  }
  s.pagesize = static_cast<int32_t>(*v);
  s.b_pause = true;
  out_printf("pagesize %d\r\n", s.pagesize);
}

void set_str_size(ConsoleSettings& s, const LineView& line, size_t p) {
  std::optional<int64_t> v = number_value(line, p, 8, true);
  if (!v) return;
  if (*v == 0) {
    out_puts(msg::STR_SIZE_NOT_POSITIVE);
    return;
  }
  s.str_size = static_cast<int32_t>(*v);
  out_printf("str_size %d\r\n", s.str_size);
}

void set_num_size(ConsoleSettings& s, const LineView& line, size_t p) {
  std::optional<int64_t> v = number_value(line, p, 2, false);
  if (!v) return;
  if (*v >= 39) {
    out_puts(msg::PRECISION_TOO_LARGE);
    return;
  }
  s.num_size = static_cast<int32_t>(*v);
  out_printf("NUM_SIZE %d\r\n", s.num_size);
}

void set_null_text(ConsoleSettings& s, const LineView& line, size_t p) {
  std::string_view v = read_word(line, p, true);
  if (v.size() > present::NULL_TEXT_MAX || !ends_line(line, p)) {
    s.null_text = present::DEFAULT_NULL_TEXT;
    out_puts(msg::NULL_NEEDS_FORMAT);
    return;
  }
  s.null_text.assign(v);
  out_printf(msg::NULL_SHOWN_AS, s.null_text.c_str());
}

// Component index of a pattern letter: 0 year, 1 month, 2 day, -1 for any other character.
int date_component(char c) {
  switch (lower_ascii(c)) {
    case 'y': return 0;
    case 'm': return 1;
    case 'd': return 2;
    default: return -1;
  }
}

void set_component_pos(present::DateFormat& f, int comp, int pos) {
  if (comp == 0)
    f.year_pos = pos;
  else if (comp == 1)
    f.month_pos = pos;
  else
    f.day_pos = pos;
}

void skip_run(const LineView& line, size_t& p, int comp) {
  while (p < line.end && date_component(line.raw[p]) == comp) ++p;
}

// Copies characters at `p` into `out` (at most 99 kept) until one is the letter of a component
// not yet placed (`placed` is a bit set), or the line ends.
void copy_separator(const LineView& line, size_t& p, unsigned placed, std::string& out) {
  out.clear();
  while (p < line.end) {
    int c = date_component(line.raw[p]);
    if (c >= 0 && !(placed & (1u << c))) break;
    if (out.size() < present::DATEF_TEXT_MAX) out.push_back(line.raw[p]);
    ++p;
  }
}

}  // namespace

void set_date_format(present::DateFormat& f, const LineView& line, size_t p) {
  p = line.skip_blanks(p);
  int first = p < line.end ? date_component(line.raw[p]) : -1;
  if (first < 0) {
    out_puts(msg::DATE_NAME_WRONG);
    return;
  }
  set_component_pos(f, first, 1);
  skip_run(line, p, first);
  unsigned placed = 1u << first;

  copy_separator(line, p, placed, f.datef_p1);
  if (p >= line.end) return;  // the line ended where the second component was expected
  int second = date_component(line.raw[p]);
  set_component_pos(f, second, 2);
  skip_run(line, p, second);
  placed |= 1u << second;

  copy_separator(line, p, placed, f.datef_p2);
  f.set = true;
  if (p >= line.end) {
    out_puts(msg::DATE_FORMAT_WRONG);
    return;
  }
  int third = date_component(line.raw[p]);
  set_component_pos(f, third, 3);
  skip_run(line, p, third);

  f.datef_p3.clear();
  while (p < line.end && !ends_word(line.raw[p], true) && f.datef_p3.size() < present::DATEF_TEXT_MAX)
    f.datef_p3.push_back(line.raw[p++]);
}

SettingsOutcome cmd_set(ConsoleSettings& s, const LineView& line, std::string_view keyword) {
  size_t p = line.start + keyword.size();
  std::string_view name = read_word(line, p, false);
  SettingsOutcome send{true, std::string(line.raw)};
  if (name.size() > NAME_MAX) return send;

  if (iequals(name, "PAGESIZE"))
    set_pagesize(s, line, p);
  else if (iequals(name, "STR_SIZE"))
    set_str_size(s, line, p);
  else if (iequals(name, "NUM_SIZE"))
    set_num_size(s, line, p);
  else if (iequals(name, "NULL"))
    set_null_text(s, line, p);
  else if (iequals(name, "DATE_FORMAT"))
    set_date_format(s.datef, line, p);
  else if (iequals(name, "AUTO_COMMIT")) {
    int v = read_onoff(line, p);
    if (v < 0) {
      out_puts(msg::AUTO_COMMIT_ON_OFF);
      return {};
    }
    // Changed before the line is sent, so that the line goes out under the new setting.
    s.auto_commit = (v == 1);
    return send;
  } else {
    for (const OnOffSetting& o : ONOFF_SETTINGS) {
      if (iequals(name, o.name)) {
        set_onoff(s, o, line, p);
        return {};
      }
    }
    return send;
  }
  return {};
}

SettingsOutcome cmd_show(const ConsoleSettings& s, const LineView& line, std::string_view keyword) {
  size_t p = line.start + keyword.size();
  std::string_view name = read_word(line, p, true);
  if (name.size() <= NAME_MAX) {
    if (iequals(name, "PAGESIZE")) {
      out_printf("pagesize %d\r\n", s.pagesize);
      return {};
    }
    if (iequals(name, "STR_SIZE")) {
      out_printf("str_size %d\r\n", s.str_size);
      return {};
    }
    if (iequals(name, "NUM_SIZE")) {
      out_printf("num_size %d\r\n", s.num_size);
      return {};
    }
    if (iequals(name, "HEADING")) {
      out_puts(s.heading ? "heading on\r\n" : "heading off\r\n");
      return {};
    }
    if (iequals(name, "SHOW_TYPE")) {
      out_puts(s.show_type ? "show_type on\r\n" : "show_type off\r\n");
      return {};
    }
    if (iequals(name, "ON_ERROR_STOP")) {
      out_puts(s.on_error_stop ? "on_error_stop on\r\n" : "on_error_stop off\r\n");
      return {};
    }
    if (iequals(name, "TABLES")) return {true, "select table_name from dba_tables"};
  }
  return {true, std::string(line.raw)};
}

SettingsOutcome cmd_reset(ConsoleSettings& s, const LineView& line, std::string_view keyword) {
  size_t p = line.start + keyword.size();
  std::string_view name = read_word(line, p, true);
  if (name.size() > RESET_NAME_MAX || !ends_line(line, p)) {
    out_printf(msg::RESET_TYPE_UNKNOWN, static_cast<int>(keyword.size()), keyword.data());
    return {};
  }
  if (iequals(name, "PAGESIZE")) {
    s.pagesize = 5;
    out_printf("pagesize %d\r\n", s.pagesize);
  } else if (iequals(name, "STR_SIZE")) {
    s.str_size = 32;
    out_printf("str_size %d\r\n", s.str_size);
  } else if (iequals(name, "NUM_SIZE")) {
    s.num_size = 12;
    out_printf("num_size %d\r\n", s.num_size);
  } else if (iequals(name, "HEADING")) {
    s.heading = true;
    out_puts("heading on\r\n");
  } else if (iequals(name, "SHOW_TYPE")) {
    s.show_type = false;
    out_puts("show_type off\r\n");
  } else if (iequals(name, "ON_ERROR_STOP")) {
    s.on_error_stop = false;
    out_puts("on_error_stop off\r\n");
  } else {
    return {true, std::string(line.raw)};
  }
  return {};
}

}  // namespace vorn::console
