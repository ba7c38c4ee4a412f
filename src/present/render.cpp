// Value rendering (see render.h): one switch over the type codes, the calendar conversion, the
// date-format family, the interval forms with their sign rule, and the hex form.
//
// Sections: number formatting helpers; calendar; dates; intervals; the per-type switch.
#include "present/render.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "result/calendar.h"
#include "result/result.h"

namespace vorn::present {

using namespace result;  // the model this layer reads
namespace {

// ---- number formatting -------------------------------------------------------------------

// Appends a sign and a magnitude as printf's "%*d" / "%0*d" would print the signed value; a
// separate sign flag lets the interval forms show "-0" for a negative value whose leading field
// is 0.
void append_signed(std::string& out, bool negative, uint64_t magnitude, int width, bool zero_pad) {
  char digits[24];
  int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  int len = n + (negative ? 1 : 0);
  if (width > len && !zero_pad) out.append(static_cast<size_t>(width - len), ' ');
  if (negative) out.push_back('-');
  if (width > len && zero_pad) out.append(static_cast<size_t>(width - len), '0');
  out.append(digits, static_cast<size_t>(n));
}

uint64_t magnitude_of(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// "%02d"-style unsigned field; the common two-digit case without the general loop.
void append_2(std::string& out, uint64_t v) {
  if (v >= 100) {
    append_signed(out, false, v, 2, true);
    return;
  }
  const char pair[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  out.append(pair, 2);
}

// "%.*e" as printf writes it (correctly rounded, at least two exponent digits, "inf"/"nan"),
// through std::to_chars, which produces the same text several times faster than snprintf.
// `width` right-aligns with blanks as "%18.16e" does (only "inf" and "nan" are ever that short).
void append_scientific(std::string& out, double v, int precision, int width = 0) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
  if (ec != std::errc{}) return;
  auto n = static_cast<int>(end - buf);
  if (n < width) out.append(static_cast<size_t>(width - n), ' ');
  out.append(buf, static_cast<size_t>(n));
}

// The one form to_chars has no equivalent for ("%02.6g"): snprintf into a stack buffer.
void append_printf_double(std::string& out, const char* format, double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, v);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A number of the value's bytes at `data` (host order, not aligned: see result.h).
template <typename T>
T read(const char* data) {
  T v;
  std::memcpy(&v, data, sizeof(T));
  return v;
}

// The bytes of a text value up to its first NUL, as "%s" prints it.
std::string_view text_of(const char* data, int32_t length) {
  return std::string_view(data, ::strnlen(data, static_cast<size_t>(length)));
}

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

std::string_view column_label(std::string_view name) {
  size_t at = name.find('%');
  if (at == std::string_view::npos) at = name.find('.');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

void append_int(std::string& out, int64_t v, int width, bool zero_pad) {
  append_signed(out, v < 0, magnitude_of(v), width, zero_pad);
}

void append_type_text(std::string& out, int32_t type, int32_t precision) {
  out.append(data_type_name(type));
  if (type == TYPE_NUMERIC && precision != -1) {
    auto p = static_cast<uint32_t>(precision);
    out.push_back('(');
    append_int(out, static_cast<int64_t>(p >> 16));
    out.push_back(',');
    append_int(out, static_cast<int64_t>(p & 0xFFFF));
    out.push_back(')');
  } else if (type == TYPE_CHAR || type == TYPE_31) {
    out.push_back('(');
    append_int(out, precision);
    out.push_back(')');
  }
}

void render_hex(std::string& out, const char* data, int32_t length, Place place) {
  int32_t n = (data == nullptr || length < 1) ? 0 : (length < HEX_FORM_MAX_BYTES ? length : HEX_FORM_MAX_BYTES);
  if (place != Place::EXPORT && n == 0) {
    out.append("<NULL> ");
    return;
  }
  out.push_back('<');
  for (int32_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 15]);
  }
  out.append(place == Place::EXPORT ? ">|" : "> ");
}

namespace {

// ---- dates ---------------------------------------------------------------------------------

bool is_permutation_123(const DateFormat& f) {
  int seen = 0;
  for (int p : {f.year_pos, f.month_pos, f.day_pos}) {
    if (p < 1 || p > 3) return false;
    seen |= 1 << p;
  }
  return seen == 0b1110;
}

void append_era(std::string& out, const CivilTime& t, int width) {
  // Year 0 is 1 BC: a year of 0 or less is written as 1 minus the year.
  int64_t shown = t.year >= 1 ? t.year : 1 - static_cast<int64_t>(t.year);
  append_signed(out, false, static_cast<uint64_t>(shown), width, true);
}

void append_time_of_day(std::string& out, int32_t ms) {
  append_2(out, static_cast<uint64_t>(ms / 3'600'000));
  out.push_back(':');
  append_2(out, static_cast<uint64_t>(ms / 60'000 % 60));
  out.push_back(':');
  append_2(out, static_cast<uint64_t>(ms / 1000 % 60));
  out.push_back('.');
  append_signed(out, false, static_cast<uint64_t>(ms % 1000), 3, true);
}

void append_zone(std::string& out, int32_t offset_minutes) {
  out.append(offset_minutes >= 0 ? " +" : " -");
  uint64_t m = magnitude_of(offset_minutes);
  append_2(out, m / 60);
  out.push_back(':');
  append_2(out, m % 60);
}

// The date-format family of the screen and spool: the date in DATE_FORMAT order (the default
// year-month-day with "-" when none is set), then for date-time values datef_p3 and the time,
// the era, the zone if any, and the closing blank.
void append_date_family(std::string& out, int64_t ms, const DateFormat& f, bool with_time,
                        bool with_zone, int32_t zone) {
  CivilTime t = civil_from_ms(ms);
  bool formatted = f.set && is_permutation_123(f);
  if (!formatted) {
    append_era(out, t, 4);
    out.push_back('-');
    append_2(out, static_cast<uint64_t>(t.month));
    out.push_back('-');
    append_2(out, static_cast<uint64_t>(t.day));
  } else {
    for (int pos = 1; pos <= 3; ++pos) {
      if (pos == 2) out.append(f.datef_p1);
      if (pos == 3) out.append(f.datef_p2);
      if (f.year_pos == pos) append_era(out, t, 4);
      else if (f.month_pos == pos) append_2(out, static_cast<uint64_t>(t.month));
      else append_2(out, static_cast<uint64_t>(t.day));
    }
    if (with_time) out.append(f.datef_p3);
  }
  if (with_time) {
    out.push_back(' ');
    append_time_of_day(out, t.ms_of_day);
  }
  out.append(t.year >= 1 ? " AD" : " BC");
  if (with_zone) append_zone(out, zone);
  out.push_back(' ');
}

// The export form of DATE and DATETIME: fixed year-month-day whatever DATE_FORMAT says.
void append_date_export(std::string& out, int64_t ms, bool with_time) {
  CivilTime t = civil_from_ms(ms);
  append_era(out, t, 4);
  out.push_back('-');
  append_2(out, static_cast<uint64_t>(t.month));
  out.push_back('-');
  append_2(out, static_cast<uint64_t>(t.day));
  if (with_time) {
    out.push_back(' ');
    append_time_of_day(out, t.ms_of_day);
  }
  out.append(t.year >= 1 ? " AD|" : " BC|");
}

// DATETIME WITH TIME ZONE: local milliseconds = (microseconds + offset in microseconds) / 1000,
// truncated toward zero; the sum is taken in 128 bits so that no stored value overflows it.
int64_t zoned_ms(int64_t micros, int16_t offset) {
  __int128 local = static_cast<__int128>(micros) + static_cast<__int128>(offset) * 60'000'000;
  return static_cast<int64_t>(local / 1000);
}

// ---- intervals -----------------------------------------------------------------------------

constexpr int64_t US_PER_SECOND = 1'000'000;
constexpr int64_t US_PER_MINUTE = 60 * US_PER_SECOND;

// Interval fields: every field after the leading one is taken from the magnitude; the leading
// field carries the sign, also when it is 0.
void render_interval32(std::string& out, int32_t type, int32_t v, char end) {
  bool neg = v < 0;
  uint64_t m = magnitude_of(v);
  switch (type) {
    case 15: case 17: case 20: case 23:  // years, months, hours, minutes: "%10d"
      append_signed(out, neg, m, 10, false);
      break;
    case 18:  // days: "%d"
      append_signed(out, neg, m, 0, false);
      break;
    case 16:  // years-months: "%9d-%02d"
      append_signed(out, neg, m / 12, 9, false);
      out.push_back('-');
      append_2(out, m % 12);
      break;
    case 19:  // days-hours: "%8d %02d"
      append_signed(out, neg, m / 24, 8, false);
      out.push_back(' ');
      append_2(out, m % 24);
      break;
    case 21:  // days-minutes: "%7d %02d:%02d"
      append_signed(out, neg, m / 1440, 7, false);
      out.push_back(' ');
      append_2(out, m / 60 % 24);
      out.push_back(':');
      append_2(out, m % 60);
      break;
    case 22:  // hours-minutes: "%8d:%02d"
      append_signed(out, neg, m / 60, 8, false);
      out.push_back(':');
      append_2(out, m % 60);
      break;
  }
  out.push_back(end);
}

void append_seconds_fraction(std::string& out, uint64_t m) {
  append_2(out, m / US_PER_SECOND % 60);
  out.push_back('.');
  append_signed(out, false, m % US_PER_SECOND, 6, true);
}

void render_interval64(std::string& out, int32_t type, int64_t v, Place place) {
  bool neg = v < 0;
  bool exp = place == Place::EXPORT;
  uint64_t m = magnitude_of(v);
  uint64_t minutes = m / US_PER_MINUTE;
  // The zero-padded forms carry the sign in a column of their own: "-" when negative, else a
  // blank on screen and nothing in an export field.
  if (type != 27) {
    if (neg) out.push_back('-');
    else if (!exp) out.push_back(' ');
  }
  switch (type) {
    case 24:  // days hours:minutes:seconds.micros
      append_signed(out, false, minutes / 1440, 7, true);
      out.push_back(' ');
      append_2(out, minutes / 60 % 24);
      out.push_back(':');
      append_2(out, minutes % 60);
      out.push_back(':');
      append_seconds_fraction(out, m);
      break;
    case 25:  // hours (unlimited):minutes:seconds.micros
      append_signed(out, false, minutes / 60, 7, true);
      out.push_back(':');
      append_2(out, minutes % 60);
      out.push_back(':');
      append_seconds_fraction(out, m);
      break;
    case 26:  // minutes (unlimited):seconds.micros
      append_signed(out, false, minutes, 7, true);
      out.push_back(':');
      append_seconds_fraction(out, m);
      break;
    case 27:  // seconds.micros: screen "%d.%06d", export "%09d.%06d"
      append_signed(out, neg, m / US_PER_SECOND, exp ? 9 : 0, exp);
      out.push_back('.');
      append_signed(out, false, m % US_PER_SECOND, 6, true);
      break;
  }
  out.push_back(exp ? '|' : ' ');
}

// A text with every line feed written as "^%" (export fields are one line each).
void append_export_text(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.append(text.substr(from, at - from));
    out.append("^%");
  }
  out.append(text.substr(from));
}

void append_doubles(std::string& out, char tag, const char* data, int count, char end) {
  out.push_back(tag);
  out.push_back('(');
  for (int i = 0; i < count; ++i) {
    double d;
    std::memcpy(&d, data + 8 * i, 8);
    if (i > 0) out.push_back(',');
    append_scientific(out, d, 16, 18);
  }
  out.push_back(')');
  out.push_back(end);
}

}  // namespace

// ---- the per-type switch -------------------------------------------------------------------

void render_value(std::string& out, int32_t type, const char* data, int32_t length,
                  const ConsoleSettings& settings, Place place) {
  const bool exp = place == Place::EXPORT;
  const char end = exp ? '|' : ' ';
  const bool null = data == nullptr || length < 1;

  // Types whose form ignores NULL-ness.
  switch (type) {
    case 1:
      if (exp) render_hex(out, data, length, place);
      else out.append("<NULL> ");
      return;
    case 32:
      if (exp) {
        out.append("<CLOB>|");
        return;
      }
      break;
    case 33:
      out.append(exp ? "<BINARY>|" : "<BINARY> ");
      return;
    case 34:
      out.append(exp ? "<BLOB>|" : "<BLOB> ");
      return;
    case 12: case 14: case 29:
      if (exp) {
        render_hex(out, data, length, place);
        return;
      }
      break;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 13:
    case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case 24: case 25: case 26: case 27: case 30: case 31: case 35: case 36: case 37: case 45:
      break;
    default:  // 0 EMPTY, 28 ROWVERSION, 38-44 and every unknown code
      render_hex(out, data, length, place);
      return;
  }

  if (null) {
    if (exp) {
      out.push_back('|');
    } else {
      out.append(settings.null_text);
      if (type == 29) out.push_back(' ');
    }
    return;
  }

  // A number-typed value shorter than its width: show what arrived rather than read past it.
  // (Every code left here is one of the table's, so it indexes the table directly.)
  if (length < static_cast<int32_t>(DATA_TYPES[static_cast<size_t>(type)].size)) {
    render_hex(out, data, length, place);
    return;
  }

  switch (type) {
    case 2:
      out.push_back(data[0]);
      out.push_back(end);
      return;
    case 3:
      append_int(out, read<int8_t>(data));
      out.push_back(end);
      return;
    case 4:
      append_int(out, read<int16_t>(data));
      out.push_back(end);
      return;
    case 5:
      append_int(out, read<int32_t>(data));
      out.push_back(end);
      return;
    case 6:
      append_int(out, read<int64_t>(data));
      if (place != Place::SPOOL) out.push_back(end);
      return;
    case 7:
      out.append(text_of(data, length));
      if (exp) out.push_back('|');
      return;
    case 8: {
      double d = read<float>(data);
      if (exp || std::isfinite(d)) {
        append_scientific(out, d, 6);
        out.push_back(end);
        return;
      }
      // NaN is not an infinity: it is shown as such rather than as "-Infinity".
      out.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      if (place == Place::SPOOL) out.push_back(' ');
      return;
    }
    case 9:
      append_scientific(out, read<double>(data), 6);
      out.push_back(end);
      return;
    case 10: {
      int64_t ms = static_cast<int64_t>(read<int32_t>(data)) * MS_PER_DAY;
      if (exp) append_date_export(out, ms, false);
      else append_date_family(out, ms, settings.datef, false, false, 0);
      return;
    }
    case 11: {
      int32_t ms = read<int32_t>(data);
      // printf's "%02d" of each truncated quotient, also for a (malformed) negative count.
      append_int(out, ms / 3'600'000, 2, true);
      out.push_back(':');
      append_int(out, ms / 60'000 % 60, 2, true);
      out.push_back(':');
      append_int(out, ms / 1000 % 60, 2, true);
      out.push_back('.');
      append_int(out, ms % 1000, 3, true);
      out.push_back(end);
      return;
    }
    case 12: {
      int32_t ms = read<int32_t>(data);
      int16_t offset = read<int16_t>(data + 4);
      int64_t local = (static_cast<int64_t>(ms) + static_cast<int64_t>(offset) * 60'000) % MS_PER_DAY;
      if (local < 0) local += MS_PER_DAY;
      append_int(out, local / 3'600'000);
      out.push_back(':');
      append_2(out, static_cast<uint64_t>(local / 60'000 % 60));
      out.push_back(':');
      append_printf_double(out, "%02.6g", static_cast<double>(local % 60'000) / 1000);
      append_zone(out, offset);
      return;
    }
    case 13: {
      int64_t ms = read<int64_t>(data);
      if (exp) append_date_export(out, ms, true);
      else append_date_family(out, ms, settings.datef, true, false, 0);
      return;
    }
    case 14: {
      int16_t offset = read<int16_t>(data + 8);
      append_date_family(out, zoned_ms(read<int64_t>(data), offset), settings.datef, true, true, offset);
      return;
    }
    case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
      render_interval32(out, type, read<int32_t>(data), end);
      return;
    case 24: case 25: case 26: case 27:
      render_interval64(out, type, read<int64_t>(data), place);
      return;
    case 29:
      out.push_back('<');
      out.append(text_of(data, length));
      out.append("> ");
      return;
    case 30: case 31: case 45:
      if (exp) {
        append_export_text(out, text_of(data, length));
        out.push_back('|');
      } else {
        out.append(text_of(data, length));
      }
      return;
    case 32:
      out.append(text_of(data, length));
      return;
    case 35: case 37:
      append_doubles(out, type == 35 ? 'G' : 'B', data, 4, end);
      return;
    case 36:
      append_doubles(out, 'P', data, 2, end);
      return;
  }
}

}  // namespace vorn::present
