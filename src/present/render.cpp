// Value rendering (see render.h): one small function per type family, chosen through the family
// the type table gives a code, with the date forms, the interval forms with their sign rule, and
// the hex form they share. A new type is one row of the type table (result/types.h); a new way
// of showing values is one function here and its row in RENDERERS.
//
// Sections: number formatting helpers; the public helpers; what every family shares; dates and
// times; intervals; the families; the family table.
#include "present/render.h"

#include <array>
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

// Writes v as exactly n decimal digits, zero-padded, at p (v below 10^n).
inline char* put_digits(char* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

// The exact powers of ten a double holds.
constexpr double EXACT_POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int EXACT_POW10_MAX = 22;

// "%.6e" of a finite non-zero v whose seven digits one multiplication or division by an exact
// power of ten decides: the scaled value y = |v| * 10^(6-e) in [1e6, 1e7) is then off the exact
// one by at most half an ulp (about 1e-9), so a fraction of y that far from one half rounds as
// the exact value does. False (nothing written) for everything else, which to_chars then writes:
// a listing of doubles spends most of its time in the general routine otherwise.
bool append_e6_decided(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!std::isfinite(a) || a == 0) return false;
  int binary_exponent = 0;
  std::frexp(a, &binary_exponent);
  int e = static_cast<int>(std::floor((binary_exponent - 1) * 0.30102999566398120));  // about log10(a)
  for (int tries = 0; tries < 3; ++tries) {
    const int k = 6 - e;
    if (k > EXACT_POW10_MAX || -k > EXACT_POW10_MAX) return false;
    const double y = k >= 0 ? a * EXACT_POW10[k] : a / EXACT_POW10[-k];
    if (y < 1e6) {
      --e;
      continue;
    }
    if (y >= 1e7) {
      ++e;
      continue;
    }
    const double whole = std::floor(y);
    const double fraction = y - whole;  // exact: both lie in the same binade
    if (std::fabs(fraction - 0.5) < 1e-6) return false;
    auto digits = static_cast<uint32_t>(whole) + (fraction > 0.5 ? 1 : 0);
    if (digits == 10'000'000) {  // 9.9999995... rounds up to the next power of ten
      digits = 1'000'000;
      ++e;
    }
    char buf[24];
    char* p = buf;
    if (std::signbit(v)) *p++ = '-';
    char seven[7];
    put_digits(seven, digits, 7);
    *p++ = seven[0];
    *p++ = '.';
    std::memcpy(p, seven + 1, 6);
    p += 6;
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    const int ue = e < 0 ? -e : e;  // two digits: |e| is at most 6 + EXACT_POW10_MAX
    *p++ = static_cast<char>('0' + ue / 10);
    *p++ = static_cast<char>('0' + ue % 10);
    out.append(buf, static_cast<size_t>(p - buf));
    return true;
  }
  return false;
}

