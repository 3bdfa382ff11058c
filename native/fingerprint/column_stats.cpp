// Per (group, column) statistics in three passes: counts, extremes and sum;
// squared deviations; one radix sort of the present values for the median
// and the distinct count.  See fingerprint.hpp for the contract.
#include "fingerprint/fingerprint.hpp"

#include "common/pairwise.hpp"
#include "fingerprint/cells.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vexo::fingerprint {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kSign = std::uint64_t(1) << 63;
// numpy casts int64 to float64 in buffers of this many values before summing.
constexpr std::size_t kCastBuffer = 8192;

// Keys whose unsigned order is the values' order; -0.0 maps to the key of 0.0
// so that the two count as one distinct value, as pandas' hashing has it.
inline std::uint64_t float_key(double x) {
    if (x == 0.0) x = 0.0;
    const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
    return (b & kSign) ? ~b : (b | kSign);
}
inline double float_from_key(std::uint64_t k) { return std::bit_cast<double>((k & kSign) ? (k & ~kSign) : ~k); }
inline std::uint64_t int_key(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSign; }
inline std::int64_t int_from_key(std::uint64_t k) { return static_cast<std::int64_t>(k ^ kSign); }

// LSD radix sort, one byte per pass.  A pass whose byte is the same in every
// key moves nothing and is skipped, which makes narrow integer codes cheap.
void radix_sort(std::uint64_t* keys, std::size_t n, std::vector<std::uint64_t>& tmp) {
    if (n < 64) {
        std::sort(keys, keys + n);
        return;
    }
    if (tmp.size() < n) tmp.resize(n);
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    std::uint64_t* src = keys;
    std::uint64_t* dst = tmp.data();
    for (int b = 0; b < 8; ++b) {
        auto& c = counts[b];
        if (c[(src[0] >> (8 * b)) & 0xff] == n) continue;
        std::size_t offset = 0;
        for (auto& slot : c) {
            const std::size_t count = slot;
            slot = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> (8 * b)) & 0xff]++] = src[i];
        std::swap(src, dst);
    }
    if (src != keys) std::memcpy(keys, src, n * sizeof(std::uint64_t));
}

struct Cell {
    std::int64_t rows = 0, present = 0, distinct = 0;
    double fmin = kNaN, fmax = kNaN, fsum = 0.0, mean = kNaN, median = kNaN, std = kNaN;
    std::int64_t imin = 0, imax = 0, isum = 0;
};

struct Scratch {
    std::vector<double> fvalues;
    std::vector<std::int64_t> ivalues;
    std::vector<std::uint64_t> keys, tmp;
};

// Median and distinct count from the sorted keys of the present values.
template <class Decode>
void order_stats(Cell& cell, std::uint64_t* keys, std::size_t m, Scratch& s, bool want_median, bool want_distinct,
                 Decode decode) {
    radix_sort(keys, m, s.tmp);
    if (want_distinct) {
        std::int64_t distinct = m > 0 ? 1 : 0;
        for (std::size_t i = 1; i < m; ++i) distinct += keys[i] != keys[i - 1];
        cell.distinct = distinct;
    }
    if (want_median && m > 0) {
        // numpy's median: the middle value, or the mean of the two middle ones.
        cell.median = m % 2 ? decode(keys[m / 2]) : (decode(keys[m / 2 - 1]) + decode(keys[m / 2])) / 2.0;
    }
}

