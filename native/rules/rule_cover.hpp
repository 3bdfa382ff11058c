// Coverage between mined association rules, for dropping rules that a broader
// rule of the same list covers.
//
// Contract (caller: vexo_lanthor.kernels.rule_cover):
//  * A rule has two sides, antecedent and consequent.  Each side of rule i is
//    row i of a row-major [n, width] table of lower bounds `lo`, upper bounds
//    `hi` and flags `bounded`, of which the first len[i] entries are items
//    (0 <= len[i] <= width); the rest is padding and never read.
//    bounded = 1 marks an item with both bounds present; NaN bounds allowed.
//  * Side s of rule a covers side s of rule b when, for every position p below
//    min(len[a], len[b]) at which both items are bounded,
//        not (lo[a][p] > lo[b][p])  and  not (hi[a][p] < hi[b][p]).
//    Items are paired by position only; surplus items impose nothing, a NaN
//    bound never fails a comparison, and equal bounds cover.
//  * Rule a is broader than rule b when a's antecedent covers b's and a's
//    consequent covers b's.
//  * dominated_mask writes out[i] = 1 exactly when some j != i has j broader
//    than i while i is not broader than j, else 0.  Rows of equal content at
//    two positions are two rules that cover each other, so neither is dropped.
//  * Rules are split into fixed blocks handed to worker threads; every out[i]
//    depends on the input alone, so the result does not depend on the thread
//    count.  No Python object is touched: callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::rules {

struct RuleSide {
    const double* lo;
    const double* hi;
    const std::uint8_t* bounded;
    const std::int64_t* len;
    std::size_t width;
};

void dominated_mask(const RuleSide& antecedent, const RuleSide& consequent, std::size_t n,
                    std::uint8_t* out);

}  // namespace vexo::rules
