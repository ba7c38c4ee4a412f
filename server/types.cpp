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

std::string normalise(std::string_view decl, std::string& args) {
  std::string base;
  size_t paren = decl.find('(');
  std::string_view head = decl.substr(0, paren);
  bool space = false;
  for (char c : head) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !base.empty();
      continue;
    }
    if (space) base.push_back(' ');
    space = false;
    base.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  args.clear();
  if (paren != std::string_view::npos) {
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
  if (!std::isdigit(static_cast<unsigned char>(*a))) return 0;
  p = std::strtol(a, &end, 10);
  while (*end == ' ') ++end;
  if (*end != ',') return 1;
  ++end;
  while (*end == ' ') ++end;
  if (!std::isdigit(static_cast<unsigned char>(*end))) return 1;
  s = std::strtol(end, nullptr, 10);
  return 2;
}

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
    if (i - start >= 12) return false;
    v = v * 10 + (s[i++] - '0');
  }
  return n == 0 ? i > start : i - start == n;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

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
  if (!digits(s, i, 0, y) || i - ys < 4) return false;
  if (i >= s.size() || s[i++] != '-' || !digits(s, i, 2, m) || i >= s.size() || s[i++] != '-' ||
      !digits(s, i, 2, d))
    return false;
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
        if (n < 3) frac = frac * 10 + (s[i] - '0');
        ++n;
        ++i;
      }
      if (i == fs) return false;
      for (; n < 3; ++n) frac *= 10;
    }
  }
  if (h > 23 || mi > 59 || se > 59) return false;
  ms = ((h * 60 + mi) * 60 + se) * 1000 + frac;
  return true;
}

// Appends the low bytes bytes of v, big-endian (bytes 1, 2, 4 or 8).
void append_be(std::string& out, uint64_t v, int bytes) {
  char b[8];
  result::store_be(b, v);
  out.append(b + 8 - bytes, static_cast<size_t>(bytes));
}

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
  if (width >= 8) return true;
  const int64_t hi = (int64_t{1} << (8 * width - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

}  // namespace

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
    if (!time_part(s, i, ms) || i != s.size()) return false;
  }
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
  ms = d * 86400000 + t;
  return true;
}

bool parse_int64(std::string_view s, int64_t& v) {
  std::string t(trim(s));
  if (t.empty()) return false;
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

bool encode_value(sqlite3_stmt* st, int i, const WireCol& col, std::string& out, bool& is_null,
                  std::string& why) {
  int sc = sqlite3_column_type(st, i);
  is_null = sc == SQLITE_NULL;
  if (is_null) return true;
  auto text = [&] {
    const unsigned char* p = sqlite3_column_text(st, i);
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<size_t>(sqlite3_column_bytes(st, i)));
  };
  auto bad = [&](std::string_view v) {
    why = "value '" + std::string(v.substr(0, 60)) + "' of column " + col.name + " is not a valid " +
          family_name(col.type);
    return false;
  };
  auto integer = [&](int64_t& v) -> bool {
    if (sc == SQLITE_INTEGER) {
      v = sqlite3_column_int64(st, i);
      return true;
    }
    if (sc == SQLITE_FLOAT) {
      double d = sqlite3_column_double(st, i);
      if (d != std::floor(d) || std::fabs(d) > 9.2e18) return bad(text());
      v = static_cast<int64_t>(d);
      return true;
    }
    if (!parse_int64(text(), v)) return bad(text());
    return true;
  };
  auto ranged = [&](int bytes) {
    int64_t v;
    if (!integer(v)) return false;
    if (!fits_width(v, bytes)) {
      why =
          "value " + std::to_string(v) + " of column " + col.name + " does not fit " + family_name(col.type);
      return false;
    }
    append_be(out, static_cast<uint64_t>(v), bytes);
    return true;
  };
  auto real = [&](double& d) -> bool {
    if (sc == SQLITE_INTEGER || sc == SQLITE_FLOAT) {
      d = sqlite3_column_double(st, i);
      return true;
    }
    if (!parse_double(text(), d)) return bad(text());
    return true;
  };

  switch (col.type) {
    case result::TYPE_BOOLEAN: {
      bool v;
      if (sc == SQLITE_INTEGER || sc == SQLITE_FLOAT)
        v = sqlite3_column_double(st, i) != 0;
      else if (!boolean_text(text(), v))
        return bad(text());
      out.push_back(v ? '1' : '0');
      return true;
    }
    case result::TYPE_TINYINT:
    case result::TYPE_SMALLINT:
    case result::TYPE_INTEGER:
    case result::TYPE_BIGINT: return ranged(int_width(col.type));
    case result::TYPE_NUMERIC: {
      int scale = col.precision == -1 ? -1 : (col.precision & 0xffff);
      char buf[512];
      if (sc == SQLITE_INTEGER) {
        long long v = sqlite3_column_int64(st, i);
        int n = std::snprintf(buf, sizeof buf, "%lld", v);
        out.append(buf, static_cast<size_t>(n));
        if (scale > 0) {
          out.push_back('.');
          out.append(static_cast<size_t>(std::min(scale, 400)), '0');
        }
      } else if (sc == SQLITE_FLOAT) {
        // to_chars gives the same digits as printf's "%.*f" / "%.15g", several times faster: a
        // NUMERIC column of a million rows is formatted here once per value.
        double d = sqlite3_column_double(st, i);
        auto r = scale >= 0
                     ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, std::min(scale, 300))
                     : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
        if (r.ec != std::errc()) {
          int n = std::snprintf(buf, sizeof buf, "%.15g", d);
          out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
        } else {
          out.append(buf, static_cast<size_t>(r.ptr - buf));
        }
      } else {
        double d;
        std::string_view t = text();
        if (!parse_double(t, d)) return bad(t);
        out.append(trim(t));
      }
      return true;
    }
    case result::TYPE_FLOAT: {
      double d;
      if (!real(d)) return false;
      float f = static_cast<float>(d);
      uint32_t u;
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
      int32_t days;
      if (!parse_date(text(), days)) return bad(text());
      append_be(out, static_cast<uint32_t>(days), 4);
      return true;
    }
    case result::TYPE_TIME: {
      int32_t ms;
      if (!parse_time(text(), ms)) return bad(text());
      append_be(out, static_cast<uint32_t>(ms), 4);
      return true;
    }
    case result::TYPE_DATETIME: {
      int64_t ms;
      if (!parse_datetime(text(), ms)) return bad(text());
      append_be(out, static_cast<uint64_t>(ms), 8);
      return true;
    }
    case result::TYPE_BINARY:
    case result::TYPE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      int n = sqlite3_column_bytes(st, i);
      if (n > 0) out.append(static_cast<const char*>(p), static_cast<size_t>(n));
      return true;
    }
    default:  // texts: CHAR, CLOB, GUID
      out.append(text());
      return true;
  }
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
