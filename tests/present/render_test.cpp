// Value rendering: every type code's screen, spool and export forms, the date-format family, the
// interval sign rule and the hex form.
#include "present/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "result/result.h"
#include "table_fixture.h"

namespace vorn::present {
namespace {

using namespace result;

using testing::bytes_of;

// One row of the table below: a stored value, and the exact text expected for it in each place,
// trailing spaces and bars included. A row fails on a single extra or lost blank.
struct Case {
  const char* what;
  // Held as a plain integer, so a row can also carry codes with no name, such as 99 and -1, which
  // are expected to come out in hex form.
  int32_t type;
  std::optional<std::string> value;  // nullopt: NULL
  const char* screen;
  const char* spool;  // nullptr: same as screen
  // With nullptr the export form of the row is not checked at all, unlike a null spool text, which
  // falls back to the screen text.
  const char* exported;
};

// Renders one value and returns only the text that was added. Nearly all tests here go through it.
// The default settings have no date format, so a test that needs one passes its own
// ConsoleSettings.
std::string render(int32_t type, const std::optional<std::string>& v, Place place,
                   const ConsoleSettings& s = ConsoleSettings{}) {
  std::string out = "[";  // a prefix: rendering appends, it never replaces
  // A missing value is passed as EMPTY_VALUE with length 0. A present value is passed by pointer
  // and byte count, so an embedded NUL or a length too short for its type reaches the renderer as
  // it is.
  if (v)
    render_value(out, type, v->data(), static_cast<int32_t>(v->size()), s, place);
  else
    render_value(out, type, EMPTY_VALUE, 0, s, place);
  // Drops the bracket again. Had the renderer overwritten the string instead of appending, this
  // would cut the first character of the real text and the comparison would fail.
  return out.substr(1);
}

// Gives the eight bytes of the number, whatever its unit. DATETIME rows pass milliseconds through
// it (1709814896789 is 2024-03-07 12:34:56.789), while DATETIME_TZ and the intervals with seconds
// pass microseconds. Mixing these up shifts a value by a factor of 1000.
std::string micros(int64_t v) { return bytes_of<int64_t>(v); }
// Gives four bytes, low byte first, as the short BIGINT row shows: 1 becomes 01000000. DATE rows
// use it for days since 1970-01-01 and TIME rows for milliseconds since midnight. The zoned time
// rows append a two-byte offset in minutes.
std::string i32(int32_t v) { return bytes_of<int32_t>(v); }

// Infinity is worth separate rows because the two floating types differ: on screen FLOAT spells it
// "Infinity" with no space after it, while DOUBLE writes "inf" and a space.
const double INF = std::numeric_limits<double>::infinity();

// Day -719162 is 0001-01-01 AD, and the day before it is in year 0, shown as 0001 BC. TIME_TZ adds
// its offset to the stored time and wraps at midnight: 84600000 ms is 23:30, and 60 minutes more
// give 0:30:00. Intervals show the parts of the magnitude with the sign in front, so -14 months is
// -1-02 and -2 months is -0-02. The INT64_MIN row matters because its negation does not fit in
// int64_t. Values of the wrong length fall back to hex instead of being read past their end.
const Case CASES[] = {
    // numbers
    {"tinyint", TYPE_TINYINT, bytes_of<int8_t>(-128), "-128 ", nullptr, "-128|"},
    {"smallint", TYPE_SMALLINT, bytes_of<int16_t>(32767), "32767 ", nullptr, "32767|"},
    {"integer", TYPE_INTEGER, i32(42), "42 ", nullptr, "42|"},
    {"integer min", TYPE_INTEGER, i32(INT32_MIN), "-2147483648 ", nullptr, "-2147483648|"},
    {"integer null", TYPE_INTEGER, std::nullopt, "<NULL>", nullptr, "|"},
    {"integer short value", TYPE_INTEGER, std::string("\x01\x02", 2), "<0102> ", nullptr, "<0102>|"},
    {"bigint min", TYPE_BIGINT, bytes_of<int64_t>(INT64_MIN), "-9223372036854775808 ", "-9223372036854775808",
     "-9223372036854775808|"},
    {"bigint", TYPE_BIGINT, bytes_of<int64_t>(1234567890123), "1234567890123 ", "1234567890123",
     "1234567890123|"},
    {"boolean", TYPE_BOOLEAN, std::string("T"), "T ", nullptr, "T|"},
    {"numeric", TYPE_NUMERIC, std::string("-123.450"), "-123.450", nullptr, "-123.450|"},
    {"numeric null", TYPE_NUMERIC, std::nullopt, "<NULL>", nullptr, "|"},
    {"float", TYPE_FLOAT, bytes_of<float>(1.5f), "1.500000e+00 ", nullptr, "1.500000e+00|"},
    {"float +inf", TYPE_FLOAT, bytes_of<float>(static_cast<float>(INF)), "Infinity", "Infinity ", "inf|"},
    {"float -inf", TYPE_FLOAT, bytes_of<float>(static_cast<float>(-INF)), "-Infinity", "-Infinity ", "-inf|"},
    {"float nan", TYPE_FLOAT, bytes_of<float>(std::numeric_limits<float>::quiet_NaN()), "NaN", "NaN ",
     "nan|"},
    {"double", TYPE_DOUBLE, bytes_of<double>(-2.5e-300), "-2.500000e-300 ", nullptr, "-2.500000e-300|"},
    {"double inf", TYPE_DOUBLE, bytes_of<double>(INF), "inf ", nullptr, "inf|"},
    // dates and times (no DATE_FORMAT set)
    {"date epoch", TYPE_DATE, i32(0), "1970-01-01 AD ", nullptr, "1970-01-01 AD|"},
    {"date year 0", TYPE_DATE, i32(-719163), "0001-12-31 BC ", nullptr, "0001-12-31 BC|"},
    {"date year -1", TYPE_DATE, i32(-719529), "0002-12-31 BC ", nullptr, "0002-12-31 BC|"},
    {"date year 1", TYPE_DATE, i32(-719162), "0001-01-01 AD ", nullptr, "0001-01-01 AD|"},
    {"date five-digit year", TYPE_DATE, i32(2932897), "10000-01-01 AD ", nullptr, "10000-01-01 AD|"},
    {"date null", TYPE_DATE, std::nullopt, "<NULL>", nullptr, "|"},
    {"datetime -1", TYPE_DATETIME, micros(-1), "1969-12-31 23:59:59.999 AD ", nullptr,
     "1969-12-31 23:59:59.999 AD|"},
    {"datetime", TYPE_DATETIME, micros(1709814896789), "2024-03-07 12:34:56.789 AD ", nullptr,
     "2024-03-07 12:34:56.789 AD|"},
    {"time", TYPE_TIME, i32(3723004), "01:02:03.004 ", nullptr, "01:02:03.004|"},
    {"time null", TYPE_TIME, std::nullopt, "<NULL>", nullptr, "|"},
    {"time tz wraps past midnight", TYPE_TIME_TZ, i32(84600000) + bytes_of<int16_t>(60), "0:30:00 +01:00",
     nullptr, "<C0E40A053C00>|"},
    {"time tz negative offset", TYPE_TIME_TZ, i32(43205500) + bytes_of<int16_t>(-330), "6:30:5.5 -05:30",
     nullptr, nullptr},
    {"time tz before midnight", TYPE_TIME_TZ, i32(1000) + bytes_of<int16_t>(-60), "23:00:01 -01:00", nullptr,
     nullptr},
    {"time tz null", TYPE_TIME_TZ, std::nullopt, "<NULL>", nullptr, "<>|"},
    {"datetime tz truncates toward zero", TYPE_DATETIME_TZ, micros(-1) + bytes_of<int16_t>(0),
     "1970-01-01 00:00:00.000 AD +00:00 ", nullptr, "<FFFFFFFFFFFFFFFF0000>|"},
    {"datetime tz negative offset", TYPE_DATETIME_TZ, micros(0) + bytes_of<int16_t>(-90),
     "1969-12-31 22:30:00.000 AD -01:30 ", nullptr, nullptr},
    {"datetime tz bc", TYPE_DATETIME_TZ, micros(-62167219200000000) + bytes_of<int16_t>(125),
     "0001-01-01 02:05:00.000 BC +02:05 ", nullptr, nullptr},
    // intervals: the leading field carries the sign, also when it is 0
    {"interval y", TYPE_INTERVAL_Y, i32(-3), "        -3 ", nullptr, "        -3|"},
    {"interval y min", TYPE_INTERVAL_Y, i32(INT32_MIN), "-2147483648 ", nullptr, "-2147483648|"},
    {"interval y2m", TYPE_INTERVAL_Y2M, i32(-14), "       -1-02 ", nullptr, "       -1-02|"},
    {"interval y2m -0", TYPE_INTERVAL_Y2M, i32(-2), "       -0-02 ", nullptr, "       -0-02|"},
    {"interval y2m positive", TYPE_INTERVAL_Y2M, i32(14), "        1-02 ", nullptr, "        1-02|"},
    {"interval m", TYPE_INTERVAL_M, i32(7), "         7 ", nullptr, "         7|"},
    {"interval d", TYPE_INTERVAL_D, i32(-3), "-3 ", nullptr, "-3|"},
    {"interval d2h", TYPE_INTERVAL_D2H, i32(-25), "      -1 01 ", nullptr, "      -1 01|"},
    {"interval d2h -0", TYPE_INTERVAL_D2H, i32(-5), "      -0 05 ", nullptr, "      -0 05|"},
    {"interval h", TYPE_INTERVAL_H, i32(100), "       100 ", nullptr, "       100|"},
    {"interval d2m", TYPE_INTERVAL_D2M, i32(1501), "      1 01:01 ", nullptr, "      1 01:01|"},
    {"interval d2m -0", TYPE_INTERVAL_D2M, i32(-61), "     -0 01:01 ", nullptr, "     -0 01:01|"},
    {"interval h2m -0", TYPE_INTERVAL_H2M, i32(-59), "      -0:59 ", nullptr, "      -0:59|"},
    {"interval h2m", TYPE_INTERVAL_H2M, i32(125), "       2:05 ", nullptr, "       2:05|"},
    {"interval mi", TYPE_INTERVAL_MI, i32(0), "         0 ", nullptr, "         0|"},
    {"interval d2s", TYPE_INTERVAL_D2S, micros(93784000005), " 0000001 02:03:04.000005 ", nullptr,
     "0000001 02:03:04.000005|"},
    {"interval d2s negative", TYPE_INTERVAL_D2S, micros(-93784000005), "-0000001 02:03:04.000005 ", nullptr,
     "-0000001 02:03:04.000005|"},
    {"interval d2s min", TYPE_INTERVAL_D2S, micros(INT64_MIN), "-106751991 04:00:54.775808 ", nullptr,
     "-106751991 04:00:54.775808|"},
    {"interval h2s", TYPE_INTERVAL_H2S, micros(3661000001), " 0000001:01:01.000001 ", nullptr,
     "0000001:01:01.000001|"},
    {"interval h2s -0", TYPE_INTERVAL_H2S, micros(-1000000), "-0000000:00:01.000000 ", nullptr,
     "-0000000:00:01.000000|"},
    {"interval h2s wide hours", TYPE_INTERVAL_H2S, micros(-36000000000000000), "-10000000:00:00.000000 ",
     nullptr, "-10000000:00:00.000000|"},
    {"interval m2s -0", TYPE_INTERVAL_M2S, micros(-30500000), "-0000000:30.500000 ", nullptr,
     "-0000000:30.500000|"},
    {"interval m2s", TYPE_INTERVAL_M2S, micros(61000000), " 0000001:01.000000 ", nullptr,
     "0000001:01.000000|"},
    {"interval s -0", TYPE_INTERVAL_S, micros(-500000), "-0.500000 ", nullptr, "-00000000.500000|"},
    {"interval s", TYPE_INTERVAL_S, micros(1500000), "1.500000 ", nullptr, "000000001.500000|"},
    {"interval null", TYPE_INTERVAL_D2S, std::nullopt, "<NULL>", nullptr, "|"},
    // texts and markers
    {"char with line feed", TYPE_CHAR, std::string("a\nb"), "a\nb", nullptr, "a^%b|"},
    {"char line feeds at the ends", TYPE_CHAR, std::string("\nx\n\n"), "\nx\n\n", nullptr, "^%x^%^%|"},
    {"char null", TYPE_CHAR, std::nullopt, "<NULL>", nullptr, "|"},
    {"char stops at NUL as %s does", TYPE_CHAR, std::string("ab\0cd", 5), "ab", nullptr, "ab|"},
    {"type 31 text", TYPE_31, std::string("t"), "t", nullptr, "t|"},
    {"rowid text", TYPE_ROWID, std::string("r\n1"), "r\n1", nullptr, "r^%1|"},
    {"clob", TYPE_CLOB, std::string("long\ntext"), "long\ntext", nullptr, "<CLOB>|"},
    {"clob null", TYPE_CLOB, std::nullopt, "<NULL>", nullptr, "<CLOB>|"},
    {"binary", TYPE_BINARY, std::string("\x01"), "<BINARY> ", nullptr, "<BINARY>|"},
    {"binary null", TYPE_BINARY, std::nullopt, "<BINARY> ", nullptr, "<BINARY>|"},
    {"blob", TYPE_BLOB, std::string("zz"), "<BLOB> ", nullptr, "<BLOB>|"},
    {"blob null", TYPE_BLOB, std::nullopt, "<BLOB> ", nullptr, "<BLOB>|"},
    {"guid", TYPE_GUID, std::string("ab"), "<ab> ", nullptr, "<6162>|"},
    {"guid null", TYPE_GUID, std::nullopt, "<NULL> ", nullptr, "<>|"},
    {"null type", TYPE_NULL, std::string("\x7f"), "<NULL> ", nullptr, "<7F>|"},
    {"null type empty", TYPE_NULL, std::nullopt, "<NULL> ", nullptr, "<>|"},
    // hex form
    {"empty code", TYPE_EMPTY, std::string("\x01\xab\xff", 3), "<01ABFF> ", nullptr, "<01ABFF>|"},
    {"rowversion empty", TYPE_ROWVERSION, std::nullopt, "<NULL> ", nullptr, "<>|"},
    {"polyline", TYPE_POLYLINE, std::string("\x10"), "<10> ", nullptr, "<10>|"},
    {"polygon", TYPE_POLYGON, std::string("\x20\x21"), "<2021> ", nullptr, "<2021>|"},
    {"type 40", TYPE_40, std::string("\x40"), "<40> ", nullptr, "<40>|"},
    {"type 43 empty", TYPE_43, std::nullopt, "<NULL> ", nullptr, "<>|"},
    {"strem", TYPE_STREM, std::string("\x00", 1), "<00> ", nullptr, "<00>|"},
    {"unknown code", 99, std::string("\x0f"), "<0F> ", nullptr, "<0F>|"},
    {"negative code", -1, std::string("\xf0"), "<F0> ", nullptr, "<F0>|"},
    // geometry
    {"point", TYPE_POINT, bytes_of<double>(1.0) + bytes_of<double>(-2.5),
     "P(1.0000000000000000e+00,-2.5000000000000000e+00) ", nullptr,
     "P(1.0000000000000000e+00,-2.5000000000000000e+00)|"},
    {"box", TYPE_BOX, bytes_of<double>(0) + bytes_of<double>(1) + bytes_of<double>(2) + bytes_of<double>(3),
     "B(0.0000000000000000e+00,1.0000000000000000e+00,2.0000000000000000e+00,3.0000000000000000e+00) ",
     nullptr,
     "B(0.0000000000000000e+00,1.0000000000000000e+00,2.0000000000000000e+00,3.0000000000000000e+00)|"},
    {"type 35", TYPE_35,
     bytes_of<double>(4) + bytes_of<double>(3) + bytes_of<double>(2) + bytes_of<double>(1),
     "G(4.0000000000000000e+00,3.0000000000000000e+00,2.0000000000000000e+00,1.0000000000000000e+00) ",
     nullptr,
     "G(4.0000000000000000e+00,3.0000000000000000e+00,2.0000000000000000e+00,1.0000000000000000e+00)|"},
    {"point short value", TYPE_POINT, bytes_of<double>(1.0), "<000000000000F03F> ", nullptr,
     "<000000000000F03F>|"},
    {"point null", TYPE_POINT, std::nullopt, "<NULL>", nullptr, "|"},
    // number-typed values shorter than their width show the bytes that arrived
    {"bigint short value", TYPE_BIGINT, i32(1), "<01000000> ", nullptr, "<01000000>|"},
    {"float short value", TYPE_FLOAT, std::string("\x01\x02", 2), "<0102> ", nullptr, "<0102>|"},
    {"date short value", TYPE_DATE, std::string("\x07", 1), "<07> ", nullptr, "<07>|"},
    {"time tz without its offset", TYPE_TIME_TZ, i32(1000), "<E8030000> ", nullptr, "<E8030000>|"},
    {"datetime tz without its offset", TYPE_DATETIME_TZ, micros(0), "<0000000000000000> ", nullptr,
     "<0000000000000000>|"},
    {"interval d2s short value", TYPE_INTERVAL_D2S, i32(-1), "<FFFFFFFF> ", nullptr, "<FFFFFFFF>|"},
    {"box of two doubles", TYPE_BOX, bytes_of<double>(0) + bytes_of<double>(0),
     "<00000000000000000000000000000000> ", nullptr, "<00000000000000000000000000000000>|"},
};

// Runs each row through the three places. The checks are EXPECT, so one failing row does not hide
// the later ones, and the trace puts the row's name in the failure message.
TEST(RenderValue, EveryTypeInEveryPlace) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.type, c.value, Place::SCREEN), c.screen);
    // Rows that do give a spool text are those where the two differ, such as BIGINT, which loses
    // its trailing space in the spool.
    EXPECT_EQ(render(c.type, c.value, Place::SPOOL), c.spool ? c.spool : c.screen);
    if (c.exported) { EXPECT_EQ(render(c.type, c.value, Place::EXPORT), c.exported); }
  }
}

