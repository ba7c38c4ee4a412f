// Declared types and the texts of values (see types.h).
#include "engine/types.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "result/calendar.h"

namespace vorn::server {
namespace {

// Splits a declared type into the name that map_declared_type compares and the raw text between
// the parentheses. The name comes out in upper case with each run of blanks as one space, so
// "double  precision" becomes "DOUBLE PRECISION" and "decimal(10, 2)" becomes "DECIMAL" with args
// "10, 2". Text after the closing parenthesis is ignored.
std::string normalise(std::string_view decl, std::string& args) {
  std::string base;
  size_t paren = decl.find('(');
  std::string_view head = decl.substr(0, paren);
  bool space = false;
  for (char c : head) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A blank is only remembered here and written before the next character, so the one before
      // the parenthesis in "INT (4)" leaves no trailing space that would spoil the comparison.
      space = !base.empty();
      continue;
    }
    if (space) base.push_back(' ');
    space = false;
    base.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  args.clear();
  if (paren != std::string_view::npos) {
    // Without a closing parenthesis the rest of the text is taken as the arguments.
    size_t close = decl.find(')', paren);
    args = std::string(
        decl.substr(paren + 1, close == std::string_view::npos ? std::string_view::npos : close - paren - 1));
  }
  return base;
}

// Reads up to two integer arguments "p" or "p,s"; returns how many were read.
int read_args(const std::string& args, long& p, long& s) {
  char* end = nullptr;
  const char* a = args.c_str();
  while (*a == ' ') ++a;
  // A sign or a word counts as no argument, and p keeps the caller's value: "(max)" and "(-5)"
  // both give 0.
  if (!std::isdigit(static_cast<unsigned char>(*a))) return 0;
  p = std::strtol(a, &end, 10);
  while (*end == ' ') ++end;
  if (*end != ',') return 1;
  ++end;
  while (*end == ' ') ++end;
  // A second argument that does not start with a digit is dropped and the first one stands, so
  // "10,x" still gives 1.
  if (!std::isdigit(static_cast<unsigned char>(*end))) return 1;
  s = std::strtol(end, nullptr, 10);
  return 2;
}

// Reads exactly n digits (n = 0: one or more) at s[i].
bool digits(std::string_view s, size_t& i, size_t n, int64_t& v) {
  size_t start = i;
  v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && (n == 0 || i - start < n)) {
    // Reached only with n = 0: a thirteenth digit fails the read, which keeps v below 10^12 and
    // its arithmetic far from overflow.
    if (i - start >= 12) return false;
    v = v * 10 + (s[i++] - '0');
  }
  return n == 0 ? i > start : i - start == n;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be within 1 to 12, since it indexes the table; both callers test the month
// earlier in the same function.
unsigned month_days(int64_t y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

// "[-]Y+-MM-DD" at s[i..]; leaves i after the day.
bool date_part(std::string_view s, size_t& i, int64_t& days) {
  bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  int64_t y, m, d;
  size_t ys = i;
  // The year needs four digits or more, so "99-01-01" is refused rather than read as a year of
  // some century.
  if (!digits(s, i, 0, y) || i - ys < 4) return false;
  if (i >= s.size() || s[i++] != '-' || !digits(s, i, 2, m) || i >= s.size() || s[i++] != '-' ||
      !digits(s, i, 2, d))
    return false;
  // The sign goes on before the day is checked, so that the leap year test and the day count both
  // see the signed year.
  if (neg) y = -y;
  if (m < 1 || m > 12 || d < 1 || d > month_days(y, static_cast<unsigned>(m))) return false;
  days = result::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// "HH:MM[:SS[.f+]]" at s[i..]; milliseconds since midnight (fraction truncated to ms).
bool time_part(std::string_view s, size_t& i, int64_t& ms) {
  int64_t h, mi, se = 0, frac = 0;
  if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, mi)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, se)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t fs = i;
      int n = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits past the third are stepped over without rounding: ".1239" gives 123.
        if (n < 3) frac = frac * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      if (i == fs) return false;
      // Short fractions are scaled up to milliseconds: ".5" reads as 5 and becomes 500.
      for (; n < 3; ++n) frac *= 10;
    }
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  ms = ((h * 60 + mi) * 60 + se) * 1000 + frac;
  return true;
}

// Two ASCII digits at p as a number; negative when either is not a digit.
int two(const char* p) {
  // The subtraction is unsigned, so a character below '0' wraps to a huge number and the single
  // test against 10 catches both sides.
  unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
  return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1000;
}

