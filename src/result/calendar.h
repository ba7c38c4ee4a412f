// The calendar both ends share: the proleptic Gregorian calendar with astronomical year numbering
// (year 0 exists and is 1 BC), counted from 1970-01-01. vornd turns ISO dates into day and
// millisecond counts with it; the presenters turn the counts back into dates.
#pragma once

#include <cstdint>

namespace vorn::result {

inline constexpr int64_t MS_PER_DAY = 86'400'000;

// One instant of the calendar. Exact for every 64-bit millisecond count.
struct CivilTime {
  int32_t year;
  int32_t month;      // 1..12
  int32_t day;        // 1..31
  int32_t weekday;    // 0 Sunday .. 6 Saturday
  int32_t ms_of_day;  // 0..86,399,999: -1 ms is 23:59:59.999 of 1969-12-31
};

// Converts milliseconds since 1970-01-01 00:00:00 to the civil date and time of day.
CivilTime civil_from_ms(int64_t ms);

// Days since 1970-01-01 of the date y-m-d (m 1..12, d 1..31; not checked against the month's
// length: day 31 of a 30-day month is the 1st of the next). Exact for years of any int32.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

}  // namespace vorn::result
