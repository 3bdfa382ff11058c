// Days since 1970-01-01 of a proleptic Gregorian date (the contract is in dates.hpp).
#include "dates/dates.hpp"

namespace vexo::dates {

std::int64_t civil_days(std::int64_t year, unsigned month, unsigned day) {
    // Counted in eras of 400 years from 0000-03-01, so that a leap day ends its year.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto of_era = static_cast<unsigned>(year - era * 400);                        // [0, 399]
    const unsigned of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const unsigned of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;          // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(of_cycle) - 719468;
}

}  // namespace vexo::dates
