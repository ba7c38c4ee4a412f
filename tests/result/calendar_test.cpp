// The shared calendar, both directions, against an independent reference that counts leap years
// instead of using the era arithmetic.
#include "result/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vorn::result {
namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 0000-01-01 to y-01-01 by counting the leap years in between.
int64_t days_to_year(int64_t y) {
  return 365 * y + floor_div(y + 3, 4) - floor_div(y + 99, 100) + floor_div(y + 399, 400);
}

int month_length(int64_t y, int m) {
  static const int LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return LENGTHS[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

int64_t reference_days(int64_t y, int m, int d) {
  int64_t days = days_to_year(y) - days_to_year(1970);
  for (int i = 1; i < m; ++i) days += month_length(y, i);
  return days + d - 1;
}

void expect_civil(int64_t y, int m, int d, int32_t ms_of_day) {
  int64_t days = reference_days(y, m, d);
  CivilTime t = civil_from_ms(days * 86'400'000 + ms_of_day);
  ASSERT_EQ(t.year, y) << y << "-" << m << "-" << d;
  ASSERT_EQ(t.month, m) << y << "-" << m << "-" << d;
  ASSERT_EQ(t.day, d) << y << "-" << m << "-" << d;
  ASSERT_EQ(t.ms_of_day, ms_of_day);
  ASSERT_EQ(t.weekday, static_cast<int32_t>(((days + 4) % 7 + 7) % 7));
  ASSERT_EQ(days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)), days)
      << y << "-" << m << "-" << d;
}

TEST(Calendar, MatchesAReferenceOverAWideRangeOfYears) {
  // Every 7th year from -110,000 to +110,000 (all residues mod 400 are met), each month's first
  // and last day and the leap day's neighbours.
  for (int64_t y = -110'000; y <= 110'000; y += 7) {
    for (int m = 1; m <= 12; ++m) {
      expect_civil(y, m, 1, 0);
      expect_civil(y, m, month_length(y, m), 86'399'999);
    }
    expect_civil(y, 2, 28, 12'345'678);
  }
}

TEST(Calendar, EveryDayAroundYearZeroAndTheEpoch) {
  for (int64_t y : {-401, -1, 0, 1, 1600, 1900, 1969, 1970, 2000, 2100}) {
    for (int64_t yy = y; yy < y + 2; ++yy)
      for (int m = 1; m <= 12; ++m)
        for (int d = 1; d <= month_length(yy, m); ++d) expect_civil(yy, m, d, (d * 997) % 86'400'000);
  }
}

TEST(Calendar, ExtremeMillisecondCountsStayConsistent) {
  for (int64_t ms : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 86'400'000}) {
    CivilTime t = civil_from_ms(ms);
    int64_t days = floor_div(ms, 86'400'000);
    EXPECT_EQ(reference_days(t.year, t.month, t.day), days);
    EXPECT_EQ(days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)), days);
    EXPECT_EQ(t.ms_of_day, static_cast<int32_t>(((ms % 86'400'000) + 86'400'000) % 86'400'000));
  }
}

}  // namespace
}  // namespace vorn::result
