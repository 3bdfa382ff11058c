// Masked per-segment association sums of the pipeline steps: for up to 64
// overlapping row sets at once, per feature column and one paired column, the
// sums of native/common/association.hpp.
//
// Contract (caller: vexo_lanthor.kernels.segment_stats):
//  * membership(masks, S, N, out): out[r] has bit s set when masks[s, r] != 0
//    (S <= 64).  Every other function takes this per-row bitset, so one pass
//    over the rows serves every row set.
//  * segment_pearson: columns is a row-major [F, N] block; out[s, f, :] is
//    association::PearsonSums of (columns[f], paired) over the rows of set s
//    (kPearsonFields doubles).  Sums are taken in two passes (means, then
//    centred sums) in row order, in partial sums of at most 4096 terms, so
//    rounding stays near a few ulps of the data's scale.
//  * segment_code_counts: codes is [F, N]; feature f's table of set s lies at
//    out[s, offsets[f] + i * n_paired + j] = rows of s with codes[f] == i and
//    paired == j (codes outside [0, n_codes[f]) or [0, n_paired) count nowhere).
//  * segment_rank_sums: for job f, the rows are visited in orders[f] (an
//    ascending order of ranks[f]); u_out[s, u_offsets[f] + a * K + c] is the
//    Mann-Whitney U of category a against category c (K = n_categories[f],
//    ties counting one half, whole and half numbers, exact) over the rows of
//    set s, categories taken from categories[f]; first_out[s, c_offsets[f] + a]
//    is the smallest row of set s in category a, -1 when none.  A block given
//    with stride 0 is the same row for every job (the paired column shared by
//    all features).
//  * Jobs (features) are spread over threads; each writes only its own part
//    of out.  No Python object is touched: callers release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::segstats {

constexpr std::size_t kMaxSets = 64;

void membership(const std::uint8_t* masks, std::size_t n_sets, std::size_t n_rows, std::uint64_t* out);

void segment_pearson(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const double* columns,
                     std::size_t n_features, const double* paired, double* out);

void segment_code_counts(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows,
                         const std::int32_t* codes, std::size_t n_features, const std::int64_t* n_codes,
                         const std::int64_t* offsets, std::size_t cells, const std::int32_t* paired,
                         std::int64_t n_paired, std::int64_t* out);

struct RankJobs {
    std::size_t n_jobs;
    const std::int64_t* orders;
    std::size_t orders_stride;
    const std::int32_t* ranks;
    std::size_t ranks_stride;
    const std::int32_t* categories;
    std::size_t categories_stride;
    const std::int64_t* n_categories;
    const std::int64_t* u_offsets;
    std::size_t u_cells;
    const std::int64_t* c_offsets;
    std::size_t c_cells;
};

void segment_rank_sums(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const RankJobs& jobs,
                       double* u_out, std::int64_t* first_out);

}  // namespace vexo::segstats
