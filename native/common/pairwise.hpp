// Pairwise summation, the scheme numpy uses for add.reduce: error grows with
// log(n) instead of n, which keeps means of offset data close to numpy's.
#pragma once

#include <cstddef>

namespace vexo {

// Sums term(i) for i in [begin, end).  Below 128 terms eight running partial
// sums are kept (as numpy does); above, the range is halved recursively.
template <class Term>
double pairwise_sum(std::size_t begin, std::size_t end, const Term& term) {
    const std::size_t n = end - begin;
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += term(i);
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = term(begin + k);
        std::size_t i = begin + 8;
        for (; i + 8 <= end; i += 8) {
            for (int k = 0; k < 8; ++k) r[k] += term(i + k);
        }
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < end; ++i) s += term(i);
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(begin, begin + half, term) + pairwise_sum(begin + half, end, term);
}

}  // namespace vexo
