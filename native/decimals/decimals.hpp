// The numbers of decimal values, read from their text (callers in vexo_lanthor.kernels.decimals).
//
// A decimal's text (what str() of a Python Decimal gives: an optional "-",
// digits with at most one ".", then optionally "E" or "e", a sign and
// digits) names the number  unscaled * 10**exponent  exactly.  parse_decimal
// answers:
//  * kNumber: the text is of that form with at most 18 significant digits
//    (leading zeros are not significant), so ``unscaled`` (signed) fits int64;
//    an exponent beyond +-10**9 is left undecided.
//  * kNegativeZero: as kNumber, but the number is zero written with a "-"
//    (its float is -0.0); ``unscaled`` is 0.
//  * kUndecided: anything else (NaN, Infinity, more digits, other text).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::decimals {

constexpr std::int8_t kUndecided = -1;
constexpr std::int8_t kNumber = 0;
constexpr std::int8_t kMissing = 1;  // set by the binding: None or a float NaN
constexpr std::int8_t kNegativeZero = 2;

std::int8_t parse_decimal(const char* text, std::size_t length, std::int64_t* unscaled, std::int64_t* exponent);

}  // namespace vexo::decimals
