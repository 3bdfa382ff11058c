// Ranks of integers among their distinct values (the contract is in ranks.hpp).
//
// One stable LSD radix sort of the positions by key, a byte a pass: a pass
// whose byte is the same in every key moves nothing and is skipped, and the
// keys are taken relative to the smallest, so a narrow spread (instants of a
// few years, prices) needs few passes.  Stability keeps equal keys in row
// order, so the first of each run is the value's first row.
#include "ranks/ranks.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vexo::ranks {

std::size_t integer_ranks(const std::uint64_t* keys, std::size_t n, std::int64_t* ranks, std::int64_t* first) {
    if (n == 0) return 0;
    const std::uint64_t low = *std::min_element(keys, keys + n);
    std::vector<std::uint64_t> key(n), key_tmp(n);
    std::vector<std::int64_t> pos(n), pos_tmp(n);
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i] - low;
        key[i] = k;
        pos[i] = static_cast<std::int64_t>(i);
        for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    }
    std::uint64_t* k_src = key.data();
    std::uint64_t* k_dst = key_tmp.data();
    std::int64_t* p_src = pos.data();
    std::int64_t* p_dst = pos_tmp.data();
    for (int b = 0; b < 8; ++b) {
        auto& c = counts[b];
        const int shift = 8 * b;
        if (c[(k_src[0] >> shift) & 0xff] == n) continue;
        std::size_t offset = 0;
        for (auto& slot : c) {
            const std::size_t count = slot;
            slot = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t to = c[(k_src[i] >> shift) & 0xff]++;
            k_dst[to] = k_src[i];
            p_dst[to] = p_src[i];
        }
        std::swap(k_src, k_dst);
        std::swap(p_src, p_dst);
    }
    std::int64_t rank = -1;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (rank < 0 || k_src[i] != previous) {
            ++rank;
            previous = k_src[i];
            first[rank] = p_src[i];
        }
        ranks[p_src[i]] = rank;
    }
    return static_cast<std::size_t>(rank + 1);
}

}  // namespace vexo::ranks
