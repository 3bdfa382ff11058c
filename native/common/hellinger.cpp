// Kernels of the two-member Hellinger permutation test (contract in
// common/hellinger.hpp).
#include "common/hellinger.hpp"

#include <algorithm>
#include <cmath>

namespace vexo::hellinger {

namespace {

// Terms of a side are summed until what remains is below this share of the total.
constexpr double kNegligible = 1e-17;

// Holds what does not depend on c, so that the tail sum pays only for two square roots of the
// subset's shares and the final one per count. With n0 = 3, n1 = 1, parent_len = 4, lc = 2 and c =
// 1, the differences are about 0.159 and -0.207, and the distance is about 0.185.
struct Distances {
    double root0, root1, lc;
    // The integer twin of lc: size - c is subtracted exactly before the conversion to double.
    std::int64_t size;
    double sqrt2;

    Distances(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t subset)
        : root0(std::sqrt(static_cast<double>(n0) / static_cast<double>(parent_len))),
          root1(std::sqrt(static_cast<double>(n1) / static_cast<double>(parent_len))),
          lc(static_cast<double>(subset)),
          size(subset),
          sqrt2(std::sqrt(2.0)) {}

    double operator()(std::int64_t c) const {
        const double e0 = root0 - std::sqrt(static_cast<double>(c) / lc);
        const double e1 = root1 - std::sqrt(static_cast<double>(size - c) / lc);
        const double s0 = e0 * e0;
        const double s1 = e1 * e1;
        return std::sqrt(s0 + s1) / sqrt2;
    }
};

}  // namespace

double subset_distance(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc, std::int64_t c) {
    return Distances(n0, n1, parent_len, lc)(c);
}

double tail_probability(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc,
                        double distance) {
    const Distances measure(n0, n1, parent_len, lc);
    const std::int64_t low = std::max<std::int64_t>(0, lc - n1);
    const std::int64_t high = std::min<std::int64_t>(lc, n0);
    const std::int64_t whole = n0 + n1;
    // floor((lc + 1)(n0 + 1) / (whole + 2)), the largest probability, kept within the support.
    const auto product = static_cast<unsigned __int128>(lc + 1) * static_cast<unsigned __int128>(n0 + 1);
    // The 128-bit product cannot wrap where a 64-bit one could, with both factors near 2^32 or
    // above. For n0 = 3, n1 = 2, lc = 2 the support is 0 to 2 and the mode is 3 * 4 / 7 = 1.
    std::int64_t mode = static_cast<std::int64_t>(product / static_cast<unsigned __int128>(whole + 2));
    mode = std::min(std::max(mode, low), high);

    double total = 1.0;
    double tail = measure(mode) >= distance ? 1.0 : 0.0;
    double term = 1.0;
    for (std::int64_t c = mode; c < high; ++c) {
        // P(c + 1) / P(c). Factors are converted before multiplying, so large counts do not
        // overflow an integer. In the example above, c = 1 gives 2 * 1 / (2 * 2) = 0.5, matching
        // 0.3 / 0.6.
        const double ratio = (static_cast<double>(n0 - c) * static_cast<double>(lc - c)) /
                             (static_cast<double>(c + 1) * static_cast<double>(n1 - lc + c + 1));
        term *= ratio;
        total += term;
        if (measure(c + 1) >= distance) tail += term;
        // Later ratios are no larger than this one, so the geometric series bounds all that
        // remains. The test comes after the term has entered both sums.
        if (ratio < 1.0 && term * ratio / (1.0 - ratio) <= kNegligible * total) break;
    }
    // Back to the mode's scaled value, which is already in total and must not be added twice.
    term = 1.0;
    for (std::int64_t c = mode; c > low; --c) {
        const double ratio = (static_cast<double>(c) * static_cast<double>(n1 - lc + c)) /
                             (static_cast<double>(n0 - c + 1) * static_cast<double>(lc - c + 1));
        term *= ratio;
        total += term;
        if (measure(c - 1) >= distance) tail += term;
        // ratio can be exactly 1 when two counts tie for the mode (n0 = n1 = lc = 1); the first
        // condition then avoids a division by zero.
        if (ratio < 1.0 && term * ratio / (1.0 - ratio) <= kNegligible * total) break;
    }
    return tail / total;
}

std::int64_t bernoulli_count(double p, std::uint64_t seed, std::int64_t trials) {
    std::uint64_t state = seed;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 53 bits convert to double exactly, so u is at most 1 - 2^-53.
        const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
        count += u < p ? 1 : 0;
    }
    return count;
}

}  // namespace vexo::hellinger