// The ISO forms SQLite's own date functions write, read at their fixed positions: "YYYY-MM-DD",
// then optionally " " or "T" and "HH:MM", ":SS", ".f+". Anything else (blanks, other year widths,
// a value out of range) returns false and goes to the general parser, which decides.
bool fixed_date(std::string_view s, int64_t& days) {
  // Looks at the first ten characters only; what follows them is left to fixed_datetime.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  int y1 = two(s.data()), y2 = two(s.data() + 2), m = two(s.data() + 5), d = two(s.data() + 8);
  if (y1 < 0 || y2 < 0 || m < 1 || m > 12 || d < 1) return false;
  int64_t y = y1 * 100 + y2;
  if (d > static_cast<int>(month_days(y, static_cast<unsigned>(m)))) return false;
  days = result::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// Unlike time_part, which leaves an index for its caller to check, this must match all of s.
// "12:30:05.5" gives 45005500.
bool fixed_time(std::string_view s, int64_t& ms) {
  if (s.size() < 5 || s[2] != ':') return false;
  int h = two(s.data()), mi = two(s.data() + 3), se = 0, frac = 0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  if (s.size() > 5) {
    // The length test comes first because positions 5 to 7 are read next; a text of six or seven
    // characters is refused here.
    if (s.size() < 8 || s[5] != ':' || (se = two(s.data() + 6)) < 0 || se > 59) return false;
    if (s.size() > 8) {
      if (s[8] != '.' || s.size() == 9) return false;
      for (size_t i = 9; i < s.size(); ++i) {
        unsigned c = static_cast<unsigned char>(s[i]) - '0';
        if (c >= 10) return false;
        // Positions 9 to 11 hold the milliseconds; later characters must still be digits but add
        // nothing.
        if (i < 12) frac = frac * 10 + static_cast<int>(c);
      }
      for (size_t n = s.size() - 9; n < 3; ++n) frac *= 10;
    }
  }
  ms = ((h * 60 + mi) * 60 + se) * int64_t{1000} + frac;
  return true;
}

// A date with an optional time part at fixed positions; ms is 0 without one.
bool fixed_datetime(std::string_view s, int64_t& days, int64_t& ms) {
  ms = 0;
  if (!fixed_date(s, days)) return false;
  if (s.size() == 10) return true;
  // s has at least eleven characters here, so substr(11) stays in range; after a bare trailing "T"
  // it is empty and fixed_time refuses it.
  return (s[10] == ' ' || s[10] == 'T') && fixed_time(s.substr(11), ms);
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole normalised name must match. On false type is left alone but precision has already been
// set to 0; describe then goes by the first row's value.
bool map_declared_type(std::string_view decl, int32_t& type, int32_t& precision) {
  std::string args;
  std::string b = normalise(decl, args);
  long p = 0, s = 0;
  int nargs = read_args(args, p, s);
  precision = 0;
  if (b == "INTEGER" || b == "INT" || b == "MEDIUMINT" || b == "INT4")
    type = result::TYPE_INTEGER;
  else if (b == "BIGINT" || b == "INT8" || b == "UNSIGNED BIG INT")
    type = result::TYPE_BIGINT;
  else if (b == "SMALLINT" || b == "INT2")
    type = result::TYPE_SMALLINT;
  else if (b == "TINYINT")
    type = result::TYPE_TINYINT;
  else if (b == "BOOLEAN" || b == "BOOL" || b == "BIT")
    type = result::TYPE_BOOLEAN;
  else if (b == "NUMERIC" || b == "DECIMAL" || b == "DEC" || b == "NUMBER") {
    type = result::TYPE_NUMERIC;
    // Precision sits in the upper 16 bits and scale in the lower: DECIMAL(10,2) gives 10 * 65536 +
    // 2 = 655362, and DECIMAL(10) has scale 0. With no arguments, or one too large for its half,
    // the result is -1.
    if (nargs == 0 || p < 0 || p > 0xffff || s < 0 || s > 0xffff)
      precision = -1;
    else
      precision = static_cast<int32_t>((p << 16) | (nargs == 2 ? s : 0));
  } else if (b == "FLOAT" || b == "REAL")
    type = result::TYPE_FLOAT;
  else if (b == "DOUBLE" || b == "DOUBLE PRECISION")
    type = result::TYPE_DOUBLE;
  else if (b == "DATE")
    type = result::TYPE_DATE;
  else if (b == "TIME")
    type = result::TYPE_TIME;
  else if (b == "DATETIME" || b == "TIMESTAMP")
    type = result::TYPE_DATETIME;
  else if (b == "CHAR" || b == "VARCHAR" || b == "CHARACTER" || b == "VARCHAR2" || b == "NCHAR" ||
           b == "NVARCHAR" || b == "CHARACTER VARYING" || b == "VARYING CHARACTER") {
    type = result::TYPE_CHAR;
    // The declared length, so VARCHAR(40) gives 40; 0 stands for a length that is absent or does
    // not fit 32 bits.
    precision = nargs >= 1 && p <= 0x7fffffff ? static_cast<int32_t>(p) : 0;
  } else if (b == "CLOB" || b == "TEXT")
    type = result::TYPE_CLOB;
  else if (b == "BINARY" || b == "VARBINARY") {
    type = result::TYPE_BINARY;
    precision = nargs >= 1 && p <= 0x7fffffff ? static_cast<int32_t>(p) : 0;
  } else if (b == "BLOB" || b == "IMAGE")
    type = result::TYPE_BLOB;
  else if (b == "GUID" || b == "UUID")
    type = result::TYPE_GUID;
  else
    return false;
  return true;
}

int32_t type_from_value(int storage_class) {
  switch (storage_class) {
    case SQLITE_INTEGER: return result::TYPE_BIGINT;
    case SQLITE_FLOAT: return result::TYPE_DOUBLE;
    case SQLITE_BLOB: return result::TYPE_BLOB;
    // Text and NULL both end here, so an undeclared column of an empty row set is described as
    // CHAR.
    default: return result::TYPE_CHAR;
  }
}

// Tries the fixed positions first and falls back to the general parser for surrounding blanks,
// longer years or a minus sign. The fast path works on locals, so its failure leaves days
// untouched.
bool parse_date(std::string_view s, int32_t& days) {
  int64_t fixed_days, ms;
  if (fixed_datetime(s, fixed_days, ms)) {
    days = static_cast<int32_t>(fixed_days);
    return true;
  }
  s = trim_blanks(s);
  size_t i = 0;
  int64_t d;
  if (!date_part(s, i, d)) return false;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    int64_t ms;
    // The time is dropped from the result but must still be valid: "2024-03-01 25:00" is refused,
    // not cut to its date.
    if (!time_part(s, i, ms) || i != s.size()) return false;
  }
  // Years may have up to twelve digits, while 32 bits of days cover only about 5.8 million years
  // either way.
  if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) return false;
  days = static_cast<int32_t>(d);
  return true;
}