// The null text applies to the screen and the spool alike. The export keeps an empty field before
// the bar, so a reader of the exported data never meets the setting.
TEST(RenderValue, NullTextFollowsTheSettingOnScreenOnly) {
  ConsoleSettings s;
  s.null_text = "-";
  EXPECT_EQ(render(TYPE_INTEGER, std::nullopt, Place::SCREEN, s), "-");
  EXPECT_EQ(render(TYPE_INTEGER, std::nullopt, Place::SPOOL, s), "-");
  EXPECT_EQ(render(TYPE_INTEGER, std::nullopt, Place::EXPORT, s), "|");
  // GUID keeps its trailing space after the null text, while INTEGER above writes the null text
  // alone. The difference depends on the type and must survive a change to the null handling.
  EXPECT_EQ(render(TYPE_GUID, std::nullopt, Place::SCREEN, s), "- ");
  // The hex form and the NULL type show their fixed word whatever the setting.
  EXPECT_EQ(render(TYPE_ROWVERSION, std::nullopt, Place::SCREEN, s), "<NULL> ");
  EXPECT_EQ(render(TYPE_NULL, std::nullopt, Place::SCREEN, s), "<NULL> ");
  s.null_text = "";
  EXPECT_EQ(render(TYPE_CHAR, std::nullopt, Place::SCREEN, s), "");
}

