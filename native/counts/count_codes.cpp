// Kernel of the counts area: one pass of per-(bin, code) row counts.
#include "counts/counts.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexo::counts {

namespace {

// Below this many rows one thread is faster than starting more.
constexpr std::size_t kMinParallel = std::size_t(1) << 18;
// A worker's private table must stay small next to its share of the rows,
// else zeroing and adding the tables costs more than the pass saves.
constexpr std::size_t kRowsPerCell = 8;

template <class Int>
void count_range(const Int* bins, const Int* codes, std::size_t begin, std::size_t end, std::uint64_t n_bins,
                 std::uint64_t n_codes, std::int64_t* table) {
    for (std::size_t i = begin; i < end; ++i) {
        // The unsigned view turns every negative value into a huge one, so a
        // single comparison per side rejects both ends of the range.
        const auto b = static_cast<std::uint64_t>(static_cast<std::int64_t>(bins[i]));
        const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(codes[i]));
        if (b < n_bins && c < n_codes) ++table[b * n_codes + c];
    }
}

template <class Int>
void count_codes_impl(const Int* bins, const Int* codes, std::size_t n, std::int64_t n_bins, std::int64_t n_codes,
                      std::int64_t* out) {
    const auto nb = static_cast<std::uint64_t>(std::max<std::int64_t>(n_bins, 0));
    const auto nc = static_cast<std::uint64_t>(std::max<std::int64_t>(n_codes, 0));
    const std::size_t cells = static_cast<std::size_t>(nb * nc);
    std::fill(out, out + cells, std::int64_t{0});
    if (n == 0 || cells == 0) return;

    unsigned workers = n < kMinParallel ? 1u : worker_count(n);
    while (workers > 1 && cells * kRowsPerCell * workers > n) --workers;
    if (workers <= 1) {
        count_range(bins, codes, 0, n, nb, nc, out);
        return;
    }
    // One contiguous chunk per worker: chunk w counts into tables[w], and the
    // first chunk straight into out.
    const std::size_t chunk = (n + workers - 1) / workers;
    std::vector<std::vector<std::int64_t>> tables(workers - 1, std::vector<std::int64_t>(cells, 0));
    for_each_block(
        n, chunk,
        [&](std::size_t w, std::size_t begin, std::size_t end) {
            std::int64_t* table = w == 0 ? out : tables[w - 1].data();
            count_range(bins, codes, begin, end, nb, nc, table);
        },
        0);
    for (const auto& table : tables)
        for (std::size_t k = 0; k < cells; ++k) out[k] += table[k];
}

}  // namespace

void count_codes(const std::int64_t* bins, const std::int64_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out) {
    count_codes_impl(bins, codes, n, n_bins, n_codes, out);
}

void count_codes(const std::int32_t* bins, const std::int32_t* codes, std::size_t n, std::int64_t n_bins,
                 std::int64_t n_codes, std::int64_t* out) {
    count_codes_impl(bins, codes, n, n_bins, n_codes, out);
}

}  // namespace vexo::counts
