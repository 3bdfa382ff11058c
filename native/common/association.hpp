// Association sums shared by the issue trees' split sweep and the per-segment
// statistics: centred Pearson sums with exact extremes, code x code counts and
// the tie-aware Mann-Whitney U of every pair of categories.
//
// Contract (callers: native/sweep/issue_sweep.cpp, native/segstats/):
//  * PearsonSums of a set of (a, b) pairs: n, the means, the centred sums
//    m2a = sum (a - mean_a)^2, m2b likewise, cab = sum (a - mean_a)(b - mean_b),
//    and the exact minimum and maximum of a and of b (so a constant side is
//    recognised exactly: min == max).  two_pass() computes them as numpy does
//    (pairwise sums for the means, then pairwise centred sums); merge() joins
//    two disjoint sets by the pairwise update of Chan, Golub and LeVeque, which
//    keeps every term of the sums of squares non-negative.  Values are meant
//    for a screen: they agree with numpy's to a few ulps of the data's scale,
//    not bit for bit.  An empty set has n == 0, means 0, extremes +-inf.
//    The means are kept relative to a shift per variable (mean_a is the mean
//    of a - shift_a): two_pass() shifts by the set's first finite value, so
//    every centred value is exact to the set's own spread, and merge() takes
//    the difference of two sets' means as the difference of their shifts plus
//    that of their relative means.  A large common offset, such as epoch
//    milliseconds, then costs no precision when neighbouring sets are merged.
//    write() adds the shifts back to the means.
//  * RankSums: u[a * K + c] = over the rows of category a and of category c
//    currently held, the number of pairs whose a-value ranks above the
//    c-value, ties counting one half (the U statistic of scipy's
//    mannwhitneyu of a's values against c's).  Rows enter and leave with
//    add() / remove() in any order; every update is a whole or half number,
//    so the sums stay exact below 2**53 and removing undoes adding exactly.
//    Ranks are dense ranks in [0, n_ranks) of the compared value (equal values,
//    equal ranks); a row of a category or rank outside range is refused by the
//    callers before it gets here.
//  * Nothing here touches Python objects.
#pragma once

#include "common/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexo::association {

// Doubles written per PearsonSums, in this order.
constexpr std::size_t kPearsonFields = 10;

struct PearsonSums {
    double n = 0.0;
    double mean_a = 0.0, mean_b = 0.0;  // relative to the shifts
    double shift_a = 0.0, shift_b = 0.0;
    double m2a = 0.0, m2b = 0.0, cab = 0.0;
    double min_a = std::numeric_limits<double>::infinity();
    double max_a = -std::numeric_limits<double>::infinity();
    double min_b = std::numeric_limits<double>::infinity();
    double max_b = -std::numeric_limits<double>::infinity();

    void write(double* out) const {
        out[0] = n;
        out[1] = shift_a == 0.0 ? mean_a : shift_a + mean_a;
        out[2] = shift_b == 0.0 ? mean_b : shift_b + mean_b;
        out[3] = m2a;
        out[4] = m2b;
        out[5] = cab;
        out[6] = min_a;
        out[7] = max_a;
        out[8] = min_b;
        out[9] = max_b;
    }
};

// The first finite value of column at rows[0, count), 0 when there is none.
inline double first_finite(const std::int64_t* rows, std::size_t count, const double* column) {
    for (std::size_t i = 0; i < count; ++i)
        if (std::isfinite(column[rows[i]])) return column[rows[i]];
    return 0.0;
}

// The sums of rows[0, count) of the columns a and b.  The values are
// gathered (shifted) first: the passes then read contiguous memory.
inline PearsonSums two_pass(const std::int64_t* rows, std::size_t count, const double* a, const double* b) {
    PearsonSums s;
    if (count == 0) return s;
    s.shift_a = first_finite(rows, count, a);
    s.shift_b = first_finite(rows, count, b);
    thread_local std::vector<double> va, vb;
    va.resize(count);
    vb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = a[rows[i]], y = b[rows[i]];
        va[i] = x - s.shift_a;
        vb[i] = y - s.shift_b;
        if (x < s.min_a) s.min_a = x;
        if (x > s.max_a) s.max_a = x;
        if (y < s.min_b) s.min_b = y;
        if (y > s.max_b) s.max_b = y;
    }
    const double* pa = va.data();
    const double* pb = vb.data();
    s.n = static_cast<double>(count);
    s.mean_a = pairwise_sum(0, count, [pa](std::size_t i) { return pa[i]; }) / s.n;
    s.mean_b = pairwise_sum(0, count, [pb](std::size_t i) { return pb[i]; }) / s.n;
    const double ma = s.mean_a, mb = s.mean_b;
    s.m2a = pairwise_sum(0, count, [pa, ma](std::size_t i) {
        const double d = pa[i] - ma;
        return d * d;
    });
    s.m2b = pairwise_sum(0, count, [pb, mb](std::size_t i) {
        const double d = pb[i] - mb;
        return d * d;
    });
    s.cab = pairwise_sum(0, count, [pa, pb, ma, mb](std::size_t i) { return (pa[i] - ma) * (pb[i] - mb); });
    return s;
}

