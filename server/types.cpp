// Type mapping and value conversion between SQLite and the wire (see types.h).
#include "types.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "result/calendar.h"

namespace vorn::server {
namespace {

// Splits a declared type at its first "(" into an upper-case name with single blanks and the raw
// text between the parentheses. " double   precision (10)" gives "DOUBLE PRECISION" and args "10",
// so map_declared_type can compare names exactly. Text after ")" is dropped.
std::string normalise(std::string_view decl, std::string& args) {
  std::string base;
  size_t paren = decl.find('(');
  std::string_view head = decl.substr(0, paren);
  bool space = false;
  for (char c : head) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A run of blanks is only remembered here and written before the next visible character.
      // Leading blanks are thus dropped because base is still empty, and trailing ones because no
      // character follows.
      space = !base.empty();
      continue;
    }
    if (space) base.push_back(' ');
    space = false;
    base.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  args.clear();
  if (paren != std::string_view::npos) {
    // A missing ")" is tolerated: everything after "(" then becomes args. For "VARCHAR(40)" paren
    // is 7 and close is 10, so the two characters "40" are taken.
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
  // The digit test comes before strtol because strtol would also accept a sign. "max" or "-5"
  // therefore counts as no argument, and p and s keep the values the caller gave them.
  if (!std::isdigit(static_cast<unsigned char>(*a))) return 0;
  p = std::strtol(a, &end, 10);
  while (*end == ' ') ++end;
  // Anything but a comma after the first number ends the reading with one argument, so "40 CHAR"
  // gives p = 40 and returns 1.
  if (*end != ',') return 1;
  ++end;
  while (*end == ' ') ++end;
  if (!std::isdigit(static_cast<unsigned char>(*end))) return 1;
  s = std::strtol(end, nullptr, 10);
  return 2;
}

// Returns a view into the caller's text, not a copy, so it is valid only as long as that text. A
// text of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits (n = 0: one or more) at s[i].
bool digits(std::string_view s, size_t& i, size_t n, int64_t& v) {
  size_t start = i;
  v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && (n == 0 || i - start < n)) {
    // A thirteenth digit fails the read. Twelve digits stay far below the int64 limit, so neither
    // v nor the year arithmetic built on it can overflow.
    if (i - start >= 12) return false;
    v = v * 10 + (s[i++] - '0');
  }
  // With a fixed n, too few digits fail, but further digits are left unread at s[i]. The caller
  // notices them when it looks for the separator or for the end of the text.
  return n == 0 ? i > start : i - start == n;
}

// Works for negative years too, since the remainder of an exact division is 0 for either sign.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must already be known to lie in 1 to 12. Both callers test the month
// before they call.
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
  // The year has no fixed width but needs at least four digits: "0044-03-15" passes and "44-03-15"
  // does not. On failure i may be left anywhere, which is harmless because the callers then give
  // up on the text.
  if (!digits(s, i, 0, y) || i - ys < 4) return false;
  if (i >= s.size() || s[i++] != '-' || !digits(s, i, 2, m) || i >= s.size() || s[i++] != '-' ||
      !digits(s, i, 2, d))
    return false;
  if (neg) y = -y;
  // The sign is applied before this check so that the leap rule sees the real year. The month is
  // tested first, which keeps the index in month_days within its table; "2023-02-29" stops here
  // because that month has 28 days.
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
        // Only the first three digits count, while later ones must still be digits and are
        // skipped. "12:30:05.1239" gives frac = 123 and ms = 45005123.
        if (n < 3) frac = frac * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      if (i == fs) return false;
      // A short fraction is padded to milliseconds: ".5" leaves frac = 5 with n = 1, and two more
      // rounds make it 500.
      for (; n < 3; ++n) frac *= 10;
    }
  }
  // digits yields no negative values, so upper bounds are enough. "24:00" and a second of 60 are
  // refused, which keeps ms below 86400000.
  if (h > 23 || mi > 59 || se > 59) return false;
  ms = ((h * 60 + mi) * 60 + se) * 1000 + frac;
  return true;
}

