// What the fingerprint kernels share: the rows of each group, and the
// (column, group) cells handed out across threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/parallel.hpp"

namespace vexo::fingerprint::detail {

// The rows bucketed by group once (a counting sort of the codes): group g's
// rows are order[offsets[g], offsets[g + 1]), in ascending row order.  A row
// whose code lies outside [0, groups) is in none.
struct GroupRows {
    std::vector<std::size_t> offsets;
    std::vector<std::int64_t> order;

    GroupRows(const std::int64_t* codes, std::size_t n_rows, std::size_t groups) {
        if (!codes) return;
        const auto n_groups = static_cast<std::int64_t>(groups);
        offsets.assign(groups + 1, 0);
        for (std::size_t i = 0; i < n_rows; ++i) {
            const std::int64_t c = codes[i];
            if (c >= 0 && c < n_groups) ++offsets[c + 1];
        }
        for (std::size_t g = 0; g < groups; ++g) offsets[g + 1] += offsets[g];
        order.resize(offsets[groups]);
        std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
        for (std::size_t i = 0; i < n_rows; ++i) {
            const std::int64_t c = codes[i];
            if (c >= 0 && c < n_groups) order[next[c]++] = static_cast<std::int64_t>(i);
        }
    }
    const std::int64_t* rows(std::size_t g) const { return order.data() + offsets[g]; }
    std::size_t size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
};

// Calls run_cell(cell, scratch) for every cell in [0, n_cells), one cell at a
// time per thread (their sizes differ, as groups do), each thread with its own
// Scratch.  Each cell's result depends only on its own rows, so the thread
// count never changes a result.  The first exception reaches the caller once
// every thread has stopped.
template <class Scratch, class Run>
void run_cells(std::size_t n_cells, bool small, const Run& run_cell) {
    const unsigned hw = vexo::usable_cpus();
    const unsigned workers = small ? 1u : static_cast<unsigned>(std::min<std::size_t>({n_cells, hw, 32}));
    std::atomic<std::size_t> next_cell{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&]() {
        try {
            Scratch s;
            for (std::size_t i = next_cell++; i < n_cells; i = next_cell++) run_cell(i, s);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next_cell = n_cells;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked for: the others share the cells.
    }
    work();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vexo::fingerprint::detail