inline PearsonSums merge(const PearsonSums& x, const PearsonSums& y) {
    if (y.n == 0.0) return x;
    if (x.n == 0.0) return y;
    PearsonSums s;
    s.n = x.n + y.n;
    s.shift_a = x.shift_a;
    s.shift_b = x.shift_b;
    // Shifts within a factor two of each other subtract exactly; farther apart,
    // the difference is at the scale of the joined set's spread.
    const double da = (y.shift_a - x.shift_a) + (y.mean_a - x.mean_a);
    const double db = (y.shift_b - x.shift_b) + (y.mean_b - x.mean_b);
    const double weight = x.n * y.n / s.n;
    s.mean_a = x.mean_a + da * (y.n / s.n);
    s.mean_b = x.mean_b + db * (y.n / s.n);
    s.m2a = x.m2a + y.m2a + da * da * weight;
    s.m2b = x.m2b + y.m2b + db * db * weight;
    s.cab = x.cab + y.cab + da * db * weight;
    s.min_a = x.min_a < y.min_a ? x.min_a : y.min_a;
    s.max_a = x.max_a > y.max_a ? x.max_a : y.max_a;
    s.min_b = x.min_b < y.min_b ? x.min_b : y.min_b;
    s.max_b = x.max_b > y.max_b ? x.max_b : y.max_b;
    return s;
}

// Counts per rank of one category, with prefix sums in O(log n_ranks).
class Fenwick {
public:
    explicit Fenwick(std::size_t size = 0) : tree_(size + 1, 0) {}

    void add(std::size_t rank, std::int32_t delta) {
        for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
    }

    void clear() { std::fill(tree_.begin(), tree_.end(), 0); }

    std::size_t size() const { return tree_.size() - 1; }

    // Rows with rank < rank.
    std::int64_t below(std::size_t rank) const {
        std::int64_t total = 0;
        for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) total += tree_[i];
        return total;
    }

private:
    std::vector<std::int32_t> tree_;
};

class RankSums {
public:
    RankSums(std::size_t n_categories, std::size_t n_ranks)
        : k_(n_categories), trees_(n_categories, Fenwick(n_ranks)), counts_(n_categories, 0),
          u_(n_categories * n_categories, 0.0) {}

    void add(std::size_t category, std::size_t rank) {
        update(category, rank, 1.0);
        trees_[category].add(rank, 1);
        ++counts_[category];
    }

    void remove(std::size_t category, std::size_t rank) {
        trees_[category].add(rank, -1);
        --counts_[category];
        update(category, rank, -1.0);
    }

    // Empties the set at the cost of one pass over the counts.
    void clear() {
        for (auto& tree : trees_) tree.clear();
        std::fill(counts_.begin(), counts_.end(), 0);
        std::fill(u_.begin(), u_.end(), 0.0);
    }

    std::size_t categories() const { return k_; }
    const double* u() const { return u_.data(); }
    std::int64_t count(std::size_t category) const { return counts_[category]; }

private:
    // The pairs the row (category, rank) forms with the rows of the other
    // categories held now, added to (sign +1) or taken from (-1) both orders.
    void update(std::size_t category, std::size_t rank, double sign) {
        for (std::size_t c = 0; c < k_; ++c) {
            if (c == category || counts_[c] == 0) continue;
            const std::int64_t less = trees_[c].below(rank);
            const std::int64_t equal = trees_[c].below(rank + 1) - less;
            const std::int64_t greater = counts_[c] - less - equal;
            const double half = 0.5 * static_cast<double>(equal);
            u_[category * k_ + c] += sign * (static_cast<double>(less) + half);
            u_[c * k_ + category] += sign * (static_cast<double>(greater) + half);
        }
    }

    std::size_t k_;
    std::vector<Fenwick> trees_;
    std::vector<std::int64_t> counts_;
    std::vector<double> u_;
};


// ---------------------------------------------------------------------------
// Rank-correlation matrix and contingency statistics of the association-rule
// engine's feature reduction (kernels: common/association.cpp; caller:
// vexo_lanthor.kernels.association.spearman_matrix / contingency_chi2).
//
//  * spearman_matrix(data, n, k, out): data is a row-major [n, k] table of
//    doubles, n >= 1.  Each column is ranked once: indices stably sorted by
//    value, NaN after every number (+inf included), NaNs among themselves in
//    position order; dense ranks 1.0, 2.0, ... along the sorted order, the
//    rank growing by 1.0 whenever a value differs from the one before under
//    IEEE comparison (NaN differs from everything, -0.0 equals 0.0).
//    mean = the sum of the ranks in position order, one double accumulator
//    starting at 0.0, divided by n; deviations d = rank - mean.
//    For cell (i, j): num = sum over rows in position order of d_i * d_j,
//    s_i = the same sum of d_i * d_i (so s_i is the diagonal numerator);
//    den = sqrt(s_i * s_j); the cell is 0.0 when den == 0.0, else num / den.
//    Every product is rounded before it is added (no fused multiply-add).
//    Cells with i <= j are computed and mirrored into (j, i): both carry the
//    same bits, as the products and the square root commute exactly.
//    out is a row-major [k, k] buffer, written in full.
//  * contingency_chi2(table, rows, cols): table is a row-major [rows, cols]
//    table of doubles (counts).  total = 0.0 plus every cell in row-major
//    order; row_sums[i] and col_sums[j] start at 0.0 and take the cells in
//    the same row-major order; then, in row-major order again, expected =
//    row_sums[i] * col_sums[j] / total (product first), and only where
//    expected > 0 (false for NaN) chi2 += (cell - expected)^2 / expected,
//    chi2 starting at 0.0.  A table without cells gives (0.0, 0.0).
//  * Work is split across threads only where every accumulator still sees
//    its terms in the order above, so results do not depend on the thread
//    count.  No Python object is touched: callers release the GIL.

struct Chi2 {
    double chi2 = 0.0;
    double total = 0.0;
};

void spearman_matrix(const double* data, std::size_t n, std::size_t k, double* out);

Chi2 contingency_chi2(const double* table, std::size_t rows, std::size_t cols);

}  // namespace vexo::association
