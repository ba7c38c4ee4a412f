// Declared types to wire types, ISO date and time texts to their wire values, and the value
// conversion of each family against a real SQLite statement.
#include "engine/types.h"
#include "engine/encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "result/calendar.h"

namespace vorn::server {
namespace {

// These tests check type mapping, text parsing and value encoding from the smallest step up to a
// whole column value. The first two tests call map_declared_type and the parse functions directly
// and compare plain integers. The EncodeValue tests go through Encoder, which runs a statement on
// an in-memory database and hands its first column to encode_value, so SQLite's own storage
// classes take part. Expected bytes are written out by hand or built by be() from day and
// millisecond counts. The last test covers text_fits_type, which only answers yes or no.
TEST(DeclaredTypes, Mapping) {
  struct Case {
    const char* decl;
    // For NUMERIC this packs two numbers: NUMERIC(12,3) gives 12 * 65536 + 3 = 786435, a missing
    // scale counts as 0, and no arguments at all gives -1. For CHAR and BINARY it is the declared
    // length, with 0 when none is given.
    int32_t type, precision;
  } cases[] = {
      {"INTEGER", result::TYPE_INTEGER, 0},
      {"int", result::TYPE_INTEGER, 0},
      {"BIGINT", result::TYPE_BIGINT, 0},
      {"smallint", result::TYPE_SMALLINT, 0},
      {"TINYINT", result::TYPE_TINYINT, 0},
      {"BOOLEAN", result::TYPE_BOOLEAN, 0},
      {"NUMERIC(12,3)", result::TYPE_NUMERIC, (12 << 16) | 3},
      {"decimal(5)", result::TYPE_NUMERIC, 5 << 16},
      {"NUMERIC", result::TYPE_NUMERIC, -1},
      {"FLOAT", result::TYPE_FLOAT, 0},
      {"REAL", result::TYPE_FLOAT, 0},
      {"DOUBLE", result::TYPE_DOUBLE, 0},
      {"double  precision", result::TYPE_DOUBLE, 0},
      {"DATE", result::TYPE_DATE, 0},
      {"TIME", result::TYPE_TIME, 0},
      {"DATETIME", result::TYPE_DATETIME, 0},
      {"timestamp", result::TYPE_DATETIME, 0},
      {"CHAR(20)", result::TYPE_CHAR, 20},
      {"VARCHAR( 40 )", result::TYPE_CHAR, 40},
      {"varchar", result::TYPE_CHAR, 0},
      {"CLOB", result::TYPE_CLOB, 0},
      {"TEXT", result::TYPE_CLOB, 0},
      {"BINARY(8)", result::TYPE_BINARY, 8},
      {"BLOB", result::TYPE_BLOB, 0},
      {"GUID", result::TYPE_GUID, 0},
  };
  for (const auto& c : cases) {
    // Since -1 is a real answer for a bare NUMERIC, p starts at -2, which no row expects, so an
    // output left unwritten fails the comparison.
    int32_t t = -1, p = -2;
    ASSERT_TRUE(map_declared_type(c.decl, t, p)) << c.decl;
    EXPECT_EQ(t, c.type) << c.decl;
    EXPECT_EQ(p, c.precision) << c.decl;
  }
  int32_t t, p;
  // Only the return value is checked for an empty or unknown name, so t and p stay uninitialised
  // and must not be read here.
  EXPECT_FALSE(map_declared_type("", t, p));
  EXPECT_FALSE(map_declared_type("JSONB", t, p));
}

TEST(IsoTexts, DatesTimesAndDatetimes) {
  const struct {
    const char* text;
    // Days are counted from 1970-01-01 and go negative before it. 2000-03-01 is 30 * 365 + 7 leap
    // days + 60 days of January and February = 11017.
    int32_t days;
  } dates[] = {{"1970-01-01", 0},
               {"1969-12-31", -1},
               {"2000-03-01", 11017},
               {"0000-01-01", -719528},
               {"2024-02-29 10:00:00", 19782}};  // a time part is allowed and ignored
  for (const auto& c : dates) {
    int32_t d = 0;
    EXPECT_TRUE(parse_date(c.text, d)) << c.text;
    EXPECT_EQ(d, c.days) << c.text;
  }
  int32_t d = 0;
  // Text after the day is accepted only as a time part, so a trailing x fails where " 10:00:00"
  // passes. Months need two digits, and the day is checked against its month and year.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "hello", "", "2024-01-01x", "2024-01-32"})
    EXPECT_FALSE(parse_date(bad, d)) << bad;

  const struct {
    const char* text;
    // The fraction is read as a decimal part, not as a count: 01:02:03.4 is 3600000 + 120000 +
    // 3000 + 400 = 3723400.
    int32_t ms;
  } times[] = {{"00:00:00", 0}, {"23:59:59.999", 86399999}, {"12:30", 45000000}, {"01:02:03.4", 3723400}};
  for (const auto& c : times) {
    int32_t ms = 0;
    EXPECT_TRUE(parse_time(c.text, ms)) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  int32_t ms = 0;
  for (const char* bad : {"24:00:00", "12:60:00", "1:00:00", "12:00:00.", "noon"})
    EXPECT_FALSE(parse_time(bad, ms)) << bad;

  const struct {
    const char* text;
    // A date without a time means midnight, and one millisecond before the epoch is -1. The year
    // -200000000 comes to roughly -6.3e18, still inside the 64-bit range.
    int64_t ms;
  } datetimes[] = {{"1970-01-01 00:00:00", 0},
                   {"1969-12-31 23:59:59.999", -1},
                   {"2024-01-02T03:04:05.678", 1704164645678},
                   {"2024-01-02", 1704153600000},
                   {"-200000000-01-01", result::days_from_civil(-200000000, 1, 1) * result::MS_PER_DAY}};
  for (const auto& c : datetimes) {
    int64_t t = 0;
    EXPECT_TRUE(parse_datetime(c.text, t)) << c.text;
    EXPECT_EQ(t, c.ms) << c.text;
  }
  // Years whose milliseconds do not fit 64 bits are refused, not wrapped.
  int64_t t = 0;
  // The year 300000000 is the close case: about 1.096e11 days times 86400000 is about 9.47e18,
  // above the 64-bit limit of about 9.22e18.
  for (const char* far : {"999999999999-01-01 00:00:00", "-999999999999-12-31", "300000000-01-01"})
    EXPECT_FALSE(parse_datetime(far, t)) << far;
}

// One value encoded as a column of a given type, through a real statement: "SELECT expr", or
// "SELECT ?" with a text bound.
struct Encoder {
  sqlite3* db = nullptr;
  // Prepared once and reused by text(), because the calendar loop below encodes nearly 300,000
  // dates.
  sqlite3_stmt* bound = nullptr;
  Encoder() {
    sqlite3_open(":memory:", &db);
    sqlite3_prepare_v2(db, "SELECT ?", -1, &bound, nullptr);
  }
  ~Encoder() {
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // unfinalised statements.
    sqlite3_finalize(bound);
    sqlite3_close(db);
  }
  // What became of the value of expr; its wire bytes in out, a refusal's reason in why.
  Encoded select(const std::string& expr, const WireCol& col, std::string& out, std::string& why) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
      // This branch serves both a failed prepare, where st is null and finalising does nothing,
      // and a failed step, where the statement must be released.
      sqlite3_finalize(st);
      why = "cannot run " + sql;
      return Encoded::REFUSED;
    }
    // Encoding comes before the finalise because the column value belongs to the statement's
    // current row.
    Encoded e = encode_value(st, 0, col, out, why);
    sqlite3_finalize(st);
    return e;
  }
  // The wire bytes of text as a column of type, or nullopt when the value was refused.
  std::optional<std::string> text(const std::string& text, int32_t type) {
    // The previous call left the statement on a row, and SQLite rejects a new binding until it is
    // reset; without this the old text would be encoded again.
    sqlite3_reset(bound);
    sqlite3_bind_text(bound, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(bound) != SQLITE_ROW) return std::nullopt;
    std::string out, why;
    // A NULL result would also come back as nullopt, and the reason for a refusal is dropped.
    if (encode_value(bound, 0, WireCol{"c", type, 0, 0}, out, why) != Encoded::VALUE) return std::nullopt;
    return out;
  }
};

// One value of each family through a real statement, compared with its exact wire bytes.
TEST(EncodeValue, EveryFamilyAgainstSqlite) {
  Encoder enc;
  struct Case {
    const char* expr;
    int32_t type, precision;
    // Values holding a zero byte are built with an explicit length, because a plain literal would
    // end at the first zero. Multi-byte numbers are big-endian two's complement: 1.5 seconds is
    // 1500, or 00 00 05 dc.
    std::string wire;
  } cases[] = {
      {"1", result::TYPE_BOOLEAN, 0, "1"},
      {"'false'", result::TYPE_BOOLEAN, 0, "0"},
      {"-5", result::TYPE_TINYINT, 0, "\xfb"},
      {"5", result::TYPE_SMALLINT, 0, std::string("\x00\x05", 2)},
      {"-2", result::TYPE_INTEGER, 0, "\xff\xff\xff\xfe"},
      {"'42'", result::TYPE_INTEGER, 0, std::string("\x00\x00\x00\x2a", 4)},
      {"-9223372036854775808", result::TYPE_BIGINT, 0, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)},
      {"12.5", result::TYPE_NUMERIC, (8 << 16) | 2, "12.50"},
      {"7", result::TYPE_NUMERIC, (8 << 16) | 3, "7.000"},
      {"'123.4500'", result::TYPE_NUMERIC, -1, "123.4500"},
      {"0.1", result::TYPE_NUMERIC, -1, "0.1"},
      {"-2.675", result::TYPE_NUMERIC, (6 << 16) | 1, "-2.7"},
      {"1.5", result::TYPE_FLOAT, 0, std::string("\x3f\xc0\x00\x00", 4)},
      {"2.25", result::TYPE_DOUBLE, 0, std::string("\x40\x02\x00\x00\x00\x00\x00\x00", 8)},
      {"'1970-01-02'", result::TYPE_DATE, 0, std::string("\x00\x00\x00\x01", 4)},
      {"'1969-12-31'", result::TYPE_DATE, 0, "\xff\xff\xff\xff"},
      {"'00:00:01.5'", result::TYPE_TIME, 0, std::string("\x00\x00\x05\xdc", 4)},
      {"'1970-01-01 00:00:00.001'", result::TYPE_DATETIME, 0,
       std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8)},
      {"'abc'", result::TYPE_CHAR, 10, "abc"},
      {"'long text'", result::TYPE_CLOB, 0, "long text"},
      {"x'00ff10'", result::TYPE_BLOB, 0, std::string("\x00\xff\x10", 3)},
      {"x'0102'", result::TYPE_BINARY, 8, std::string("\x01\x02", 2)},
      {"'6f1e-aa'", result::TYPE_GUID, 0, "6f1e-aa"},
  };
  for (const auto& c : cases) {
    std::string out, why;
    EXPECT_EQ(enc.select(c.expr, WireCol{"c", c.type, c.precision, 0}, out, why), Encoded::VALUE)
        << c.expr << ": " << why;
    EXPECT_EQ(out, c.wire) << c.expr;
  }

  // Values that do not fit their column are refused with a reason, never sent corrupted.
  struct Bad {
    // Several rows would look plausible if merely truncated: 4294967296 keeps 32 zero bits, 70000
    // would become 4464 in 16 bits, and 200 would become -56 in a signed byte.
    const char* expr;
    int32_t type;
  } bad[] = {{"4294967296", result::TYPE_INTEGER}, {"70000", result::TYPE_SMALLINT},
             {"200", result::TYPE_TINYINT},        {"'abc'", result::TYPE_INTEGER},
             {"'2024-02-30'", result::TYPE_DATE},  {"'25:00'", result::TYPE_TIME},
             {"'x'", result::TYPE_DATETIME},       {"'yes please'", result::TYPE_BOOLEAN},
             {"1.5", result::TYPE_BIGINT},         {"'12,5'", result::TYPE_NUMERIC}};
  for (const auto& b : bad) {
    std::string out, why;
    EXPECT_EQ(enc.select(b.expr, WireCol{"c", b.type, 0, 0}, out, why), Encoded::REFUSED) << b.expr;
    // The reason must name the column, which also separates a true refusal from select()'s own
    // "cannot run" message for SQL that failed.
    EXPECT_NE(why.find("column c"), std::string::npos) << why;
  }

  std::string out, why;
  EXPECT_EQ(enc.select("NULL", WireCol{"c", result::TYPE_DATE, 0, 0}, out, why), Encoded::NULL_VALUE);
  EXPECT_TRUE(out.empty());
}

