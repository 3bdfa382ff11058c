// Order-free sums, means and standard deviations per (group, column): exact
// sums rounded once (see exact_sum.hpp).  Each column's present values are
// first laid out group after group (a counting sort by group code, in one
// pass over the rows); each group then takes two passes over its own
// contiguous values.  See fingerprint.hpp for the contract.
#include "fingerprint/cells.hpp"
#include "fingerprint/exact_sum.hpp"
#include "fingerprint/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace vexo::fingerprint {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Scratch {
    // 32 KB each: kept per thread, cleared per group.
    std::unique_ptr<ExactSum> sum = std::make_unique<ExactSum>();
    std::unique_ptr<ExactSum> squares = std::make_unique<ExactSum>();
    // A column's present values, group after group, in the column's type.
    std::vector<double> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::uint64_t> unsigned_ints;
    std::vector<std::size_t> offsets;

    template <class T>
    std::vector<T>& values() {
        if constexpr (std::is_same_v<T, double>)
            return floats;
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return ints;
        else
            return unsigned_ints;
    }
};

struct Moments {
    std::int64_t present = 0;
    double sum = 0.0, mean = kNaN, std = kNaN;
};

template <class T>
bool is_present(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v == v;
    else
        return true;
}

// The moments of n present values (no NaN among them).
template <class T>
Moments moments_of(const T* x, std::size_t n, Scratch& s) {
    Moments m;
    m.present = static_cast<std::int64_t>(n);
    ExactSum& total = *s.sum;
    total.clear();
    bool positive_inf = false, negative_inf = false;
    double largest = 0.0;
    if constexpr (std::is_floating_point_v<T>) {
        total.add_each([&](const auto& add) {
            for (std::size_t i = 0; i < n; ++i) {
                const double v = x[i];
                if (std::isinf(v)) {
                    (v > 0 ? positive_inf : negative_inf) = true;
                    continue;
                }
                add(v);
                const double a = std::fabs(v);
                largest = a > largest ? a : largest;
            }
        });
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (std::is_signed_v<T>)
                total.add_integer(x[i]);
            else
                total.add_unsigned(x[i]);
            const double a = std::fabs(static_cast<double>(x[i]));
            largest = a > largest ? a : largest;
        }
    }
    if (positive_inf || negative_inf) {
        m.sum = m.mean = positive_inf && negative_inf ? kNaN : (positive_inf ? HUGE_VAL : -HUGE_VAL);
        return m;
    }
    m.sum = total.rounded();
    if (n == 0) return m;
    m.mean = total.divided(n);
    if (n < 2) return m;
    // Scaled by a power of two so that no square overflows or vanishes.
    int exponent = 0;
    std::frexp(largest, &exponent);
    const int unit = exponent - 1;
    // The deviations from a centre near the mean, each held exactly as a pair of doubles (hi + lo), and
    // their squares as the exact pieces fma leaves: the sums of both are exact, so the spread of values
    // closer together than the mean's rounding (1e16 and 1e16 + 2, ids beyond 2^53) is kept.  The sum of
    // squares about the exact mean is then sum(d^2) - sum(d)^2 / n, the centre's offset from the mean
    // being at most half a unit of the mean's last place.
    ExactSum& squares = *s.squares;
    ExactSum& deviations = *s.sum;
    squares.clear();
    deviations.clear();
    auto add_square = [](const auto& add, double hi, double lo) {
        const double p = hi * hi, q = 2.0 * hi * lo, r = lo * lo;
        add(p);
        add(std::fma(hi, hi, -p));
        add(q);
        add(std::fma(2.0 * hi, lo, -q));
        add(r);
        add(std::fma(lo, lo, -r));
    };
    double total_deviation = 0.0;
    if constexpr (std::is_floating_point_v<T>) {
        if (unit < -1022 || unit > 1022) {
            // Subnormal or near-overflow scales: the plain form, about the rounded mean.
            const double centre = std::ldexp(m.mean, -unit);
            squares.add_each([&](const auto& add) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = std::ldexp(x[i], -unit) - centre;
                    add(d * d);
                }
            });
            m.std = std::ldexp(std::sqrt(squares.divided(n - 1)), unit);
            return m;
        }
        const double scale = std::ldexp(1.0, -unit);
        const double centre = -(m.mean * scale);
        squares.add_each([&](const auto& add) {
            deviations.add_each([&](const auto& add_deviation) {
                for (std::size_t i = 0; i < n; ++i) {
                    // Two-sum: hi + lo is x * scale - centre exactly.
                    const double a = x[i] * scale;
                    const double hi = a + centre;
                    const double back = hi - a;
                    const double lo = (a - (hi - back)) + (centre - back);
                    add_deviation(hi);
                    add_deviation(lo);
                    add_square(add, hi, lo);
                }
            });
        });
        total_deviation = deviations.rounded();
    } else {
        // The integer nearest the mean: the deviations are integers, exact in 128 bits.
        const __int128 centre = static_cast<__int128>(std::nearbyint(m.mean));
        const double scale = std::ldexp(1.0, -unit);
        __int128 deviation_sum = 0;
        squares.add_each([&](const auto& add) {
            for (std::size_t i = 0; i < n; ++i) {
                const __int128 y = static_cast<__int128>(x[i]) - centre;
                deviation_sum += y;
                const double hi = static_cast<double>(y);
                const double lo = static_cast<double>(y - static_cast<__int128>(hi));
                add_square(add, hi * scale, lo * scale);
            }
        });
        total_deviation = static_cast<double>(deviation_sum) * scale;
    }
    const double spread = squares.rounded() - total_deviation * total_deviation / static_cast<double>(n);
    m.std = std::ldexp(std::sqrt(std::max(spread, 0.0) / static_cast<double>(n - 1)), unit);
    return m;
}

