// Kernel of the rules area: the all-pairs domination test of rule lists.
#include "rules/rule_cover.hpp"

#include "common/parallel.hpp"

#include <algorithm>

namespace vexo::rules {

namespace {

// Small blocks: one rule already costs a pass over the whole list, and small
// lists (a few hundred rules) should still spread over the workers.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMinParallel = 256;

inline bool side_covers(const RuleSide& s, std::size_t a, std::size_t b) {
    const std::size_t m = static_cast<std::size_t>(std::min(s.len[a], s.len[b]));
    const std::size_t ra = a * s.width, rb = b * s.width;
    for (std::size_t p = 0; p < m; ++p) {
        if (!(s.bounded[ra + p] && s.bounded[rb + p])) continue;
        // Written as the comparisons that fail, so that NaN never fails.
        if (s.lo[ra + p] > s.lo[rb + p]) return false;
        if (s.hi[ra + p] < s.hi[rb + p]) return false;
    }
    return true;
}

inline bool broader(const RuleSide& ante, const RuleSide& cons, std::size_t a, std::size_t b) {
    return side_covers(ante, a, b) && side_covers(cons, a, b);
}

}  // namespace

void dominated_mask(const RuleSide& antecedent, const RuleSide& consequent, std::size_t n,
                    std::uint8_t* out) {
    for_each_block(
        n, kBlock,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                std::uint8_t dominated = 0;
                for (std::size_t j = 0; j < n && !dominated; ++j) {
                    if (j == i) continue;
                    // The same order as the Python form: a rule that covers j
                    // back cannot be dropped for j.
                    if (broader(antecedent, consequent, i, j)) continue;
                    if (broader(antecedent, consequent, j, i)) dominated = 1;
                }
                out[i] = dominated;
            }
        },
        kMinParallel);
}

}  // namespace vexo::rules
