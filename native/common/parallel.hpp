// Splitting a loop over fixed-size blocks across threads.
//
// Block boundaries depend only on the input length, never on the number of
// threads, so a reduction that combines per-block results in block order gives
// the same bits on every machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace vexo {

inline unsigned worker_count(std::size_t blocks, unsigned cap = 8) {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>({blocks, hw, cap}));
}

// Calls fn(block_index, begin, end) for every block of [0, n); blocks are
// handed out round-robin to at most worker_count() threads.
template <class Fn>
void for_each_block(std::size_t n, std::size_t block, Fn&& fn, std::size_t min_parallel = std::size_t(1) << 18) {
    const std::size_t blocks = n == 0 ? 0 : (n + block - 1) / block;
    const unsigned workers = n < min_parallel ? 1u : worker_count(blocks);
    auto run = [&](unsigned w) {
        for (std::size_t b = w; b < blocks; b += workers) {
            fn(b, b * block, std::min(n, (b + 1) * block));
        }
    };
    if (workers <= 1) {
        run(0);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(run, w);
    run(0);
    for (auto& t : pool) t.join();
}

}  // namespace vexo