// Checks the cut at 200 bytes from both sides: a longer value loses its tail without any mark, and
// a value of exactly 200 bytes gives the same text.
TEST(RenderValue, HexFormKeepsTheFirst200Bytes) {
  std::string v;
  // The bytes count up and start again at 0 after 255, so each of the first 200 is different and a
  // shifted or skipped byte shows. Those from 128 on are negative where char is signed, and must
  // still give two digits, such as 80.
  for (int i = 0; i < 300; ++i) v.push_back(static_cast<char>(i));
  std::string digits;
  // Builds the expected 400 digits separately, from 00 up to C7 for byte 199.
  for (int i = 0; i < 200; ++i) {
    // Two digits and the terminating NUL.
    char b[3];
    std::snprintf(b, sizeof b, "%02X", i);
    digits += b;
  }
  EXPECT_EQ(render(TYPE_ROWVERSION, v, Place::SCREEN), "<" + digits + "> ");
  EXPECT_EQ(render(TYPE_ROWVERSION, v, Place::EXPORT), "<" + digits + ">|");
  EXPECT_EQ(render(TYPE_ROWVERSION, v.substr(0, 200), Place::SCREEN), "<" + digits + "> ");
  // A single zero byte is a value, not a NULL: the length decides, not the content.
  EXPECT_EQ(render(TYPE_ROWVERSION, v.substr(0, 1), Place::SCREEN), "<00> ");
}

