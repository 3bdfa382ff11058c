// Decimal texts read as unscaled integers and powers of ten (the contract is in decimals.hpp).
#include "decimals/decimals.hpp"

namespace vexo::decimals {

// The outputs are written just before the final return, so every kUndecided path leaves them
// untouched. "-12.50E+3" collects digits 1250, fraction 2 and power 3, giving unscaled -1250 and
// exponent 1.
std::int8_t parse_decimal(const char* text, std::size_t length, std::int64_t* unscaled, std::int64_t* exponent) {
    const char* p = text;
    const char* end = text + length;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    std::int64_t digits = 0;
    int significant = 0;
    std::int64_t fraction = 0;
    bool any = false, point = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            any = true;
            if (digits != 0 || c != '0') {
                // Stopping at eighteen digits keeps the value below 10**18, so neither the next
                // multiplication nor the later negation can overflow int64.
                if (significant == 18) return kUndecided;
                digits = digits * 10 + (c - '0');
                ++significant;
            }
            if (point) ++fraction;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!any) return kUndecided;
    std::int64_t power = 0;
    if (p < end && (*p == 'E' || *p == 'e')) {
        ++p;
        bool down = false;
        if (p < end && (*p == '+' || *p == '-')) {
            down = *p == '-';
            ++p;
        }
        // At least one character must follow the E and its sign: "1E" and "1E+" end here.
        if (p == end) return kUndecided;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            power = power * 10 + (*p - '0');
            // Tested after each digit, so a long exponent returns before power can overflow.
            if (power > 1000000000) return kUndecided;
        }
        if (down) power = -power;
    }
    if (p != end) return kUndecided;
    *unscaled = negative ? -digits : digits;
    *exponent = power - fraction;
    return (negative && digits == 0) ? kNegativeZero : kNumber;
}

}  // namespace vexo::decimals
