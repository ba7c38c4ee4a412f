// The shared calendar (calendar.h): both directions over 400-year eras counted from 0000-03-01,
// so that the leap day is the last day of its year and every era has the same shape.
#include "result/calendar.h"

namespace vorn::result {
namespace {

constexpr int64_t DAYS_PER_ERA = 146'097;  // 400 Gregorian years
constexpr int64_t DAYS_0000_03_01_TO_1970 = 719'468;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

CivilTime civil_from_ms(int64_t ms) {
  int64_t days = floor_div(ms, MS_PER_DAY);
  CivilTime t{};
  int64_t rest = ms % MS_PER_DAY;  // days * MS_PER_DAY itself may not fit near the extremes
  t.ms_of_day = static_cast<int32_t>(rest < 0 ? rest + MS_PER_DAY : rest);
  t.weekday = static_cast<int32_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday

  int64_t z = days + DAYS_0000_03_01_TO_1970;
  int64_t era = floor_div(z, DAYS_PER_ERA);
  int64_t doe = z - era * DAYS_PER_ERA;                                    // 0..146096
  int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // 0..365, from March 1
  int64_t mp = (5 * doy + 2) / 153;                                        // 0 = March
  t.day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int32_t>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;  // the year of the era starts on March 1
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                   // 0..399
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // 0..146096
  return era * DAYS_PER_ERA + doe - DAYS_0000_03_01_TO_1970;
}

}  // namespace vorn::result
