// Column statistics behind table fingerprints: per (group, column) row count,
// present (non-NaN) count, min, max, sum, mean, median, distinct count and
// sample standard deviation, computed the way pandas computes them.
//
// Contract (caller: vexo_lanthor.kernels.fingerprint):
//  * columns[c] (c < n_columns) points at n_rows contiguous values, float64 or
//    int64 as is_int[c] says.  NaN marks a missing float; ints have none.
//  * codes, when not null, holds the group code of each row (pandas'
//    groupby(...).ngroup()); a row whose code lies outside [0, n_groups)
//    belongs to no group.  When null, every row is in the one group 0 and
//    n_groups must be 1.
//  * Outputs are row-major [6, n_columns * n_groups] tables; cell c * n_groups
//    + g describes column c within group g:
//        fout rows: 0 min, 1 max, 2 sum (float columns), 3 mean, 4 median, 5 std
//        iout rows: 0 rows, 1 present, 2 distinct, 3 min, 4 max, 5 sum (int columns)
//    Unused cells (int rows of a float column and the reverse) are left as they
//    were.  A cell without present values has NaN min, max, mean, median and
//    std, sum 0 and distinct 0 (an int column's min and max are then 0).
//  * Exactness, against pandas 2.x:
//      - counts, min, max, median and distinct are exact; -0.0 counts as 0.0.
//      - whole columns (codes null): the float sum is numpy's pairwise sum of
//        the column with NaN replaced by 0; the int sum wraps like numpy's; the
//        mean of an int column sums its values cast to float64 in 8192-value
//        buffers, as numpy's casting reduction does; std is pandas' two-pass
//        variance over the NaN-zeroed column.  All bit-identical.
//      - groups: sums and means use the compensated (Kahan) sum and std uses
//        Welford's update, row by row in row order, as pandas' group kernels do.
//  * median and distinct come from one radix sort of the present values and
//    are skipped (left as they were) when not wanted.
//  * Work is split over (column, group) cells across threads; the result does
//    not depend on the thread count.  No Python object is touched: callers
//    release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::fingerprint {

struct StatsOutput {
    double* fout;        // [6, n_cells]
    std::int64_t* iout;  // [6, n_cells]
};

void column_stats(const void* const* columns, const bool* is_int, std::size_t n_columns, std::size_t n_rows,
                  const std::int64_t* codes, std::int64_t n_groups, bool want_median, bool want_distinct,
                  StatsOutput out);

// Order-free moments: per (group, column) present count, sum, mean and sample
// standard deviation that depend on the multiset of present values alone.
//
// Contract (caller: vexo_lanthor.kernels.fingerprint, reference
// exact_moments_reference there):
//  * columns[c] points at n_rows values of kinds[c]: float64 (NaN missing),
//    int64 or uint64; missing[c], when not null, marks further missing rows
//    (nonzero byte).  codes and n_groups as for column_stats.
//  * present = number of present values n; sum S = their exact sum, rounded
//    once (ties to even; +-inf beyond the double range); mean = S / n exactly,
//    rounded once; with u = 2^(frexp exponent of the largest |value| - 1),
//    each value's deviation d from a centre c (a float column: the mean; an
//    integer column: the integer nearest it, ties to even) is scaled by 1/u
//    and held exactly as hi + lo (two-sum; an integer's nearest double and its
//    remainder); Q = the exact sum of the squares of hi + lo (the pieces fma
//    leaves), rounded once; D = the sum of the deviations (exact, rounded
//    once); std = ldexp(sqrt(max(Q - D * D / n, 0) / (n - 1)), u's exponent)
//    in double arithmetic.  Scales outside the normal range take q =
//    (x/u - mean/u)^2 per value instead, summed exactly.
//  * No present value: sum 0, mean and std NaN; one: std NaN.  A float column
//    holding infinities: sum and mean the infinity (NaN when both signs are
//    there), std NaN.
//  * out is row-major [3, n_columns * n_groups] (sum, mean, std) and present
//    [n_columns * n_groups].  No Python object is touched: callers release the
//    GIL.
enum class ValueKind : int { Float64 = 0, Int64 = 1, UInt64 = 2 };

void exact_moments(const void* const* columns, const ValueKind* kinds, const std::uint8_t* const* missing,
                   std::size_t n_columns, std::size_t n_rows, const std::int64_t* codes, std::int64_t n_groups,
                   double* out, std::int64_t* present);

}  // namespace vexo::fingerprint