// Appends the low bytes bytes of v, big-endian (bytes 1, 2, 4 or 8).
void append_be(std::string& out, uint64_t v, int bytes) {
  char b[8];
  result::store_be(b, v);
  // The eight bytes end with the lowest one, so the last ones are the wanted part: a 2-byte value
  // starts at b + 6.
  out.append(b + 8 - bytes, static_cast<size_t>(bytes));
}

// The names used in encode_value's refusal messages. Types that have no conversion to fail, such
// as CHAR and BLOB, fall to the default.
const char* family_name(int32_t t) {
  switch (t) {
    case result::TYPE_BOOLEAN: return "BOOLEAN";
    case result::TYPE_TINYINT: return "TINYINT";
    case result::TYPE_SMALLINT: return "SMALLINT";
    case result::TYPE_INTEGER: return "INTEGER";
    case result::TYPE_BIGINT: return "BIGINT";
    case result::TYPE_NUMERIC: return "NUMERIC";
    case result::TYPE_FLOAT: return "FLOAT";
    case result::TYPE_DOUBLE: return "DOUBLE";
    case result::TYPE_DATE: return "DATE";
    case result::TYPE_TIME: return "TIME";
    case result::TYPE_DATETIME: return "DATETIME";
    default: return "value";
  }
}

// Case and surrounding blanks do not matter, but the word must be one of those listed. Text "2" is
// refused, although encode_value takes a stored integer 2 as true. v is untouched on false.
bool boolean_text(std::string_view t, bool& v) {
  std::string u;
  for (char c : trim(t)) u.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (u == "1" || u == "t" || u == "true" || u == "y" || u == "yes" || u == "on")
    v = true;
  else if (u == "0" || u == "f" || u == "false" || u == "n" || u == "no" || u == "off")
    v = false;
  else
    return false;
  return true;
}

// The width on the wire of an integer family (1, 2, 4 or 8 bytes); 0 for other types.
int int_width(int32_t t) {
  switch (t) {
    case result::TYPE_TINYINT: return 1;
    case result::TYPE_SMALLINT: return 2;
    case result::TYPE_INTEGER: return 4;
    case result::TYPE_BIGINT: return 8;
    default: return 0;
  }
}

// True when v fits an integer family of that width.
bool fits_width(int64_t v, int width) {
  // Width 8 must leave early, since the shift below would reach the sign bit. For width 1, hi is
  // 127 and the range runs from -128 to 127.
  if (width >= 8) return true;
  const int64_t hi = (int64_t{1} << (8 * width - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

}  // namespace

// Arguments matter only to the NUMERIC, character and binary families, so "INTEGER(11)" maps like
// "INTEGER". On false, type is left as it was and precision is 0.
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
    // Precision and scale share one integer, scale in the low 16 bits: NUMERIC(12,3) becomes 12 *
    // 65536 + 3 = 786435. A bare NUMERIC gets -1, which encode_value reads as "no fixed scale",
    // whereas NUMERIC(12) means scale 0.
    type = result::TYPE_NUMERIC;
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
    // Here precision is the declared length, and 0 stands for a length that is absent or too large
    // for 32 bits.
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

// SQLite integers and reals are 64 bits wide, so the widest families are chosen and later rows
// still fit. A NULL first value lands in the default and makes the column CHAR.
int32_t type_from_value(int storage_class) {
  switch (storage_class) {
    case SQLITE_INTEGER: return result::TYPE_BIGINT;
    case SQLITE_FLOAT: return result::TYPE_DOUBLE;
    case SQLITE_BLOB: return result::TYPE_BLOB;
    default: return result::TYPE_CHAR;
  }
}

bool parse_date(std::string_view s, int32_t& days) {
  s = trim(s);
  size_t i = 0;
  int64_t d;
  if (!date_part(s, i, d)) return false;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    int64_t ms;
    // The time part is ignored only as a value: it must still be well formed and end the text, so
    // "2024-01-05 25:00" is refused.
    if (!time_part(s, i, ms) || i != s.size()) return false;
  }
  // A twelve-digit year parses, but its day number may pass the 32 bits of a wire DATE, which
  // reach somewhat under six million years either way.
  if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) return false;
  days = static_cast<int32_t>(d);
  return true;
}

bool parse_time(std::string_view s, int32_t& ms) {
  s = trim(s);
  size_t i = 0;
  int64_t v;
  if (!time_part(s, i, v) || i != s.size()) return false;
  ms = static_cast<int32_t>(v);
  return true;
}

