// Splitting a loop over fixed-size blocks across threads.
//
// Block boundaries depend only on the input length, never on the number of
// threads, so a reduction that combines per-block results in block order gives
// the same bits on every machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vexo {

// The processors this process may run on (its affinity mask where the system
// keeps one, as under taskset or a container's cpuset), at least 1: a machine's
// other processors would only make the threads share the allowed ones.
inline unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

inline unsigned worker_count(std::size_t blocks, unsigned cap = 8) {
    const unsigned hw = usable_cpus();
    return static_cast<unsigned>(std::min<std::size_t>({blocks, hw, cap}));
}

// Calls fn(block_index, begin, end) for every block of [0, n); blocks are
// handed out in order to at most worker_count() threads, each taking the next
// block as it finishes one, so blocks of unequal cost keep every thread busy
// (each block writes only its own results: which thread runs it changes
// nothing).  An exception from fn (std::bad_alloc, say) reaches the caller
// once every thread has stopped;
// one escaping a thread would end the process.  Threads that cannot be
// started leave their blocks to the calling thread.
template <class Fn>
void for_each_block(std::size_t n, std::size_t block, Fn&& fn, std::size_t min_parallel = std::size_t(1) << 18) {
    const std::size_t blocks = n == 0 ? 0 : (n + block - 1) / block;
    const unsigned workers = n < min_parallel ? 1u : worker_count(blocks);
    if (workers <= 1) {
        for (std::size_t b = 0; b < blocks; ++b) fn(b, b * block, std::min(n, (b + 1) * block));
        return;
    }
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::atomic<std::size_t> next{0};
    auto run = [&](unsigned) {
        try {
            for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
                 b = next.fetch_add(1, std::memory_order_relaxed)) {
                fn(b, b * block, std::min(n, (b + 1) * block));
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    unsigned started = 1;
    try {
        for (; started < workers; ++started) pool.emplace_back(run, started);
    } catch (...) {
        // No more threads to be had: this one does the rest.
    }
    run(0);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vexo
