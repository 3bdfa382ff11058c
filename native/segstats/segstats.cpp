// Kernels of the per-segment statistics: one pass over the rows per feature
// serves every row set, through a per-row bitset of set membership.
#include "segstats/segstats.hpp"

#include "common/association.hpp"
#include "common/parallel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace vexo::segstats {

namespace {

constexpr std::size_t kPartial = 4096;

// Calls fn(set) for every bit of bits, lowest first.
template <class Fn>
inline void for_each_set(std::uint64_t bits, Fn&& fn) {
    while (bits) {
        fn(static_cast<std::size_t>(std::countr_zero(bits)));
        bits &= bits - 1;
    }
}

// Running sums of one row set, taken in partial sums of at most kPartial
// terms each (all sums of a set share the term count).
template <std::size_t Width>
struct Sums {
    double total[Width] = {};
    double part[Width] = {};
    std::size_t terms = 0;

    void add(const double (&v)[Width]) {
        for (std::size_t i = 0; i < Width; ++i) part[i] += v[i];
        if (++terms == kPartial) {
            for (std::size_t i = 0; i < Width; ++i) {
                total[i] += part[i];
                part[i] = 0.0;
            }
            terms = 0;
        }
    }
    double value(std::size_t i) const { return total[i] + part[i]; }
};

template <class Fn>
void over_jobs(std::size_t n_jobs, std::size_t n_rows, Fn&& fn) {
    const std::size_t min_parallel = n_rows * n_jobs >= (std::size_t(1) << 16) ? 0 : n_jobs + 1;
    for_each_block(n_jobs, 1, [&](std::size_t job, std::size_t, std::size_t) { fn(job); }, min_parallel);
}

}  // namespace

void membership(const std::uint8_t* masks, std::size_t n_sets, std::size_t n_rows, std::uint64_t* out) {
    std::fill(out, out + n_rows, std::uint64_t{0});
    for (std::size_t s = 0; s < n_sets; ++s) {
        const std::uint8_t* mask = masks + s * n_rows;
        const std::uint64_t bit = std::uint64_t{1} << s;
        for (std::size_t r = 0; r < n_rows; ++r)
            if (mask[r]) out[r] |= bit;
    }
}

void segment_pearson(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const double* columns,
                     std::size_t n_features, const double* paired, double* out) {
    using association::kPearsonFields;
    over_jobs(n_features, n_rows, [&](std::size_t f) {
        const double* a = columns + f * n_rows;
        std::vector<association::PearsonSums> sums(n_sets);
        std::vector<Sums<2>> first(n_sets);
        std::vector<std::int64_t> count(n_sets, 0);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const double x = a[r], y = paired[r];
            for_each_set(member[r], [&](std::size_t s) {
                auto& t = sums[s];
                first[s].add({x, y});
                ++count[s];
                t.min_a = x < t.min_a ? x : t.min_a;
                t.max_a = x > t.max_a ? x : t.max_a;
                t.min_b = y < t.min_b ? y : t.min_b;
                t.max_b = y > t.max_b ? y : t.max_b;
            });
        }
        for (std::size_t s = 0; s < n_sets; ++s) {
            sums[s].n = static_cast<double>(count[s]);
            if (count[s] > 0) {
                sums[s].mean_a = first[s].value(0) / sums[s].n;
                sums[s].mean_b = first[s].value(1) / sums[s].n;
            }
        }
        std::vector<Sums<3>> second(n_sets);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const double x = a[r], y = paired[r];
            for_each_set(member[r], [&](std::size_t s) {
                const double dx = x - sums[s].mean_a, dy = y - sums[s].mean_b;
                second[s].add({dx * dx, dy * dy, dx * dy});
            });
        }
        for (std::size_t s = 0; s < n_sets; ++s) {
            sums[s].m2a = second[s].value(0);
            sums[s].m2b = second[s].value(1);
            sums[s].cab = second[s].value(2);
            sums[s].write(out + (s * n_features + f) * kPearsonFields);
        }
    });
}

void segment_code_counts(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows,
                         const std::int32_t* codes, std::size_t n_features, const std::int64_t* n_codes,
                         const std::int64_t* offsets, std::size_t cells, const std::int32_t* paired,
                         std::int64_t n_paired, std::int64_t* out) {
    std::fill(out, out + n_sets * cells, std::int64_t{0});
    over_jobs(n_features, n_rows, [&](std::size_t f) {
        const std::int32_t* c = codes + f * n_rows;
        const std::int64_t k = n_codes[f];
        const std::size_t base = static_cast<std::size_t>(offsets[f]);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::int32_t i = c[r], j = paired[r];
            if (i < 0 || i >= k || j < 0 || j >= n_paired) continue;
            const std::size_t cell = base + static_cast<std::size_t>(i * n_paired + j);
            for_each_set(member[r], [&](std::size_t s) { ++out[s * cells + cell]; });
        }
    });
}

void segment_rank_sums(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const RankJobs& jobs,
                       double* u_out, std::int64_t* first_out) {
    std::fill(u_out, u_out + n_sets * jobs.u_cells, 0.0);
    std::fill(first_out, first_out + n_sets * jobs.c_cells, std::int64_t{-1});
    over_jobs(jobs.n_jobs, n_rows, [&](std::size_t f) {
        const std::int64_t* order = jobs.orders + f * jobs.orders_stride;
        const std::int32_t* ranks = jobs.ranks + f * jobs.ranks_stride;
        const std::int32_t* categories = jobs.categories + f * jobs.categories_stride;
        const std::size_t k = static_cast<std::size_t>(jobs.n_categories[f]);
        const std::size_t u_base = static_cast<std::size_t>(jobs.u_offsets[f]);
        const std::size_t c_base = static_cast<std::size_t>(jobs.c_offsets[f]);
        // Per set: the rank of the tie group being collected, its counts per
        // category (and which categories it touched), and the counts below it.
        std::vector<std::int64_t> current(n_sets, -1);
        std::vector<double> pending(n_sets * k, 0.0), below(n_sets * k, 0.0);
        std::vector<std::vector<std::size_t>> touched(n_sets);
        auto flush = [&](std::size_t s) {
            double* pend = pending.data() + s * k;
            double* low = below.data() + s * k;
            double* u = u_out + s * jobs.u_cells + u_base;
            for (std::size_t a : touched[s])
                for (std::size_t c = 0; c < k; ++c)
                    if (c != a) u[a * k + c] += pend[a] * (low[c] + 0.5 * pend[c]);
            for (std::size_t a : touched[s]) {
                low[a] += pend[a];
                pend[a] = 0.0;
            }
            touched[s].clear();
        };
        for (std::size_t i = 0; i < n_rows; ++i) {
            const std::int64_t r = order[i];
            const std::uint64_t bits = member[r];
            if (!bits) continue;
            const std::int32_t category = categories[r];
            if (category < 0 || static_cast<std::size_t>(category) >= k) continue;
            const std::size_t a = static_cast<std::size_t>(category);
            const std::int64_t rank = ranks[r];
            for_each_set(bits, [&](std::size_t s) {
                if (current[s] != rank) {
                    flush(s);
                    current[s] = rank;
                }
                double& pend = pending[s * k + a];
                if (pend == 0.0) touched[s].push_back(a);
                pend += 1.0;
                std::int64_t& first = first_out[s * jobs.c_cells + c_base + a];
                if (first < 0 || r < first) first = r;
            });
        }
        for (std::size_t s = 0; s < n_sets; ++s) flush(s);
    });
}

}  // namespace vexo::segstats