bool parse_datetime(std::string_view s, int64_t& ms) {
  s = trim(s);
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
  if (d > MAX_DAYS || d < -MAX_DAYS) return false;
  // MAX_DAYS holds one day back, and t is less than a day, so this sum stays within 64 bits even
  // at the limit.
  ms = d * 86400000 + t;
  return true;
}

bool parse_int64(std::string_view s, int64_t& v) {
  std::string t(trim(s));
  // Without this test an empty text would be accepted as 0, because strtoll stops at once on the
  // terminator that the check below looks for.
  if (t.empty()) return false;
  // strtoll reports overflow only through errno and never clears it, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long r = std::strtoll(t.c_str(), &end, 10);
  if (errno || *end) return false;
  v = r;
  return true;
}

bool parse_double(std::string_view s, double& v) {
  std::string t(trim(s));
  if (t.empty()) return false;
  char* end = nullptr;
  v = std::strtod(t.c_str(), &end);
  return *end == '\0';
}

namespace {

// What the stepping side takes from SQLite for a value of storage class sc in a column of wire
// type t: exactly what the encoding of that family reads (a number, SQLite's text or blob form,
// or for a REAL in an integer column the number and, for the refusal's message, its text).
enum class Take { NOTHING, INT, DOUBLE, TEXT, BLOB, DOUBLE_AND_TEXT };

// Both sides of the raw form call this with the same type and storage class: take_one to decide
// what to write, encode_value to know what to read. The raw bytes carry no other layout tag, so a
// change here must be matched in both switches, or every later value would be read from the wrong
// place.
Take what_to_take(int32_t t, int sc) {
  if (sc == SQLITE_NULL) return Take::NOTHING;
  bool number = sc == SQLITE_INTEGER || sc == SQLITE_FLOAT;
  switch (t) {
    case result::TYPE_BOOLEAN:
    case result::TYPE_NUMERIC: return !number ? Take::TEXT : sc == SQLITE_INTEGER ? Take::INT : Take::DOUBLE;
    case result::TYPE_TINYINT:
    case result::TYPE_SMALLINT:
    case result::TYPE_INTEGER:
    case result::TYPE_BIGINT:
      return !number ? Take::TEXT : sc == SQLITE_INTEGER ? Take::INT : Take::DOUBLE_AND_TEXT;
    case result::TYPE_FLOAT:
    case result::TYPE_DOUBLE: return number ? Take::DOUBLE : Take::TEXT;
    case result::TYPE_BINARY:
    case result::TYPE_BLOB: return Take::BLOB;
    default: return Take::TEXT;  // dates and times are read from their ISO text
  }
}

// Copies instead of casting the pointer, because raw values are packed without padding and a
// number may start at any address. The bytes are in the machine's own order; only append_be makes
// wire order.
template <class T>
T get_raw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// The view points into the raw buffer, so it must be used before that buffer grows or goes away.
std::string_view get_bytes(const char*& p) {
  auto n = get_raw<uint32_t>(p);
  std::string_view v(p, n);
  p += n;
  return v;
}

// Two ASCII digits at p as a number; negative when either is not a digit.
int two(const char* p) {
  // A character below '0' wraps to a huge unsigned value, so one comparison rejects both sides of
  // the digit range.
  unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
  return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1000;
}

// The ISO forms SQLite's own date functions write, read at their fixed positions: "YYYY-MM-DD",
// then optionally " " or "T" and "HH:MM", ":SS", ".f+". Anything else (blanks, other year widths,
// a value out of range) returns false and goes to the general parser, which decides.
bool fixed_date(std::string_view s, int64_t& days) {
  // The length test comes first, since all the positions read below lie within these ten
  // characters.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  int y1 = two(s.data()), y2 = two(s.data() + 2), m = two(s.data() + 5), d = two(s.data() + 8);
  if (y1 < 0 || y2 < 0 || m < 1 || m > 12 || d < 1) return false;
  int64_t y = y1 * 100 + y2;
  if (d > static_cast<int>(month_days(y, static_cast<unsigned>(m)))) return false;
  days = result::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

bool fixed_time(std::string_view s, int64_t& ms) {
  if (s.size() < 5 || s[2] != ':') return false;
  int h = two(s.data()), mi = two(s.data() + 3), se = 0, frac = 0;
  if (h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  if (s.size() > 5) {
    // Lengths 6 and 7 can only hold an incomplete seconds part and are refused before positions 6
    // and 7 are read.
    if (s.size() < 8 || s[5] != ':' || (se = two(s.data() + 6)) < 0 || se > 59) return false;
    if (s.size() > 8) {
      if (s[8] != '.' || s.size() == 9) return false;
      for (size_t i = 9; i < s.size(); ++i) {
        unsigned c = static_cast<unsigned char>(s[i]) - '0';
        if (c >= 10) return false;
        // Positions 9, 10 and 11 are the milliseconds; later digits are checked but dropped, as in
        // time_part, so both parsers give the same result.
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
  // A lone separator leaves an empty rest, which fixed_time refuses by its length. On false, days
  // may already be set, so callers use the outputs only after true.
  return (s[10] == ' ' || s[10] == 'T') && fixed_time(s.substr(11), ms);
}

}  // namespace

namespace {

// The body of take_value, inlined into take_row's loop: a million-row result calls it six
// million times.
inline bool take_one(sqlite3_stmt* st, int i, int32_t type, RawRows& raw) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  const int sc = sqlite3_value_type(v);
  const size_t at = raw.used;
  // Asks for the largest fixed part at once, 13 bytes. used moves only when a piece is complete,
  // so a failed value leaves raw's contents as they were. The text "abc" in a CHAR column ends up
  // as 1 + 4 + 3 = 8 bytes.
  char* p = raw.room(1 + 8 + 4);  // the storage class, a number, a length
  p[0] = static_cast<char>(sc);
  size_t k = 1;
  const void* bytes = nullptr;
  switch (what_to_take(type, sc)) {
    case Take::NOTHING: raw.used = at + 1; return true;
    case Take::INT: {
      const int64_t x = sqlite3_value_int64(v);
      std::memcpy(p + 1, &x, 8);
      raw.used = at + 9;
      return true;
    }
    case Take::DOUBLE: {
      const double d = sqlite3_value_double(v);
      std::memcpy(p + 1, &d, 8);
      raw.used = at + 9;
      return true;
    }
    case Take::DOUBLE_AND_TEXT: {
      const double d = sqlite3_value_double(v);
      std::memcpy(p + 1, &d, 8);
      k = 9;
      bytes = sqlite3_value_text(v);
      break;
    }
    case Take::TEXT:
      // Stored UTF-8 text is taken as it lies in the page: sqlite3_value_text would first copy
      // it to add a terminator. Numbers and other encodings get SQLite's text form.
      bytes = sc == SQLITE_TEXT && sqlite3_value_encoding(v) == SQLITE_UTF8 ? sqlite3_value_blob(v)
                                                                            : sqlite3_value_text(v);
      break;
    case Take::BLOB: bytes = sqlite3_value_blob(v); break;
  }
  // The length must be asked after the text or blob call, because that call may convert the value
  // and so change its size.
  const int n = sqlite3_value_bytes(v);
  // An empty blob also comes back as a null pointer, so only a null together with a length means
  // failure.
  if (!bytes && n > 0) return false;  // SQLite could not make the text form (out of memory)
  const auto len = static_cast<uint32_t>(n);
  // The length is written before room is called again: that call may move the buffer and leave p
  // dangling. used must advance first as well, since room returns the place at used.
  std::memcpy(p + k, &len, sizeof len);
  raw.used = at + k + sizeof len;
  if (len > 0) {
    std::memcpy(raw.room(len), bytes, len);
    raw.used += len;
  }
  return true;
}

}  // namespace

bool take_value(sqlite3_stmt* st, int i, int32_t type, RawRows& raw) { return take_one(st, i, type, raw); }

bool take_row(sqlite3_stmt* st, const std::vector<WireCol>& cols, RawRows& raw) {
  const size_t row_start = raw.used;
  const int n = static_cast<int>(cols.size());
  for (int i = 0; i < n; ++i) {
    if (!take_one(st, i, cols[static_cast<size_t>(i)].type, raw)) {
      // Columns already taken for this row are discarded by moving used back; their bytes stay in
      // buf and are overwritten later.
      raw.used = row_start;
      return false;
    }
  }
  return true;
}

// The raw value is read completely before any conversion, so raw stands at the next value even
// after a refusal. Each refusal comes before the first append, so out is then unchanged.
bool encode_value(const char*& raw, const WireCol& col, std::string& out, bool& is_null, std::string& why) {
  const int sc = static_cast<unsigned char>(*raw++);
  is_null = sc == SQLITE_NULL;
  int64_t iv = 0;
  double dv = 0;
  std::string_view tv;
  switch (what_to_take(col.type, sc)) {
    case Take::NOTHING: return true;
    case Take::INT: iv = get_raw<int64_t>(raw); break;
    case Take::DOUBLE: dv = get_raw<double>(raw); break;
    case Take::DOUBLE_AND_TEXT:
      dv = get_raw<double>(raw);
      tv = get_bytes(raw);
      break;
    case Take::TEXT:
    case Take::BLOB: tv = get_bytes(raw); break;
  }
  // Fills why and returns false, so that a failing branch can return its result directly. At most
  // 60 bytes of the value are quoted, which keeps a long text out of the message.
  auto bad = [&](std::string_view v) {
    why = "value '" + std::string(v.substr(0, 60)) + "' of column " + col.name + " is not a valid " +
          family_name(col.type);
    return false;
  };
  auto integer = [&](int64_t& v) -> bool {
    if (sc == SQLITE_INTEGER) {
      v = iv;
      return true;
    }
    if (sc == SQLITE_FLOAT) {
      // A REAL is accepted only when whole: 3.0 gives 3, while 2.5 is refused with its text form
      // in the message. The limit 9.2e18 lies just under 2^63, so the cast below is always in
      // range; infinities fail it too.
      if (dv != std::floor(dv) || std::fabs(dv) > 9.2e18) return bad(tv);
      v = static_cast<int64_t>(dv);
      return true;
    }
    if (!parse_int64(tv, v)) return bad(tv);
    return true;
  };
  auto ranged = [&](int bytes) {
    int64_t v;
    if (!integer(v)) return false;
    // SQLite does not enforce declared widths, so a SMALLINT column may hold 40000. It is refused
    // here, as append_be would silently cut off its high bytes.
    if (!fits_width(v, bytes)) {
      why =
          "value " + std::to_string(v) + " of column " + col.name + " does not fit " + family_name(col.type);
      return false;
    }
    append_be(out, static_cast<uint64_t>(v), bytes);
    return true;
  };
  // An INTEGER never reaches this as such: what_to_take asks for a double in FLOAT and DOUBLE
  // columns, so dv is filled for both number classes.
  auto real = [&](double& d) -> bool {
    if (sc == SQLITE_INTEGER || sc == SQLITE_FLOAT) {
      d = dv;
      return true;
    }
    if (!parse_double(tv, d)) return bad(tv);
    return true;
  };

  switch (col.type) {
    case result::TYPE_BOOLEAN: {
      bool v;
      if (sc == SQLITE_INTEGER)
        v = iv != 0;
      else if (sc == SQLITE_FLOAT)
        v = dv != 0;
      else if (!boolean_text(tv, v))
        return bad(tv);
      out.push_back(v ? '1' : '0');
      return true;
    }
    case result::TYPE_TINYINT:
    case result::TYPE_SMALLINT:
    case result::TYPE_INTEGER:
    case result::TYPE_BIGINT: return ranged(int_width(col.type));
    case result::TYPE_NUMERIC: {
      // The low 16 bits hold the scale, as packed by map_declared_type. With scale 2 an integer 5
      // becomes "5.00" and a real 2.5 becomes "2.50".
      int scale = col.precision == -1 ? -1 : (col.precision & 0xffff);
      char buf[512];
      if (sc == SQLITE_INTEGER) {
        auto r = std::to_chars(buf, buf + sizeof buf, iv);
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        if (scale > 0) {
          out.push_back('.');
          out.append(static_cast<size_t>(std::min(scale, 400)), '0');
        }
      } else if (sc == SQLITE_FLOAT) {
        // to_chars gives the same digits as printf's "%.*f" / "%.15g", several times faster: a
        // NUMERIC column of a million rows is formatted here once per value.
        auto r = scale >= 0 ? std::to_chars(buf, buf + sizeof buf, dv, std::chars_format::fixed,
                                            std::min(scale, 300))
                            : std::to_chars(buf, buf + sizeof buf, dv, std::chars_format::general, 15);
        // A huge value with a large scale can need more than 512 characters, for instance 1e300
        // with 300 decimals. The short exponent form is sent then.
        if (r.ec != std::errc()) {
          int n = std::snprintf(buf, sizeof buf, "%.15g", dv);
          out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
        } else {
          out.append(buf, static_cast<size_t>(r.ptr - buf));
        }
      } else {
        // d only proves that the text is a number. The text itself is sent, trimmed, so its digits
        // do not pass through a double and are not rounded or padded to the scale.
        double d;
        if (!parse_double(tv, d)) return bad(tv);
        out.append(trim(tv));
      }
      return true;
    }
    case result::TYPE_FLOAT: {
      double d;
      if (!real(d)) return false;
      float f = static_cast<float>(d);
      uint32_t u;
      // Copies the bit pattern, so that append_be can order the bytes of the float like those of
      // an integer.
      std::memcpy(&u, &f, 4);
      append_be(out, u, 4);
      return true;
    }
    case result::TYPE_DOUBLE: {
      double d;
      if (!real(d)) return false;
      uint64_t u;
      std::memcpy(&u, &d, 8);
      append_be(out, u, 8);
      return true;
    }
    case result::TYPE_DATE: {
      // A number stored in a DATE column arrives as its text form, so 2460000 fails both parsers
      // and is refused instead of being taken as a day count.
      int64_t days, ms;
      int32_t d32;
      if (fixed_datetime(tv, days, ms))
        d32 = static_cast<int32_t>(days);
      else if (!parse_date(tv, d32))
        return bad(tv);
      append_be(out, static_cast<uint32_t>(d32), 4);
      return true;
    }
    case result::TYPE_TIME: {
      int64_t ms;
      int32_t m32;
      if (fixed_time(tv, ms))
        m32 = static_cast<int32_t>(ms);
      else if (!parse_time(tv, m32))
        return bad(tv);
      append_be(out, static_cast<uint32_t>(m32), 4);
      return true;
    }
    case result::TYPE_DATETIME: {
      // The fixed form has four-digit years, so the product cannot overflow; day number 2 with
      // 00:00:01 gives 172801000. The general parser does its own range check and overwrites ms.
      int64_t days, ms;
      if (fixed_datetime(tv, days, ms))
        ms += days * 86400000;
      else if (!parse_datetime(tv, ms))
        return bad(tv);
      append_be(out, static_cast<uint64_t>(ms), 8);
      return true;
    }
    default:  // texts (CHAR, CLOB, GUID) and bytes (BINARY, BLOB) go as they are
      out.append(tv);
      return true;
  }
}

bool encode_value(sqlite3_stmt* st, int i, const WireCol& col, std::string& out, bool& is_null,
                  std::string& why) {
  RawRows raw;
  if (!take_value(st, i, col.type, raw)) {
    why = "out of memory reading column " + col.name;
    return false;
  }
  // Reading starts at the front, since raw is new and holds just this value. It lives until the
  // return, by which time encode_value has copied what it needs into out.
  const char* p = raw.buf.data();
  return encode_value(p, col, out, is_null, why);
}

bool text_fits_type(std::string_view t, int32_t type) {
  int64_t i;
  double d;
  int32_t d32;
  int64_t d64;
  bool b;
  switch (type) {
    case result::TYPE_BOOLEAN: return boolean_text(t, b);
    case result::TYPE_TINYINT:
    case result::TYPE_SMALLINT:
    case result::TYPE_INTEGER:
    case result::TYPE_BIGINT: return parse_int64(t, i) && fits_width(i, int_width(type));
    case result::TYPE_NUMERIC:
    case result::TYPE_FLOAT:
    case result::TYPE_DOUBLE: return parse_double(t, d);
    case result::TYPE_DATE: return parse_date(t, d32);
    case result::TYPE_TIME: return parse_time(t, d32);
    case result::TYPE_DATETIME: return parse_datetime(t, d64);
    default: return true;
  }
}

}  // namespace vorn::server