// One column, whole (codes null: one group) or per group: its present values
// sorted by group, then the moments of each group.
template <class T>
void column_moments(const T* x, const std::uint8_t* missing, std::size_t n_rows, const std::int64_t* codes,
                    std::size_t groups, Scratch& s, Moments* out) {
    auto present = [&](std::size_t r) { return !(missing && missing[r]) && is_present(x[r]); };
    auto group_of = [&](std::size_t r) -> std::int64_t {
        if (!codes) return 0;
        const std::int64_t c = codes[r];
        return c >= 0 && static_cast<std::size_t>(c) < groups ? c : -1;
    };
    s.offsets.assign(groups + 1, 0);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int64_t g = group_of(r);
        if (g >= 0 && present(r)) ++s.offsets[g + 1];
    }
    for (std::size_t g = 0; g < groups; ++g) s.offsets[g + 1] += s.offsets[g];
    if (!codes && s.offsets[1] == n_rows) {
        // A whole column without a missing value is read where it is.
        out[0] = moments_of(x, n_rows, s);
        return;
    }
    std::vector<T>& buffer = s.values<T>();
    if (buffer.size() < s.offsets[groups]) buffer.resize(s.offsets[groups]);
    T* sorted = buffer.data();
    {
        std::vector<std::size_t> next(s.offsets.begin(), s.offsets.end() - 1);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::int64_t g = group_of(r);
            if (g >= 0 && present(r)) sorted[next[g]++] = x[r];
        }
    }
    for (std::size_t g = 0; g < groups; ++g)
        out[g] = moments_of(sorted + s.offsets[g], s.offsets[g + 1] - s.offsets[g], s);
}

}  // namespace

void exact_moments(const void* const* columns, const ValueKind* kinds, const std::uint8_t* const* missing,
                   std::size_t n_columns, std::size_t n_rows, const std::int64_t* codes, std::int64_t n_groups,
                   double* out, std::int64_t* present) {
    const std::size_t groups = codes ? static_cast<std::size_t>(std::max<std::int64_t>(n_groups, 0)) : 1;
    const std::size_t n_cells = n_columns * groups;
    if (n_cells == 0) return;
    // Threads take whole columns: one pass over a column's rows sorts its values for every group.
    auto run_column = [&](std::size_t c, Scratch& s) {
        std::vector<Moments> moments(groups);
        switch (kinds[c]) {
            case ValueKind::Float64:
                column_moments(static_cast<const double*>(columns[c]), missing[c], n_rows, codes, groups, s,
                               moments.data());
                break;
            case ValueKind::Int64:
                column_moments(static_cast<const std::int64_t*>(columns[c]), missing[c], n_rows, codes, groups, s,
                               moments.data());
                break;
            case ValueKind::UInt64:
                column_moments(static_cast<const std::uint64_t*>(columns[c]), missing[c], n_rows, codes, groups, s,
                               moments.data());
                break;
        }
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t cell = c * groups + g;
            out[cell] = moments[g].sum;
            out[n_cells + cell] = moments[g].mean;
            out[2 * n_cells + cell] = moments[g].std;
            present[cell] = moments[g].present;
        }
    };
    detail::run_cells<Scratch>(n_columns, n_rows * n_columns < (std::size_t(1) << 16), run_column);
}

}  // namespace vexo::fingerprint