// "%.*e" as printf writes it (correctly rounded, at least two exponent digits, "inf"/"nan"),
// through std::to_chars, which produces the same text several times faster than snprintf.
// `width` right-aligns with blanks as "%18.16e" does (only "inf" and "nan" are ever that short).
void append_scientific(std::string& out, double v, int precision, int width = 0) {
  if (precision == 6 && width == 0 && append_e6_decided(out, v)) return;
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
  int32_t n =
      (data == nullptr || length < 1) ? 0 : (length < HEX_FORM_MAX_BYTES ? length : HEX_FORM_MAX_BYTES);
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

// ---- what every family shares --------------------------------------------------------------

// One value as a family function sees it: the FieldValue's bytes and what the type table says of
// its code. Passed by value: it travels in registers through the family table's call.
struct Cell {
  const char* data;  // NUL-terminated; may be null when the value is NULL
  int32_t length;
  uint8_t size;  // the type's width (DataTypeInfo::size)
  ValueForm form;
  bool null() const { return data == nullptr || length < 1; }  // no bytes
};
static_assert(sizeof(Cell) <= 16, "two registers");

constexpr char end_of(Place place) { return place == Place::EXPORT ? '|' : ' '; }

[[gnu::noinline]] void show_null_or_short(std::string& out, const Cell& v, const ConsoleSettings& s,
                                          Place place) {
  if (v.null()) {
    if (place == Place::EXPORT)
      out.push_back('|');
    else
      out.append(s.null_text);
  } else {
    render_hex(out, v.data, v.length, place);
  }
}

// The common start of every family that interprets its bytes: a NULL is the NULL text on screen
// and in the spool and an empty field in an export; a value shorter than its type's width is
// shown in the hex form rather than read past its end. True when that was the whole value.
// The test is inline, as every cell of a listing passes here; what it then writes is not.
inline bool null_or_short(std::string& out, const Cell& v, const ConsoleSettings& s, Place place) {
  if (v.data != nullptr && v.length >= 1 && v.length >= static_cast<int32_t>(v.size)) return false;
  show_null_or_short(out, v, s, place);
  return true;
}

// ---- dates and times -----------------------------------------------------------------------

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

// The year-month-day form of the years 1 to 9999, with its time and era, in one append: a listing
// of date-times spends a tenth of its time in the field-by-field form otherwise. False (nothing
// written) for other years.
bool append_plain_date(std::string& out, const CivilTime& t, bool with_time) {
  if (t.year < 1 || t.year > 9999) return false;
  char buf[32];
  char* p = put_digits(buf, static_cast<uint32_t>(t.year), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<uint32_t>(t.month), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<uint32_t>(t.day), 2);
  if (with_time) {
    const auto ms = static_cast<uint32_t>(t.ms_of_day);
    *p++ = ' ';
    p = put_digits(p, ms / 3'600'000, 2);
    *p++ = ':';
    p = put_digits(p, ms / 60'000 % 60, 2);
    *p++ = ':';
    p = put_digits(p, ms / 1000 % 60, 2);
    *p++ = '.';
    p = put_digits(p, ms % 1000, 3);
  }
  std::memcpy(p, " AD", 3);
  out.append(buf, static_cast<size_t>(p + 3 - buf));
  return true;
}

// The one date form of every place: the date in DATE_FORMAT order when `format` is given and
// usable (set, with the three positions a permutation of 1..3), otherwise year-month-day with
// "-"; for date-time values the format's datef_p3 (formatted only), a blank and the time; the
// era; the zone if any; then `end`. The export passes no format: its fields are always
// year-month-day.
void append_date(std::string& out, int64_t ms, const DateFormat* format, bool with_time, const int16_t* zone,
                 char end) {
  CivilTime t = civil_from_ms(ms);
  const bool plain = format == nullptr || !format->set || !is_permutation_123(*format);
  if (!plain || !append_plain_date(out, t, with_time)) {
    if (plain) {
      append_era(out, t, 4);
      out.push_back('-');
      append_2(out, static_cast<uint64_t>(t.month));
      out.push_back('-');
      append_2(out, static_cast<uint64_t>(t.day));
    } else {
      const DateFormat& f = *format;
      for (int pos = 1; pos <= 3; ++pos) {
        if (pos == 2) out.append(f.datef_p1);
        if (pos == 3) out.append(f.datef_p2);
        if (f.year_pos == pos)
          append_era(out, t, 4);
        else if (f.month_pos == pos)
          append_2(out, static_cast<uint64_t>(t.month));
        else
          append_2(out, static_cast<uint64_t>(t.day));
      }
      if (with_time) out.append(f.datef_p3);
    }
    if (with_time) {
      out.push_back(' ');
      append_time_of_day(out, t.ms_of_day);
    }
    out.append(t.year >= 1 ? " AD" : " BC");
  }
  if (zone != nullptr) append_zone(out, *zone);
  out.push_back(end);
}

// DATE_FORMAT applies on screen and in the spool, never in an export field.
const DateFormat* format_for(const ConsoleSettings& s, Place place) {
  return place == Place::EXPORT ? nullptr : &s.datef;
}

// DATETIME WITH TIME ZONE: local milliseconds = (microseconds + offset in microseconds) / 1000,
// truncated toward zero; the sum is taken in 128 bits so that no stored value overflows it.
int64_t zoned_ms(int64_t micros, int16_t offset) {
  __int128 local = static_cast<__int128>(micros) + static_cast<__int128>(offset) * 60'000'000;
  return static_cast<int64_t>(local / 1000);
}

// ---- intervals -----------------------------------------------------------------------------
// Interval fields: every field after the leading one is taken from the magnitude; the leading
// field carries the sign, also when it is 0 ("-0").

constexpr int64_t US_PER_SECOND = 1'000'000;
constexpr int64_t US_PER_MINUTE = 60 * US_PER_SECOND;

// The 4-byte intervals, one layout each.
void field_layout(std::string& out, bool neg, uint64_t m) {
  append_signed(out, neg, m, 10, false);
}  // "%10d"
void days_layout(std::string& out, bool neg, uint64_t m) { append_signed(out, neg, m, 0, false); }  // "%d"

void years_months_layout(std::string& out, bool neg, uint64_t m) {  // "%9d-%02d"
  append_signed(out, neg, m / 12, 9, false);
  out.push_back('-');
  append_2(out, m % 12);
}

void days_hours_layout(std::string& out, bool neg, uint64_t m) {  // "%8d %02d"
  append_signed(out, neg, m / 24, 8, false);
  out.push_back(' ');
  append_2(out, m % 24);
}

void days_minutes_layout(std::string& out, bool neg, uint64_t m) {  // "%7d %02d:%02d"
  append_signed(out, neg, m / 1440, 7, false);
  out.push_back(' ');
  append_2(out, m / 60 % 24);
  out.push_back(':');
  append_2(out, m % 60);
}

void hours_minutes_layout(std::string& out, bool neg, uint64_t m) {  // "%8d:%02d"
  append_signed(out, neg, m / 60, 8, false);
  out.push_back(':');
  append_2(out, m % 60);
}

using Interval32Layout = void (*)(std::string&, bool, uint64_t);

template <Interval32Layout layout>
void render_interval32(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  int32_t x = read<int32_t>(v.data);
  layout(out, x < 0, magnitude_of(x));
  out.push_back(end_of(place));
}

// The 8-byte intervals but INTERVAL_S: zero-padded fields of the microsecond magnitude.
void append_seconds_fraction(std::string& out, uint64_t m) {
  append_2(out, m / US_PER_SECOND % 60);
  out.push_back('.');
  append_signed(out, false, m % US_PER_SECOND, 6, true);
}

void days_seconds_layout(std::string& out, uint64_t m) {  // days hours:minutes:seconds.micros
  uint64_t minutes = m / US_PER_MINUTE;
  append_signed(out, false, minutes / 1440, 7, true);
  out.push_back(' ');
  append_2(out, minutes / 60 % 24);
  out.push_back(':');
  append_2(out, minutes % 60);
  out.push_back(':');
  append_seconds_fraction(out, m);
}

void hours_seconds_layout(std::string& out, uint64_t m) {  // hours (unlimited):minutes:seconds.micros
  uint64_t minutes = m / US_PER_MINUTE;
  append_signed(out, false, minutes / 60, 7, true);
  out.push_back(':');
  append_2(out, minutes % 60);
  out.push_back(':');
  append_seconds_fraction(out, m);
}

void minutes_seconds_layout(std::string& out, uint64_t m) {  // minutes (unlimited):seconds.micros
  append_signed(out, false, m / US_PER_MINUTE, 7, true);
  out.push_back(':');
  append_seconds_fraction(out, m);
}

using Interval64Layout = void (*)(std::string&, uint64_t);

// The zero-padded forms carry the sign in a column of their own: "-" when negative, else a blank
// on screen and nothing in an export field.
template <Interval64Layout layout>
void render_interval64(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  int64_t x = read<int64_t>(v.data);
  if (x < 0)
    out.push_back('-');
  else if (place != Place::EXPORT)
    out.push_back(' ');
  layout(out, magnitude_of(x));
  out.push_back(end_of(place));
}

// INTERVAL_S, seconds.micros: screen "%d.%06d", export "%09d.%06d".
void render_interval_seconds(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  int64_t x = read<int64_t>(v.data);
  bool exp = place == Place::EXPORT;
  uint64_t m = magnitude_of(x);
  append_signed(out, x < 0, m / US_PER_SECOND, exp ? 9 : 0, exp);
  out.push_back('.');
  append_signed(out, false, m % US_PER_SECOND, 6, true);
  out.push_back(end_of(place));
}

// ---- the families --------------------------------------------------------------------------

// Bytes never interpreted, the NULL type's bytes in an export field, and the time zone types and
// GUID in an export field: the hex form, whatever the NULL setting.
void render_bytes(std::string& out, Cell v, const ConsoleSettings&, Place place) {
  render_hex(out, v.data, v.length, place);
}

void render_null_mark(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (place == Place::EXPORT)
    render_bytes(out, v, s, place);
  else
    out.append("<NULL> ");
}

void render_boolean(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  out.push_back(v.data[0]);
  out.push_back(end_of(place));
}

// TINYINT, SMALLINT and INTEGER differ only in the width their form reads.
void render_integer(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  switch (v.form) {
    case ValueForm::INT8: append_int(out, read<int8_t>(v.data)); break;
    case ValueForm::INT16: append_int(out, read<int16_t>(v.data)); break;
    default: append_int(out, read<int32_t>(v.data)); break;
  }
  out.push_back(end_of(place));
}

// The spool copy of a BIGINT has no trailing blank.
void render_bigint(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  append_int(out, read<int64_t>(v.data));
  if (place != Place::SPOOL) out.push_back(end_of(place));
}

// Decimal text as the server sent it, with no blank after it on screen.
void render_decimal(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  out.append(text_of(v.data, v.length));
  if (place == Place::EXPORT) out.push_back('|');
}

void render_float(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  double d = read<float>(v.data);
  if (place == Place::EXPORT || std::isfinite(d)) {
    append_scientific(out, d, 6);
    out.push_back(end_of(place));
    return;
  }
  // NaN is not an infinity: it is shown as such rather than as "-Infinity".
  out.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  if (place == Place::SPOOL) out.push_back(' ');
}

void render_double(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  append_scientific(out, read<double>(v.data), 6);
  out.push_back(end_of(place));
}

void render_date(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  int64_t ms = static_cast<int64_t>(read<int32_t>(v.data)) * MS_PER_DAY;
  append_date(out, ms, format_for(s, place), false, nullptr, end_of(place));
}

void render_time(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  int32_t ms = read<int32_t>(v.data);
  // printf's "%02d" of each truncated quotient, also for a (malformed) negative count.
  append_int(out, ms / 3'600'000, 2, true);
  out.push_back(':');
  append_int(out, ms / 60'000 % 60, 2, true);
  out.push_back(':');
  append_int(out, ms / 1000 % 60, 2, true);
  out.push_back('.');
  append_int(out, ms % 1000, 3, true);
  out.push_back(end_of(place));
}

// The local time of day, its seconds as "%02.6g", and the zone; no blank after it. An export
// field has the hex form instead.
void render_time_tz(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (place == Place::EXPORT) return render_bytes(out, v, s, place);
  if (null_or_short(out, v, s, place)) return;
  int32_t ms = read<int32_t>(v.data);
  int16_t offset = read<int16_t>(v.data + 4);
  int64_t local = (static_cast<int64_t>(ms) + static_cast<int64_t>(offset) * 60'000) % MS_PER_DAY;
  if (local < 0) local += MS_PER_DAY;
  append_int(out, local / 3'600'000);
  out.push_back(':');
  append_2(out, static_cast<uint64_t>(local / 60'000 % 60));
  out.push_back(':');
  append_printf_double(out, "%02.6g", static_cast<double>(local % 60'000) / 1000);
  append_zone(out, offset);
}

void render_datetime(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  append_date(out, read<int64_t>(v.data), format_for(s, place), true, nullptr, end_of(place));
}

// An export field has the hex form instead.
void render_datetime_tz(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (place == Place::EXPORT) return render_bytes(out, v, s, place);
  if (null_or_short(out, v, s, place)) return;
  int16_t offset = read<int16_t>(v.data + 8);
  append_date(out, zoned_ms(read<int64_t>(v.data), offset), &s.datef, true, &offset, ' ');
}

// "<text> " on screen, a NULL with one blank more than the NULL text; the hex form in an export.
void render_guid(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (place == Place::EXPORT) return render_bytes(out, v, s, place);
  if (null_or_short(out, v, s, place)) {
    if (v.null()) out.push_back(' ');
    return;
  }
  out.push_back('<');
  out.append(text_of(v.data, v.length));
  out.append("> ");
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

// Texts carry no blank after them on screen; in an export their line feeds are escaped.
void render_text(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  if (place == Place::EXPORT) {
    append_export_text(out, text_of(v.data, v.length));
    out.push_back('|');
  } else {
    out.append(text_of(v.data, v.length));
  }
}

// The text on screen; an export field names the type instead of carrying the large object.
void render_clob(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (place == Place::EXPORT) {
    out.append("<CLOB>|");
    return;
  }
  if (null_or_short(out, v, s, place)) return;
  out.append(text_of(v.data, v.length));
}

// Binary large objects are never shown, only named, NULL or not.
void render_binary(std::string& out, Cell, const ConsoleSettings&, Place place) {
  out.append(place == Place::EXPORT ? "<BINARY>|" : "<BINARY> ");
}

void render_blob(std::string& out, Cell, const ConsoleSettings&, Place place) {
  out.append(place == Place::EXPORT ? "<BLOB>|" : "<BLOB> ");
}

// "T(d,d,...)" with each double as "%18.16e".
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

template <char tag, int count>
void render_doubles(std::string& out, Cell v, const ConsoleSettings& s, Place place) {
  if (null_or_short(out, v, s, place)) return;
  append_doubles(out, tag, v.data, count, end_of(place));
}

// ---- the family table ----------------------------------------------------------------------

using RenderFn = void (*)(std::string& out, Cell v, const ConsoleSettings& s, Place place);

struct FamilyRenderer {
  TypeFamily family;
  RenderFn render;
};

using T = TypeFamily;
constexpr std::array<FamilyRenderer, TYPE_FAMILY_COUNT> RENDERERS = {{
    {T::BYTES, render_bytes},
    {T::NULL_MARK, render_null_mark},
    {T::BOOLEAN, render_boolean},
    {T::INTEGER, render_integer},
    {T::BIGINT, render_bigint},
    {T::DECIMAL, render_decimal},
    {T::FLOAT, render_float},
    {T::DOUBLE, render_double},
    {T::DATE, render_date},
    {T::TIME, render_time},
    {T::TIME_TZ, render_time_tz},
    {T::DATETIME, render_datetime},
    {T::DATETIME_TZ, render_datetime_tz},
    {T::INTERVAL_FIELD, render_interval32<field_layout>},
    {T::INTERVAL_DAYS, render_interval32<days_layout>},
    {T::INTERVAL_Y2M, render_interval32<years_months_layout>},
    {T::INTERVAL_D2H, render_interval32<days_hours_layout>},
    {T::INTERVAL_D2M, render_interval32<days_minutes_layout>},
    {T::INTERVAL_H2M, render_interval32<hours_minutes_layout>},
    {T::INTERVAL_D2S, render_interval64<days_seconds_layout>},
    {T::INTERVAL_H2S, render_interval64<hours_seconds_layout>},
    {T::INTERVAL_M2S, render_interval64<minutes_seconds_layout>},
    {T::INTERVAL_S, render_interval_seconds},
    {T::GUID, render_guid},
    {T::TEXT, render_text},
    {T::CLOB, render_clob},
    {T::BINARY, render_binary},
    {T::BLOB, render_blob},
    {T::DOUBLES4, render_doubles<'G', 4>},
    {T::POINT, render_doubles<'P', 2>},
    {T::BOX, render_doubles<'B', 4>},
}};

// Row n renders family n. A row left out shows as well: the rows after it are out of step, and a
// missing last row is value-initialised to family 0.
constexpr bool renderers_in_step() {
  for (size_t i = 0; i < RENDERERS.size(); ++i)
    if (static_cast<size_t>(RENDERERS[i].family) != i) return false;
  return true;
}
static_assert(renderers_in_step(), "RENDERERS: row n must render TypeFamily n");

}  // namespace

void render_value(std::string& out, int32_t type, const char* data, int32_t length,
                  const ConsoleSettings& settings, Place place) {
  const DataTypeInfo& info = data_type_info(type);
  RENDERERS[static_cast<size_t>(info.family)].render(out, Cell{data, length, info.size, info.form}, settings,
                                                     place);
}

}  // namespace vorn::present
