// Threshold-sweep support for the segment trees' split search: the quantile
// candidates of a node and the per-candidate counts of each payload code.
//
// Contract (caller: vexo_lanthor.kernels.sweep):
//  * columns is a row-major [n_features, n_rows] float64 block, one whole table
//    column per row; rows[i] (i < n) are the node's row positions, ascending,
//    each in [0, n_rows).
//  * node_quantiles: grid holds fractions in [0, 1] (the binding refuses
//    others, as numpy does).  For every feature f, out[f * n_grid + g] equals
//    numpy.quantile(columns[f, rows], grid[g]) bit for bit (default "linear"
//    method: virtual index (n-1)q, floor, gamma, a+(b-a)t or b-(b-a)(1-t)
//    where t >= 0.5); every entry is NaN when a node value is NaN.
//    distinct[f] is 1 when the node's values of f hold more than one distinct
//    value as numpy.unique counts them (NaNs are one value, -0.0 == 0.0), else 0.
//    A feature without two distinct values gets no quantiles (out untouched).
//    Exceptions: a NaN result is the canonical quiet NaN (numpy copies one of
//    the input NaNs), and where a column holds both -0.0 and 0.0 a zero
//    quantile may carry either sign; callers keep such columns away.
//  * slot_counts: candidates is a row-major [n_features, max_candidates] block
//    whose first n_candidates[f] entries of row f are ascending; only the
//    leading non-NaN ones are searched, so a NaN candidate holds no row.
//    payload[i] is the code of node row i (row rows[i]).  On return
//        out[f, j, k] = node rows with value <= candidate j and payload code k
//    for j < n_candidates[f], and out[f, n_candidates[f], k] = all node rows
//    with payload code k (NaN values included).  Rows whose code lies outside
//    [0, n_codes) count nowhere.  out is [n_features, max_candidates + 1,
//    n_codes]; entries past a feature's candidates are zero, and a feature
//    without candidates is not read (its rows of out are zero).
//    Counting is the counts area's count_codes, over each row's slot (index
//    of the first candidate >= value; values above every candidate, and NaN,
//    take the last slot) followed by a running sum over slots.
//  * slot_first_rows: slot_counts (same arguments, same counts out) plus, in
//    first, a row-major [n_features, max_candidates + 1, n_codes] table:
//        first[f, s, k] = smallest i (position in rows) whose row lies in slot s
//                         and has payload code k, or n when there is none,
//    for s <= n_candidates[f] (slot n_candidates[f]: above every searchable
//    candidate, or NaN).  Entries past a feature's slots, and every entry of
//    a feature without candidates, are n.  Rows are ascending, so the smallest
//    position is the first row in table order.
//  * first_rows: slots[i] and codes[i] (i < n) are the slot and the code of
//    position i; out is a row-major [n_slots, n_codes] table with
//        out[s, k] = smallest i with slots[i] == s and codes[i] == k, or n.
//    A position whose slot or code lies outside the table is skipped.
//  * category_members: codes is a row-major [n_features, n_rows] int32 block of
//    category codes (-1: a missing value, no category); n_categories[f] bounds
//    feature f's codes.  payload[i] is the member code of node row i (row
//    rows[i]).  For every feature f, the categories the node holds are listed
//    in order of first appearance:
//        order[f, j]   = the j-th category met among the node rows,
//        first[f, j]   = the node position i of its first row,
//        counts[f, j, k] = its node rows with payload code k,
//    for j < distinct[f]; missing[f] counts the node rows of no category and
//    first_missing[f] is the position of the first of them (n when none).
//    order, first and counts are [n_features, width] (counts [n_features,
//    width, n_codes]) with width >= min(n, largest n_categories); entries past
//    distinct[f] are untouched.  Payload codes outside [0, n_codes) count
//    nowhere.  workspace is scratch space of one int64 per category of every
//    feature in turn (feature f's at the sum of the earlier features'
//    n_categories); whatever it holds on entry, an entry counts only when it
//    points back at its category.  A code at or above its
//    feature's n_categories counts as missing.  It runs on the caller's thread
//    (a node's categories are few).
//  * Features are spread over threads; each feature's result depends on its
//    own inputs only, so results do not depend on the thread count.  No Python
//    object is touched: callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::sweep {

void node_quantiles(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                    std::size_t n, const double* grid, std::size_t n_grid, double* out, std::uint8_t* distinct);

void slot_counts(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                 std::size_t n, const double* candidates, const std::int64_t* n_candidates,
                 std::size_t max_candidates, const std::int32_t* payload, std::int64_t n_codes, std::int64_t* out);

void slot_first_rows(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                     std::size_t n, const double* candidates, const std::int64_t* n_candidates,
                     std::size_t max_candidates, const std::int32_t* payload, std::int64_t n_codes, std::int64_t* out,
                     std::int64_t* first);

void category_members(const std::int32_t* codes, std::size_t n_features, std::size_t n_rows,
                      const std::int64_t* n_categories, const std::int64_t* rows, std::size_t n,
                      const std::int32_t* payload, std::int64_t n_codes, std::int64_t* workspace, std::size_t width,
                      std::int64_t* order, std::int64_t* first, std::int64_t* counts, std::int64_t* distinct,
                      std::int64_t* missing, std::int64_t* first_missing);

void first_rows(const std::int32_t* slots, const std::int32_t* codes, std::size_t n, std::int64_t n_slots,
                std::int64_t n_codes, std::int64_t* out);

}  // namespace vexo::sweep
