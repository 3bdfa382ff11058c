// Side statistics of the issue trees' and the EDA tree's split search: for
// every candidate side of every split column, the sums their association
// measures and distances are made of.
//
// Contract (caller: vexo_lanthor.kernels.sweep, section "issue trees"):
//  * order is a row-major [n_features, order_len] block: for each split column
//    the node's rows (positions into the whole table, length n_rows arrays
//    below) in split order.  windows is [n_features, n_windows, 2]: window w of
//    feature f is order[f, lo:hi) with 0 <= lo <= hi <= order_len.  A
//    threshold split gives a left window (0, cut) and a right window
//    (cut, non-NaN count), so NaN rows, kept at the end of the order, are on
//    neither side; a categorical split gives one block window per category.
//  * group[row] is the row's group code in [0, n_groups), or -1 for a row in
//    no group (it counts in no group's statistics).
//  * window_pearson: out[f, w, g, :] = association::PearsonSums of (a, b)
//    over the window's rows of group g, written as kPearsonFields doubles.
//    Windows are cut into chunks at every window end; chunks are summed in
//    two passes and joined by the pairwise update, each chunk centred on its
//    own first values (so an offset such as epoch milliseconds keeps the
//    precision of the values' spread).
//  * window_code_counts: out[f, w, g, i, j] = window rows of group g with
//    a_codes == i and b_codes == j (codes outside range count nowhere).
//  * window_first_rows: out[f, w, g, k] = the smallest row position among the
//    window's rows of group g with codes == k, -1 when there is none (the
//    category's first appearance in table order).
//  * window_rank_sums: out[f, w, g, a, c] = association::RankSums u of
//    categories a and c (codes) over the window's rows of group g, ranks
//    being dense ranks in [0, n_ranks) of the compared value.
//  * window_ks: the statistic of scipy.stats.ks_2samp (two-sided) of all the
//    table's values against the window's values, bit for bit: the tables
//    all_lt[s] / all_le[s] hold numpy.linspace(0, 1, N + 1) at the number of
//    all values below / at or below node value s (slots[row] is the row's
//    index among the node's distinct values, ascending); the window's own
//    empirical CDF takes numpy.linspace(0, 1, n + 1) at its counts.  The
//    statistic is evaluated at every node value and at the largest value below
//    it, which holds the maximum and minimum of the difference over all values
//    because both CDFs only grow.  out[f, w, 0] is the window's statistic,
//    out[f, w, 1] the one of the rest of order[f, 0:total_len[f]) (when
//    with_complement), NaN for an empty side.
//  * Windows are visited in the given order with a moving window (rows enter
//    and leave at its two ends); the work is the sum of the moves, so list
//    nested or neighbouring windows one after another.
//  * Features are spread over threads, never more than the per-thread
//    workspace allows in about 1 GiB; each feature's results depend on its own
//    inputs only.  No Python object is touched: callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::sweep::issue {

struct Windows {
    const std::int64_t* order;
    std::size_t n_features;
    std::size_t order_len;
    const std::int64_t* bounds;
    std::size_t n_windows;
};

void window_pearson(const Windows& windows, const std::int32_t* group, std::size_t n_groups, const double* a,
                    const double* b, double* out);

void window_code_counts(const Windows& windows, const std::int32_t* group, std::size_t n_groups,
                        const std::int32_t* a_codes, std::size_t n_a, const std::int32_t* b_codes, std::size_t n_b,
                        std::int64_t* out);

void window_first_rows(const Windows& windows, const std::int32_t* group, std::size_t n_groups,
                       const std::int32_t* codes, std::size_t n_codes, std::int64_t* out);

void window_rank_sums(const Windows& windows, const std::int32_t* group, std::size_t n_groups,
                      const std::int32_t* codes, std::size_t n_codes, const std::int32_t* ranks, std::size_t n_ranks,
                      double* out);

void window_ks(const Windows& windows, const std::int32_t* slots, std::size_t n_slots, const double* all_lt,
               const double* all_le, const std::int64_t* total_len, bool with_complement, double* out);

// count_ks: scipy.stats.ks_2samp's two-sided statistic of two samples given
// as rows per rank (ascending values), bit for bit, for each of n_sides
// sides and for the rest of the totals beside it: out[j, 0] of
// (first[j], second[j]), out[j, 1] of (first_totals - first[j],
// second_totals - second[j]); NaN where a sample is empty.  Each empirical
// CDF takes numpy.linspace(0, 1, n + 1) at its running count.
void count_ks(const std::int64_t* first, const std::int64_t* second, const std::int64_t* first_totals,
              const std::int64_t* second_totals, std::size_t n_sides, std::size_t n_ranks, double* out);

// ks_band_outside: per side j, the share of the lattice paths from (0, 0)
// to (m[j], n[j]) (steps +1 along x or y) that leave the band
// |x n / g - y m / g| < h[j] (g = gcd(m, n); h >= 1): the two-sided exact
// Kolmogorov-Smirnov p-value P(D >= h / lcm(m, n)).  One pass over the
// anti-diagonals, each cell inside the band the mean of its two
// predecessors weighed by the paths through them (x / k and y / k), one
// outside 1: every term non-negative, so the relative rounding error stays
// within some 4 (m + n) ulps, but for cells below the smallest normal double.
void ks_band_outside(const std::int64_t* m, const std::int64_t* n, const std::int64_t* h, std::size_t n_sides,
                     double* out);

}  // namespace vexo::sweep::issue