// ---- the date-format family --------------------------------------------------------------

DateFormat format(int y, int m, int d, std::string p1, std::string p2, std::string p3) {
  DateFormat f;
  // Positions count from 1 and say where each part stands in the output. Year 3, month 2, day 1
  // therefore gives day, month, year.
  f.year_pos = y;
  f.month_pos = m;
  f.day_pos = d;
  // The separators belong to the gaps, not to the parts: the first stands between parts one and
  // two, the second between parts two and three. The third follows the whole date, and only when a
  // time comes after it.
  f.datef_p1 = std::move(p1);
  f.datef_p2 = std::move(p2);
  f.datef_p3 = std::move(p3);
  // Without this flag the positions and separators are ignored and the default form is used, as a
  // later test checks by clearing it.
  f.set = true;
  return f;
}

TEST(RenderValue, DateFormatFamilyForEveryOrder) {
  // The three numbers are the positions given to format(), followed by the texts expected for that
  // order.
  struct Order {
    int y, m, d;
    const char* date;      // 2024-03-07
    const char* datetime;  // 2024-03-07 12:34:56.789
    const char* bc_zoned;  // 0001-01-01 BC 02:05 at +02:05
  };
  // All six permutations are listed. The separators differ from each other, so a swapped pair is
  // visible: with year 2, month 1, day 3 the date reads 03/2024.07. In the BC column month and day
  // are both 01, so there only the place of the year tells orders apart.
  const Order orders[] = {
      {1, 2, 3, "2024/03.07 AD ", "2024/03.07T 12:34:56.789 AD ", "0001/01.01T 02:05:00.000 BC +02:05 "},
      {1, 3, 2, "2024/07.03 AD ", "2024/07.03T 12:34:56.789 AD ", "0001/01.01T 02:05:00.000 BC +02:05 "},
      {2, 1, 3, "03/2024.07 AD ", "03/2024.07T 12:34:56.789 AD ", "01/0001.01T 02:05:00.000 BC +02:05 "},
      {2, 3, 1, "07/2024.03 AD ", "07/2024.03T 12:34:56.789 AD ", "01/0001.01T 02:05:00.000 BC +02:05 "},
      {3, 2, 1, "07/03.2024 AD ", "07/03.2024T 12:34:56.789 AD ", "01/01.0001T 02:05:00.000 BC +02:05 "},
      {3, 1, 2, "03/07.2024 AD ", "03/07.2024T 12:34:56.789 AD ", "01/01.0001T 02:05:00.000 BC +02:05 "},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.date);
    ConsoleSettings s;
    s.datef = format(o.y, o.m, o.d, "/", ".", "T");
    // Day 19789 after 1970-01-01 is 2024-03-07.
    EXPECT_EQ(render(TYPE_DATE, i32(19789), Place::SCREEN, s), o.date);
    EXPECT_EQ(render(TYPE_DATETIME, micros(1709814896789), Place::SCREEN, s), o.datetime);
    // The stored instant is midnight at the start of year 0 in UTC. The offset of 125 minutes
    // moves the shown time to 02:05, and year 0 is written as 0001 BC.
    EXPECT_EQ(render(TYPE_DATETIME_TZ, micros(-62167219200000000) + bytes_of<int16_t>(125), Place::SCREEN, s),
              o.bc_zoned);
    // The export ignores DATE_FORMAT.
    EXPECT_EQ(render(TYPE_DATE, i32(19789), Place::EXPORT, s), "2024-03-07 AD|");
  }
}

