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

namespace vexo::counts {

void count_codes(const std::int64_t* bins, const std::int64_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out);
void count_codes(const std::int32_t* bins, const std::int32_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out);

}  // namespace vexo::counts