bool parse_time(std::string_view s, int32_t& ms) {
  int64_t fixed_ms;
  if (fixed_time(s, fixed_ms)) {
    ms = static_cast<int32_t>(fixed_ms);
    return true;
  }
  s = trim_blanks(s);
  size_t i = 0;
  int64_t v;
  if (!time_part(s, i, v) || i != s.size()) return false;
  // The cast cannot lose anything: time_part yields at most 86399999.
  ms = static_cast<int32_t>(v);
  return true;
}

bool parse_datetime(std::string_view s, int64_t& ms) {
  int64_t fixed_days, fixed_ms;
  if (fixed_datetime(s, fixed_days, fixed_ms)) {
    ms = fixed_days * result::MS_PER_DAY + fixed_ms;
    return true;
  }
  s = trim_blanks(s);
  size_t i = 0;
  int64_t d, t = 0;
  if (!date_part(s, i, d)) return false;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    if (!time_part(s, i, t) || i != s.size()) return false;
  }
  // Years of up to twelve digits parse as a date; past about 292 million years the milliseconds
  // no longer fit the wire's 64 bits, and such a value is refused rather than wrapped.
  constexpr int64_t MAX_DAYS = std::numeric_limits<int64_t>::max() / 86400000 - 1;
  // MAX_DAYS stops a day short of the limit, which leaves room for t, always less than one day.
  if (d > MAX_DAYS || d < -MAX_DAYS) return false;
  // t counts forward from midnight for negative days too: day -1 at 23:00 is -86400000 + 82800000
  // = -3600000.
  ms = d * 86400000 + t;
  return true;
}

bool parse_int64(std::string_view s, int64_t& v) {
  // The copy gives strtoll the terminating NUL that a string_view does not promise.
  std::string t(trim_blanks(s));
  if (t.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  long long r = std::strtoll(t.c_str(), &end, 10);
  if (errno || *end) return false;
  v = r;
  return true;
}

bool parse_double(std::string_view s, double& v) {
  std::string t(trim_blanks(s));
  if (t.empty()) return false;
  char* end = nullptr;
  // v is written before the check, so on false it may hold the number read from a leading part,
  // such as 1.5 from "1.5x".
  v = std::strtod(t.c_str(), &end);
  return *end == '\0';
}

// Case and surrounding blanks do not matter, but other numbers do: "2" is refused, as is an empty
// text, and v then keeps its value.
bool parse_boolean(std::string_view t, bool& v) {
  std::string u;
  for (char c : trim_blanks(t)) u.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (u == "1" || u == "t" || u == "true" || u == "y" || u == "yes" || u == "on")
    v = true;
  else if (u == "0" || u == "f" || u == "false" || u == "n" || u == "no" || u == "off")
    v = false;
  else
    return false;
  return true;
}

}  // namespace vorn::server