TEST(RenderValue, DateFormatFamilyEveryMemberAndEveryDefault) {
  // Two instants: 2024-03-07 12:34:56.789 (AD) and 0000-03-07 12:34:56.789 (shown as 0001 BC),
  // each as DATE, DATETIME, and DATETIME WITH TIME ZONE at +02:05 and at -01:30 (stored at zone
  // offset 0, so that the local time is the same instant).
  struct Kind {
    int32_t type;
    std::string ad, bc;   // the stored values
    // Decides whether the separator after the date is expected at all. A plain DATE must not show
    // it even when the format sets one.
    bool with_time;       // date-time kinds: datef_p3 comes right after the date part
    const char* tail_ad;  // then the time, the era and the zone
    const char* tail_bc;
  };
  // Turns a wanted local time into stored bytes: it subtracts the offset, which rendering adds
  // back, then converts milliseconds to microseconds. For +02:05 it takes off 125 * 60000 =
  // 7500000 ms; for -01:30 it adds 5400000 ms.
  const auto zoned = [](int64_t local_ms, int16_t offset) {
    return micros((local_ms - offset * 60'000LL) * 1000) + bytes_of<int16_t>(offset);
  };
  // Both are the same clock time on 7 March. The second is day -719462 times 86400000 ms, plus
  // 45296789 ms for 12:34:56.789, and it matches the DATE value used in the first row below.
  const int64_t AD_MS = 1709814896789, BC_MS = -62161471503211;
  const Kind kinds[] = {
      {TYPE_DATE, i32(19789), i32(-719462), false, " AD ", " BC "},
      {TYPE_DATETIME, micros(AD_MS), micros(BC_MS), true, " 12:34:56.789 AD ", " 12:34:56.789 BC "},
      {TYPE_DATETIME_TZ, zoned(AD_MS, 125), zoned(BC_MS, 125), true, " 12:34:56.789 AD +02:05 ",
       " 12:34:56.789 BC +02:05 "},
      {TYPE_DATETIME_TZ, zoned(AD_MS, -90), zoned(BC_MS, -90), true, " 12:34:56.789 AD -01:30 ",
       " 12:34:56.789 BC -01:30 "},
  };
  // One date layout with the text expected for each era. The same row serves all the kinds above,
  // because only what follows the date depends on the kind.
  struct Order {
    int y, m, d;  // 0, 0, 0: no DATE_FORMAT set
    const char* date_ad;
    const char* date_bc;
    const char* p3;  // datef_p3 as it shows: nothing in the default forms
  };
  // The six permutations plus the default layout. With four kinds, two eras and two places this
  // makes 112 renderings.
  const Order orders[] = {
      {1, 2, 3, "2024/03.07", "0001/03.07", "T"}, {1, 3, 2, "2024/07.03", "0001/07.03", "T"},
      {2, 1, 3, "03/2024.07", "03/0001.07", "T"}, {2, 3, 1, "07/2024.03", "07/0001.03", "T"},
      {3, 2, 1, "07/03.2024", "07/03.0001", "T"}, {3, 1, 2, "03/07.2024", "03/07.0001", "T"},
      {0, 0, 0, "2024-03-07", "0001-03-07", ""},
  };
  for (const Order& o : orders) {
    ConsoleSettings s;
    // The all-zero row leaves the settings untouched, so it tests a console where no format was
    // ever given, not one with bad positions.
    if (o.y != 0) s.datef = format(o.y, o.m, o.d, "/", ".", "T");
    for (const Kind& k : kinds) {
      for (bool bc : {false, true}) {
        // Puts the expected text together from date, separator and tail, for example "2024/03.07",
        // "T" and " 12:34:56.789 AD ". The leading std::string is needed because two character
        // pointers cannot be added, and the parentheses because + binds tighter than the
        // conditional operator.
        const std::string expected = std::string(bc ? o.date_bc : o.date_ad) + (k.with_time ? o.p3 : "") +
                                     (bc ? k.tail_bc : k.tail_ad);
        SCOPED_TRACE(expected);
        EXPECT_EQ(render(k.type, bc ? k.bc : k.ad, Place::SCREEN, s), expected);
        EXPECT_EQ(render(k.type, bc ? k.bc : k.ad, Place::SPOOL, s), expected);
      }
    }
  }
}

TEST(RenderValue, DateFormatNegativeZoneAndPlainSeparators) {
  ConsoleSettings s;
  // Uses the same separator in both gaps, in day, month, year order.
  s.datef = format(3, 2, 1, "/", "/", "");
  EXPECT_EQ(render(TYPE_DATE, i32(0), Place::SCREEN, s), "01/01/1970 AD ");
  // The offset must be applied before the date is split into parts: 90 minutes before 1970-01-01
  // 00:00 changes the day, the month and the year as well as the time.
  EXPECT_EQ(render(TYPE_DATETIME_TZ, micros(0) + bytes_of<int16_t>(-90), Place::SCREEN, s),
            "31/12/1969 22:30:00.000 AD -01:30 ");
}

// A format counts only when it is set and its positions are 1, 2 and 3 in some order. Anything
// else falls back to the default layout as a whole; no part of the custom separators may leak
// through.
TEST(RenderValue, DefaultFormsWhenTheFormatIsUnsetOrNotAPermutation) {
  // In turn: a usable order with the flag cleared, two parts both at position 1, a position below
  // the range, and one above it.
  const DateFormat unusable[] = {
      [] {
        DateFormat f = format(3, 2, 1, "/", "/", "x");
        f.set = false;
        return f;
      }(),
      format(1, 1, 3, "/", "/", "x"),
      format(0, 2, 3, "/", "/", "x"),
      format(1, 2, 4, "/", "/", "x"),
  };
  for (const DateFormat& f : unusable) {
    ConsoleSettings s;
    s.datef = f;
    EXPECT_EQ(render(TYPE_DATE, i32(19789), Place::SCREEN, s), "2024-03-07 AD ");
    // The value is one millisecond before the epoch, so the split into day and time has to round
    // down to the previous day and not toward zero.
    EXPECT_EQ(render(TYPE_DATETIME, micros(-1), Place::SCREEN, s), "1969-12-31 23:59:59.999 AD ");
  }
}

TEST(RenderValue, ExtremeDatetimeWidensTheYearField) {
  // The extremes still render, with the wide year simply widening the field.
  std::string out;
  // Calls the renderer directly, with the length given as 8. The temporary string that holds the
  // bytes lives until the end of the full expression, so the pointer is valid during the call.
  render_value(out, TYPE_DATETIME, micros(INT64_MAX).data(), 8, ConsoleSettings{}, Place::SCREEN);
  EXPECT_EQ(out, "292278994-08-17 07:12:55.807 AD ");
}

TEST(RenderValue, FloatingFormsMatchPrintf) {
  // The fast paths must write exactly what printf's "%e" and "%18.16e" write, over magnitudes,
  // signs, subnormals, rounding boundaries and the non-finite values.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.5,
                                9.9999995,
                                9.9999994999,
                                1e-320,
                                -5e-324,
                                1.7976931348623157e308,
                                123456789.0,
                                0.1,
                                2.5e-300,
                                1.0 / 3,
                                INF,
                                -INF,
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  // Seven-digit ties and near-ties, where the rounding is decided by the last bits, and the
  // decade edges.
  for (double d : {10000005.0, 10000015.0, 1000000.5, 2.0000005, 9999999.5, 999999.95, 0.00012345675, 1e-16,
                   9.99999949999e-17, 1e28, 9.9999995e28, 1e29, 1e6, 1e7, 999999.99999999994})
    values.push_back(d);
  // The state must not be zero, since shifts and exclusive ors would then give zero for ever. The
  // fixed start makes every run test the same values, so a failure can be repeated.
  uint64_t x = 0x9E3779B97F4A7C15u;
  // A xorshift generator. It captures the state by reference, so each call goes on from the last
  // one and the order of the calls below determines the values.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Copying raw bits into a double reaches every exponent, subnormals and NaN patterns included,
  // which arithmetic on random numbers would seldom do. memcpy is the well-defined way to
  // reinterpret the bits.
  for (int i = 0; i < 20000; ++i) {  // any bits
    double d;
    const uint64_t bits = next();
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
  }
  for (int i = 1; i < 200000; ++i) {  // magnitudes within 2^-60 .. 2^100, and values of few digits
    // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly, so the division
    // gives an unrounded number from 0 up to but not including 1.
    const double m = static_cast<double>(next() >> 11) / (1ull << 53);
    // The remainder is 0 to 159, so the exponent runs from -60 to 99.
    values.push_back(std::ldexp(m, static_cast<int>(next() % 160) - 60));
    values.push_back(i / 3.0);
    values.push_back(i * 0.01);
    values.push_back(-i / 7.0 * 1e-9);
  }
  // More than 800,000 values pass through here. The checks are ASSERT, so the first mismatch ends
  // the test and prints the value instead of flooding the log.
  for (double d : values) {
    char expected[128];
    std::snprintf(expected, sizeof expected, "%e ", d);
    ASSERT_EQ(render(TYPE_DOUBLE, bytes_of<double>(d), Place::SCREEN), expected) << d;
    // The width of 18 only shows for infinity and NaN, which are padded on the left; a finite
    // number in this format has at least 22 characters. Pairing the value with its negation covers
    // both signs.
    std::snprintf(expected, sizeof expected, "P(%18.16e,%18.16e)|", d, -d);
    ASSERT_EQ(render(TYPE_POINT, bytes_of<double>(d) + bytes_of<double>(-d), Place::EXPORT), expected) << d;
    float f = static_cast<float>(d);
    // FLOAT is compared in its export form because its screen form spells the non-finite values as
    // words that printf does not write.
    std::snprintf(expected, sizeof expected, "%e|", static_cast<double>(f));
    ASSERT_EQ(render(TYPE_FLOAT, bytes_of<float>(f), Place::EXPORT), expected) << f;
  }
}

// ---- label and integers ------------------------------------------------------------------

TEST(ColumnLabel, StripsPercentPrefixOrQualifier) {
  // A percent sign takes priority: everything up to it goes, and dots on either side of it do not
  // matter, so x%T.PRICE keeps T.PRICE. Without one, only the first qualifier goes, so S.T.PRICE
  // also becomes T.PRICE. A separator at the end leaves an empty label.
  struct {
    const char* name;
    const char* label;
  } cases[] = {
      {"PRICE", "PRICE"},
      {"T.PRICE", "PRICE"},
      {"S.T.PRICE", "T.PRICE"},
      {"x%T.PRICE", "T.PRICE"},
      {"a.b%c", "c"},
      {"", ""},
      {"T.", ""},
      {"%", ""},
  };
  for (auto& c : cases) EXPECT_EQ(column_label(c.name), c.label) << c.name;
}

TEST(AppendInt, MatchesPrintf) {
  // INT64_MIN is the hard value, because its magnitude cannot be held in int64_t.
  const int64_t values[] = {0, 7, -7, 42, -1234567, INT32_MIN, INT64_MIN, INT64_MAX};
  for (int64_t v : values) {
    // Covers no width, widths smaller than the number, which must not cut it, and 25, which is
    // wider than the 20 characters of INT64_MIN.
    for (int width : {0, 2, 10, 25}) {
      for (bool zero : {false, true}) {
        char expected[64];
        // With zero padding the sign comes before the zeros: -7 at width 10 is -000000007. With
        // blanks it stays next to the digit.
        std::snprintf(expected, sizeof expected, zero ? "%0*lld" : "%*lld", width, static_cast<long long>(v));
        std::string out;
        append_int(out, v, width, zero);
        EXPECT_EQ(out, expected) << v << " width " << width << " zero " << zero;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::present
