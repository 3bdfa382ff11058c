// Counting rows per (bin, code) cell: the contingency tables behind the model
// metrics' group comparisons and the segment trees' per-bin outcome counts.
//
// Contract (caller: vexo_lanthor.kernels.counts):
//  * bins[i] and codes[i] (i < n) are the bin and the code of row i, both of
//    one integer type (int32 or int64).
//  * out is a row-major [n_bins, n_codes] table of int64.  On return
//        out[b * n_codes + c] = number of rows i with bins[i] == b and codes[i] == c
//    for every 0 <= b < n_bins, 0 <= c < n_codes.  A row whose bin or code lies
//    outside those ranges (negative codes mark missing values) counts nowhere.
//    out is overwritten; its content on entry does not matter.
//  * One pass over the rows.  Large inputs are split into contiguous chunks,
//    one per worker, each counting into a table of its own; the tables are
//    added at the end.  Integer sums are exact, so the result does not depend
//    on the thread count.  No Python object is touched: callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo::counts {

void count_codes(const std::int64_t* bins, const std::int64_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out);
void count_codes(const std::int32_t* bins, const std::int32_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out);

// Each pair of rows merged in order, and how many values of each row lie at or below every merged value but
// the last (caller: vexo_lanthor.kernels.counts.sorted_below):
//  * p and q are row-major [rows, n] doubles; merged is [rows, 2n] and p_below, q_below are [rows, 2n - 1]
//    int64, all overwritten.
//  * merged[r] holds p[r] then q[r] sorted stably (equal values in the order met), NaN last, as numpy's
//    stable sort orders them; p_below[r, j] is the number of k with p[r, k] <= merged[r, j] (a NaN lies at
//    or below nothing and nothing lies at or below a NaN; -0.0 and 0.0 are equal), and so for q_below.
void sorted_below(const double* p, const double* q, std::size_t rows, std::size_t n, double* merged,
                  std::int64_t* p_below, std::int64_t* q_below);
// The terms of the earth mover's distance of each pair of rows (caller: vexo_lanthor.kernels.counts.
// earth_mover_terms), from sorted_below's merged values and counts: weights[r, j] = |p_below / n - q_below / n|
// and gaps[r, j] = merged[r, j + 1] - merged[r, j] ([rows, 2n - 1] each), every operation rounded once.
void earth_mover_terms(const double* p, const double* q, std::size_t rows, std::size_t n, double* weights,
                       double* gaps);

// Groups of equal rows (caller: vexo_lanthor.kernels.counts.distinct_rows):
//  * rows is a row-major [n, width] table of 64-bit words, compared word for word (so floats by their bits:
//    -0.0 and 0.0 apart, NaN of one payload together).
//  * group[r] is row r's group, groups numbered in the order their first rows appear; first[g] (g below the
//    returned number of groups) is group g's first row. first and group hold n values each; first past the
//    number of groups is left as it was.
std::size_t distinct_rows(const std::uint64_t* rows, std::size_t n, std::size_t width, std::int64_t* first,
                          std::int64_t* group);

// The sparse sides of the concept drift tree (caller: vexo_lanthor.kernels.counts.entry_columns and
// sparse_largest). A side holds default [target class, feature class] counts but in its entries: entry e is side
// entry_side[e]'s class with target counts entry_base[e] and entry_comparison[e] ([n_entries, n_targets], counts
// not negative) in the two tables.
//  * entry_columns: kind[e] is 1 where each table's counts hold rows of one target class alone (base_target[e],
//    comparison_target[e] the first target class holding rows, set for every entry), else 2 where both tables
//    hold rows, else 0. The entries of kind 2, in order, are others[0..m) (m returned), and row k of
//    base_columns and comparison_columns ([n_entries, n_targets], rows from m on left as they were) their
//    distributions: count / side rows / (class rows / side rows), each operation rounded once, over the side's
//    rows base_rows[side], comparison_rows[side].
//  * top_positions: out[r] ([n_rows, depth], depth <= n_positions) holds the first depth of positions[0..n_positions)
//    (distinct classes) by distance values[r, class] ([n_rows, n_classes], no NaN at the positions) from the
//    largest, a later class first among equal distances.
//  * sparse_largest: the score of every side (scores[n_sides]) from its entries' distances entry_value where
//    entry_known (no NaN among them) and its row of default distances pair_values[row_of[s]] ([rows, n_classes],
//    no NaN at the positions), whose classes are positions[0..n_positions) (distinct); top ([rows, depth]) is
//    top_positions of every row, to that depth. Entries are ordered by side, then class, one per side and class.
//    The side's classes are its entries and the positions it holds no entry in; the score is the distance of the
//    last class (by position) holding the largest of their distances (-inf where the side has none).
std::size_t entry_columns(const std::int64_t* entry_base, const std::int64_t* entry_comparison,
                          const std::int64_t* entry_side, std::size_t n_entries, std::size_t n_targets,
                          const std::int64_t* base_rows, const std::int64_t* comparison_rows, std::int8_t* kind,
                          std::int64_t* base_target, std::int64_t* comparison_target, std::int64_t* others,
                          double* base_columns, double* comparison_columns);
void top_positions(const double* values, std::size_t n_rows, std::size_t n_classes, const std::int64_t* positions,
                   std::size_t n_positions, std::size_t depth, std::int64_t* out);
void sparse_largest(const double* pair_values, std::size_t n_classes, const std::int64_t* positions,
                    std::size_t n_positions, const std::int64_t* top, std::size_t depth, const std::int64_t* row_of,
                    std::size_t n_sides, const std::int64_t* entry_side, const std::int64_t* entry_class,
                    const double* entry_value, const std::uint8_t* entry_known, std::size_t n_entries,
                    double* scores);

// The entries of a node's category sides (caller: vexo_lanthor.kernels.counts.category_entries). Row i of a table
// lies on side base_side[i] (comparison_side[i]; negative: on none, sides below n_sides) and has code
// base_codes[i] = target class * n_features + feature class (not negative, below n_targets * n_features).
// base_node and comparison_node are the node's [n_targets, n_features] counts of every row.
//  * The entries, ordered by side, then feature class, are each side's feature classes holding a row of it in
//    either table (entry_side, entry_class); left_base and left_comparison ([entries, n_targets]) count the
//    side's rows of that class per target class in each table, right_base and right_comparison the node's rows
//    of the class less those (row-major, [entries, n_targets] each). All in one buffer, in that order (sides,
//    classes, left_base, left_comparison, right_base, right_comparison); entries is set to their number.
std::vector<std::int64_t> category_entries(const std::int64_t* base_side, const std::int64_t* base_codes,
                                           std::size_t n_base, const std::int64_t* comparison_side,
                                           const std::int64_t* comparison_codes, std::size_t n_comparison,
                                           std::size_t n_sides, std::size_t n_targets, std::size_t n_features,
                                           const std::int64_t* base_node, const std::int64_t* comparison_node,
                                           std::size_t& entries);

}  // namespace vexo::counts
