// The permutation test of the Hellinger distance of a two-member sample
// against its parent, worked out from the parent's counts (the bias EDA
// pipeline's p-value for a 0/1 or yes/no target).
//
// Contract (caller: vexo_lanthor/kernels/hellinger.py, whose Python reference
// performs the very same floating-point operations in the same order):
//  * A parent of n0 + n1 elements (n0 of the first member, n1 of the second),
//    whose frequencies are taken over parent_len elements, and random subsets
//    of lc elements of it.  A subset is fixed by its first count c, which is
//    hypergeometric: P(c) = C(n0, c) C(n1, lc - c) / C(n0 + n1, lc) on
//    max(0, lc - n1) <= c <= min(lc, n0).
//  * subset_distance(c): sqrt(e0 * e0 + e1 * e1) / sqrt(2) with
//    e0 = sqrt(n0 / parent_len) - sqrt(c / lc) and
//    e1 = sqrt(n1 / parent_len) - sqrt((lc - c) / lc), each operation
//    correctly rounded in double precision: the Hellinger distance of the
//    parent's frequencies against the subset's as the numpy formula computes it.
//  * tail_probability: P(subset_distance(C) >= distance).  The probabilities
//    are summed from the mode outwards by the ratio recurrence of the
//    hypergeometric, scaled to 1 at the mode (first the counts above the mode,
//    then those below; the total and the tail in the same order).  A side
//    stops where its remaining terms, bounded by a geometric series (the
//    probabilities are log-concave, so the ratios fall), are below 1e-17 of
//    the total so far; the result is tail / total, so it is exactly 1 when
//    every summed count lies at least as far, and exactly 0 when none does.
//  * bernoulli_count: how many of `trials` independent uniforms u in [0, 1)
//    lie below p: a Binomial(trials, p) draw.  The uniforms come from
//    splitmix64 seeded with `seed` (state += 0x9E3779B97F4A7C15, then the
//    mix), u = (z >> 11) * 2^-53; p = 1 gives `trials`, p = 0 gives 0.
//  * Nothing here touches Python objects.
#pragma once

#include <cstdint>

namespace vexo::hellinger {

double subset_distance(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc, std::int64_t c);

double tail_probability(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc,
                        double distance);

std::int64_t bernoulli_count(double p, std::uint64_t seed, std::int64_t trials);

}  // namespace vexo::hellinger
