// Ranks of integers among their distinct values (callers in vexo_lanthor.kernels.ranks).
//
// integer_ranks(keys, n, ranks, first) reads n unsigned 64-bit keys and
// writes, per key, the rank of its value among the distinct values (0 for the
// smallest) into ranks[0, n), and per distinct value, by rank, the position of
// its first key into first[0, d); it returns d, the count of distinct values.
// These are numpy's unique(keys, return_index=True, return_inverse=True)
// inverse and index.  A signed integer is ordered as its key once its sign bit
// is flipped (the caller does that).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::ranks {

std::size_t integer_ranks(const std::uint64_t* keys, std::size_t n, std::int64_t* ranks, std::int64_t* first);

}  // namespace vexo::ranks
