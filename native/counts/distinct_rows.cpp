// Kernel of the counts area: groups of equal rows of 64-bit words, the grouping behind the concept drift tree's
// distinct pairs of distributions and distinct count rows.
#include "counts/counts.hpp"

#include <cstring>
#include <vector>

namespace vexo::counts {

namespace {

std::uint64_t rotate(std::uint64_t h, int by) { return (h << by) | (h >> (64 - by)); }

// Every word folded in turn and the total mixed at the end; a hash only chooses where a row is looked for, the
// rows themselves are compared word for word.
std::uint64_t row_hash(const std::uint64_t* row, std::size_t width) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ width;
    for (std::size_t k = 0; k < width; ++k) h = (rotate(h, 23) ^ row[k]) * 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::size_t distinct_rows(const std::uint64_t* rows, std::size_t n, std::size_t width, std::int64_t* first,
                          std::int64_t* group) {
    if (n == 0) return 0;
    std::size_t size = 16;
    while (size < 2 * n) size <<= 1;
    // Open addressing: each slot holds a group (its first row in ``first``) and that row's hash.
    std::vector<std::int64_t> slots(size, -1);
    std::vector<std::uint64_t> hashes(size);
    const std::size_t mask = size - 1;
    std::size_t groups = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t* row = rows + r * width;
        const std::uint64_t h = row_hash(row, width);
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const std::int64_t g = slots[at];
            if (g < 0) {
                slots[at] = static_cast<std::int64_t>(groups);
                hashes[at] = h;
                first[groups] = static_cast<std::int64_t>(r);
                group[r] = static_cast<std::int64_t>(groups);
                ++groups;
                break;
            }
            if (hashes[at] == h &&
                (width == 0 || std::memcmp(rows + static_cast<std::size_t>(first[g]) * width, row,
                                           width * sizeof(std::uint64_t)) == 0)) {
                group[r] = g;
                break;
            }
        }
    }
    return groups;
}

}  // namespace vexo::counts
