// Kernels of the correlation area: distinct-value test and two-pass Pearson.
#include "correlation/pearson.hpp"

#include "common/pairwise.hpp"
#include "common/parallel.hpp"

#include <cmath>
#include <vector>

namespace vexo::correlation {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 16;

// Sum of per-block partial results, combined pairwise in block order so the
// total does not depend on how many threads computed the blocks.
double combine(const std::vector<double>& partial) {
    return pairwise_sum(0, partial.size(), [&](std::size_t i) { return partial[i]; });
}

}  // namespace

bool has_two_distinct(const double* x, std::size_t n) {
    if (n < 2) return false;
    const double first = x[0];
    if (std::isnan(first)) {
        for (std::size_t i = 1; i < n; ++i)
            if (!std::isnan(x[i])) return true;
        return false;
    }
    // A NaN compares unequal to everything, so it counts as a second value.
    for (std::size_t i = 1; i < n; ++i)
        if (!(x[i] == first)) return true;
    return false;
}

double pearson(const double* x, const double* y, std::size_t n) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<double> sx(blocks), sy(blocks);
    for_each_block(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
        sx[b] = pairwise_sum(lo, hi, [x](std::size_t i) { return x[i]; });
        sy[b] = pairwise_sum(lo, hi, [y](std::size_t i) { return y[i]; });
    });
    const double mx = combine(sx) / static_cast<double>(n);
    const double my = combine(sy) / static_cast<double>(n);

    std::vector<double> sxx(blocks), syy(blocks), sxy(blocks);
    for_each_block(n, kBlock, [&](std::size_t b, std::size_t lo, std::size_t hi) {
        sxx[b] = pairwise_sum(lo, hi, [&](std::size_t i) { const double d = x[i] - mx; return d * d; });
        syy[b] = pairwise_sum(lo, hi, [&](std::size_t i) { const double d = y[i] - my; return d * d; });
        sxy[b] = pairwise_sum(lo, hi, [&](std::size_t i) { return (x[i] - mx) * (y[i] - my); });
    });

    // numpy scales the covariance matrix by 1/(n-1) before normalising; doing
    // the same keeps under- and overflow where numpy has them.
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double cxx = combine(sxx) * scale;
    const double cyy = combine(syy) * scale;
    const double cxy = combine(sxy) * scale;
    return (cxy / std::sqrt(cxx)) / std::sqrt(cyy);
}

}  // namespace vexo::correlation
