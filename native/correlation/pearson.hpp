// Pearson correlation of two float64 vectors, as numpy.corrcoef computes it.
//
// Contract (callers in vexo_lanthor.kernels.correlation):
//  * has_two_distinct(x, n): true when x holds at least two distinct values
//    under numpy.unique's rules: every NaN is one and the same value, and
//    -0.0 equals 0.0.  Stops at the first value that differs from x[0].
//  * pearson(x, y, n): the off-diagonal element of corrcoef([x, y]) before
//    clipping: two passes (means, then centred sums of squares and products),
//    scaled by 1/(n-1) and divided by each standard deviation in numpy's order.
//    Infinite or NaN input gives NaN.  n must be at least 2.
#pragma once

#include <cstddef>

namespace vexo::correlation {

bool has_two_distinct(const double* x, std::size_t n);

double pearson(const double* x, const double* y, std::size_t n);

}  // namespace vexo::correlation