// Whole float column: pandas' nanops on the NaN-zeroed column.
void whole_float(Cell& cell, const double* x, std::size_t n, Scratch& s, bool want_median, bool want_distinct) {
    cell.rows = static_cast<std::int64_t>(n);
    std::int64_t present = 0;
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (v != v) continue;
        ++present;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
    cell.present = present;
    // numpy starts an add reduction from its identity 0.0.
    cell.fsum = 0.0 + pairwise_sum(0, n, [x](std::size_t i) { const double v = x[i]; return v != v ? 0.0 : v; });
    if (present == 0) return;
    cell.fmin = mn;
    cell.fmax = mx;
    const double count = static_cast<double>(present);
    cell.mean = cell.fsum / count;
    if (present > 1) {
        const double avg = cell.fsum / count;
        const double sq = 0.0 + pairwise_sum(0, n, [x, avg](std::size_t i) {
            const double v = x[i];
            if (v != v) return 0.0;
            const double d = avg - v;
            return d * d;
        });
        cell.std = std::sqrt(sq / (count - 1.0));
    }
    if (want_median || want_distinct) {
        if (s.keys.size() < static_cast<std::size_t>(present)) s.keys.resize(present);
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (x[i] == x[i]) s.keys[m++] = float_key(x[i]);
        order_stats(cell, s.keys.data(), m, s, want_median, want_distinct, float_from_key);
    }
}

// Whole int column: wrapping sum, and the float sums numpy makes of it.
void whole_int(Cell& cell, const std::int64_t* x, std::size_t n, Scratch& s, bool want_median, bool want_distinct) {
    cell.rows = cell.present = static_cast<std::int64_t>(n);
    if (n == 0) return;
    std::int64_t mn = x[0], mx = x[0];
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = x[i];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += static_cast<std::uint64_t>(v);
    }
    cell.imin = mn;
    cell.imax = mx;
    cell.isum = static_cast<std::int64_t>(sum);
    const auto as_float = [x](std::size_t i) { return static_cast<double>(x[i]); };
    // Series.mean sums with a casting reduction: buffer by buffer.
    double buffered = 0.0;
    for (std::size_t lo = 0; lo < n; lo += kCastBuffer)
        buffered += pairwise_sum(lo, std::min(n, lo + kCastBuffer), as_float);
    const double count = static_cast<double>(n);
    cell.mean = buffered / count;
    if (n > 1) {
        // Series.std casts the whole column first, so its sum is one pairwise sum.
        const double avg = (0.0 + pairwise_sum(0, n, as_float)) / count;
        const double sq = 0.0 + pairwise_sum(0, n, [x, avg](std::size_t i) {
            const double d = avg - static_cast<double>(x[i]);
            return d * d;
        });
        cell.std = std::sqrt(sq / (count - 1.0));
    }
    if (want_median || want_distinct) {
        if (s.keys.size() < n) s.keys.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.keys[i] = int_key(x[i]);
        order_stats(cell, s.keys.data(), n, s, want_median, want_distinct,
                    [](std::uint64_t k) { return static_cast<double>(int_from_key(k)); });
    }
}

// Running sums of one group, in row order, as pandas' group kernels keep them.
struct GroupAccumulator {
    std::int64_t nobs = 0;
    double sum = 0.0, compensation = 0.0;  // Kahan
    double welford_mean = 0.0, ssqdm = 0.0;

    void add(double v) {
        ++nobs;
        const double y = v - compensation;
        const double t = sum + y;
        compensation = t - sum - y;
        // An infinite value makes the compensation NaN; it would turn the sum NaN.
        if (compensation != compensation) compensation = 0.0;
        sum = t;
        const double old = welford_mean;
        welford_mean += (v - old) / static_cast<double>(nobs);
        ssqdm += (v - welford_mean) * (v - old);
    }
    void finish(Cell& cell) const {
        if (nobs == 0) return;
        cell.mean = sum / static_cast<double>(nobs);
        if (nobs > 1) cell.std = std::sqrt(ssqdm / static_cast<double>(nobs - 1));
    }
};

void group_float(Cell& cell, const double* x, const std::int64_t* rows, std::size_t n, Scratch& s, bool want_median,
                 bool want_distinct) {
    cell.rows = static_cast<std::int64_t>(n);
    if (s.keys.size() < n) s.keys.resize(n);
    GroupAccumulator acc;
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[rows[i]];
        if (v != v) continue;
        acc.add(v);
        if (v < mn) mn = v;
        if (v > mx) mx = v;
        s.keys[m++] = float_key(v);
    }
    cell.present = static_cast<std::int64_t>(m);
    cell.fsum = acc.sum;
    if (m == 0) return;
    cell.fmin = mn;
    cell.fmax = mx;
    acc.finish(cell);
    if (want_median || want_distinct)
        order_stats(cell, s.keys.data(), m, s, want_median, want_distinct, float_from_key);
}

