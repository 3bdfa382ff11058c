// Calendar dates as days since 1970-01-01 (callers in vexo_lanthor.kernels.dates).
//
// civil_days(year, month, day) is the number of days from 1970-01-01 to that
// date of the proleptic Gregorian calendar (negative before it), for any
// year, month 1-12 and day 1-31 of that month.
#pragma once

#include <cstdint>

namespace vexo::dates {

constexpr std::int8_t kUndecided = -1;
constexpr std::int8_t kDate = 0;
constexpr std::int8_t kMissing = 1;

std::int64_t civil_days(std::int64_t year, unsigned month, unsigned day);

}  // namespace vexo::dates