// Gives the low bytes of v, highest first, so a negative number cast to unsigned keeps its two's
// complement form: -1 in 4 bytes is ff ff ff ff, and 19723 is 00 00 4d 0b. bytes must not exceed
// 8, or the shift would be undefined.
std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
  return s;
}

// Dates and times in the forms SQLite writes are read at fixed positions: every day of eight
// centuries (leap days, century years, days before 1970) comes out as the shared calendar counts
// it, times with every fraction width keep their milliseconds, and what is not a valid date is
// refused as the general parser refuses it.
TEST(EncodeValue, FixedPositionDatesAndTimes) {
  Encoder enc;
  char text[64];
  const int64_t first = result::days_from_civil(1600, 1, 1), last = result::days_from_civil(2400, 12, 31);
  for (int64_t day = first; day <= last; ++day) {
    result::CivilTime c = result::civil_from_ms(day * result::MS_PER_DAY);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
    // A refused text is nullopt, which never equals a string, so refusals fail here too. ASSERT
    // stops at the first bad day instead of reporting thousands.
    ASSERT_EQ(enc.text(text, result::TYPE_DATE), be(static_cast<uint64_t>(day), 4)) << text;
    // The time forms run on only about 290 sampled days to keep the loop short. Day 0 is among
    // them, and the remainder test works for negative days as well.
    if (day % 997 != 0) continue;
    struct Time {
      const char* text;
      // Digits past the third are cut, not rounded: .3456789 adds 345, not 346.
      int64_t ms;
    } times[] = {
        {"00:00", 0},        {"23:59", 86340000},    {"12:34:56", 45296000},        {"23:59:59.9", 86399900},
        {"00:00:00.05", 50}, {"00:00:01.999", 1999}, {"10:11:12.3456789", 36672345}};
    for (const Time& t : times) {
      for (char sep : {' ', 'T'}) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%s", c.year, c.month, c.day, sep, t.text);
        // The time counts forward from midnight even before 1970: day -997 at 23:59 is
        // -86140800000 + 86340000 = -86054460000.
        const int64_t ms = day * result::MS_PER_DAY + t.ms;
        ASSERT_EQ(enc.text(text, result::TYPE_DATETIME), be(static_cast<uint64_t>(ms), 8)) << text;
        ASSERT_EQ(enc.text(text, result::TYPE_DATE), be(static_cast<uint64_t>(day), 4)) << text;
      }
      ASSERT_EQ(enc.text(t.text, result::TYPE_TIME), be(static_cast<uint64_t>(t.ms), 4)) << t.text;
    }
  }
  // Forms outside the fixed positions still reach the general parser.
  struct Other {
    const char* text;
    int32_t type;
    // Days for a DATE, milliseconds for the other two types.
    int64_t value;
  } others[] = {{" 2024-01-01 ", result::TYPE_DATE, 19723},
                {"-0044-03-15", result::TYPE_DATE, result::days_from_civil(-44, 3, 15)},
                {"12345-01-01", result::TYPE_DATE, result::days_from_civil(12345, 1, 1)},
                {"1969-12-31 23:59:59.999", result::TYPE_DATETIME, -1},
                {" 10:00", result::TYPE_TIME, 36000000}};
  for (const Other& o : others)
    EXPECT_EQ(enc.text(o.text, o.type),
              be(static_cast<uint64_t>(o.value), o.type == result::TYPE_DATETIME ? 8 : 4))
        << o.text;
  for (const char* bad :
       {"2023-02-29", "1900-02-29", "2100-02-29", "2024-04-31", "2024-00-10", "2024-1-01", "2024-01-01 24:00",
        "2024-01-01 10:60", "2024-01-01 10:00:60", "2024-01-01 10:00:00.", "2024-01-01 10:00:", "2024-01-01x",
        "2024-01-01 10:0a", "20a4-01-01", ""}) {
    EXPECT_FALSE(enc.text(bad, result::TYPE_DATETIME)) << bad;
    // A bad time part refuses the text even for a DATE column, although a valid one does not
    // change the day.
    EXPECT_FALSE(enc.text(bad, result::TYPE_DATE)) << bad;
  }
  for (const char* bad : {"24:00", "12:60", "12:30:60", "1:00", "12:30:", "12:30:00.", "12:3a"})
    EXPECT_FALSE(enc.text(bad, result::TYPE_TIME)) << bad;
}

TEST(LoadFieldCheck, TextFitsType) {
  EXPECT_TRUE(text_fits_type("12", result::TYPE_INTEGER));
  EXPECT_FALSE(text_fits_type("12x", result::TYPE_INTEGER));
  // The whole text must be a number within the 32-bit range, which ends at 2147483647.
  EXPECT_FALSE(text_fits_type("3000000000", result::TYPE_INTEGER));
  EXPECT_TRUE(text_fits_type("-1.5e3", result::TYPE_DOUBLE));
  EXPECT_TRUE(text_fits_type("2024-05-06", result::TYPE_DATE));
  EXPECT_FALSE(text_fits_type("06/05/2024", result::TYPE_DATE));
  EXPECT_TRUE(text_fits_type("anything", result::TYPE_CHAR));
}

}  // namespace
}  // namespace vorn::server