void group_int(Cell& cell, const std::int64_t* x, const std::int64_t* rows, std::size_t n, Scratch& s,
               bool want_median, bool want_distinct) {
    cell.rows = cell.present = static_cast<std::int64_t>(n);
    if (n == 0) return;
    if (s.keys.size() < n) s.keys.resize(n);
    GroupAccumulator acc;
    std::int64_t mn = x[rows[0]], mx = mn;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = x[rows[i]];
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        sum += static_cast<std::uint64_t>(v);
        // pandas' group mean and variance take the column as float64.
        acc.add(static_cast<double>(v));
        s.keys[i] = int_key(v);
    }
    cell.imin = mn;
    cell.imax = mx;
    cell.isum = static_cast<std::int64_t>(sum);
    acc.finish(cell);
    if (want_median || want_distinct)
        order_stats(cell, s.keys.data(), n, s, want_median, want_distinct,
                    [](std::uint64_t k) { return static_cast<double>(int_from_key(k)); });
}

void store(const Cell& cell, std::size_t at, std::size_t n_cells, bool is_int, bool want_median, bool want_distinct,
           StatsOutput out) {
    double* f = out.fout;
    std::int64_t* g = out.iout;
    if (is_int) {
        g[3 * n_cells + at] = cell.imin;
        g[4 * n_cells + at] = cell.imax;
        g[5 * n_cells + at] = cell.isum;
    } else {
        f[0 * n_cells + at] = cell.fmin;
        f[1 * n_cells + at] = cell.fmax;
        f[2 * n_cells + at] = cell.fsum;
    }
    f[3 * n_cells + at] = cell.mean;
    if (want_median) f[4 * n_cells + at] = cell.median;
    f[5 * n_cells + at] = cell.std;
    g[0 * n_cells + at] = cell.rows;
    g[1 * n_cells + at] = cell.present;
    if (want_distinct) g[2 * n_cells + at] = cell.distinct;
}

}  // namespace

void column_stats(const void* const* columns, const bool* is_int, std::size_t n_columns, std::size_t n_rows,
                  const std::int64_t* codes, std::int64_t n_groups, bool want_median, bool want_distinct,
                  StatsOutput out) {
    const std::size_t groups = codes ? static_cast<std::size_t>(std::max<std::int64_t>(n_groups, 0)) : 1;
    const std::size_t n_cells = n_columns * groups;
    if (n_cells == 0) return;

    // Every column reads its groups' rows in ascending row order.
    const detail::GroupRows grouped(codes, n_rows, groups);

    auto run_cell = [&](std::size_t cell_index, Scratch& s) {
        const std::size_t c = cell_index / groups;
        const std::size_t g = cell_index % groups;
        Cell cell;
        if (!codes) {
            if (is_int[c])
                whole_int(cell, static_cast<const std::int64_t*>(columns[c]), n_rows, s, want_median, want_distinct);
            else
                whole_float(cell, static_cast<const double*>(columns[c]), n_rows, s, want_median, want_distinct);
        } else {
            const std::int64_t* rows = grouped.rows(g);
            const std::size_t n = grouped.size(g);
            if (is_int[c])
                group_int(cell, static_cast<const std::int64_t*>(columns[c]), rows, n, s, want_median, want_distinct);
            else
                group_float(cell, static_cast<const double*>(columns[c]), rows, n, s, want_median, want_distinct);
        }
        store(cell, cell_index, n_cells, is_int[c], want_median, want_distinct, out);
    };
    detail::run_cells<Scratch>(n_cells, n_rows * n_columns < (std::size_t(1) << 16), run_cell);
}

}  // namespace vexo::fingerprint
