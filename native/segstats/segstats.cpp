// Kernels of the per-segment statistics: one pass over the rows per feature
// serves every row set, through a per-row bitset of set membership.
#include "segstats/segstats.hpp"

#include "common/association.hpp"
#include "common/parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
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
        // Without a branch: a segment's rows are as unpredictable as the data.
        for (std::size_t r = 0; r < n_rows; ++r) out[r] |= std::uint64_t{mask[r] != 0} << s;
    }
}

namespace {

// The paired column's sums per set: the same for every feature (the columns
// hold no missing value), so they are taken once.  Every sum keeps the order
// and the partial sums a set's own pass would give it: the bits are those of
// a pass per feature.
struct PairedSums {
    std::vector<double> n, mean, m2, min, max;

    PairedSums(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const double* paired)
        : n(n_sets, 0.0), mean(n_sets, 0.0), m2(n_sets, 0.0),
          min(n_sets, std::numeric_limits<double>::infinity()), max(n_sets, -std::numeric_limits<double>::infinity()) {
        std::vector<Sums<1>> first(n_sets);
        std::vector<std::int64_t> count(n_sets, 0);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const double y = paired[r];
            for_each_set(member[r], [&](std::size_t s) {
                first[s].add({y});
                ++count[s];
                min[s] = y < min[s] ? y : min[s];
                max[s] = y > max[s] ? y : max[s];
            });
        }
        for (std::size_t s = 0; s < n_sets; ++s) {
            n[s] = static_cast<double>(count[s]);
            if (count[s] > 0) mean[s] = first[s].value(0) / n[s];
        }
        std::vector<Sums<1>> second(n_sets);
        for (std::size_t r = 0; r < n_rows; ++r) {
            const double y = paired[r];
            for_each_set(member[r], [&](std::size_t s) {
                const double dy = y - mean[s];
                second[s].add({dy * dy});
            });
        }
        for (std::size_t s = 0; s < n_sets; ++s) m2[s] = second[s].value(0);
    }
};

// Features [f0, f0 + K) against the paired column in two passes over the
// rows: a row's set bits are read once for the K features.
template <std::size_t K>
void pearson_block(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const double* columns,
                   std::size_t n_features, std::size_t f0, const double* paired, const PairedSums& p, double* out) {
    using association::kPearsonFields;
    const double* a[K];
    for (std::size_t k = 0; k < K; ++k) a[k] = columns + (f0 + k) * n_rows;
    std::vector<Sums<K>> first(n_sets);
    std::vector<std::array<double, K>> min_a(n_sets), max_a(n_sets);
    for (auto& m : min_a) m.fill(std::numeric_limits<double>::infinity());
    for (auto& m : max_a) m.fill(-std::numeric_limits<double>::infinity());
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint64_t bits = member[r];
        if (!bits) continue;
        double x[K];
        for (std::size_t k = 0; k < K; ++k) x[k] = a[k][r];
        for_each_set(bits, [&](std::size_t s) {
            first[s].add(x);
            auto& lo = min_a[s];
            auto& hi = max_a[s];
            for (std::size_t k = 0; k < K; ++k) {
                lo[k] = x[k] < lo[k] ? x[k] : lo[k];
                hi[k] = x[k] > hi[k] ? x[k] : hi[k];
            }
        });
    }
    std::vector<std::array<double, K>> mean_a(n_sets);
    for (std::size_t s = 0; s < n_sets; ++s)
        for (std::size_t k = 0; k < K; ++k) mean_a[s][k] = p.n[s] > 0.0 ? first[s].value(k) / p.n[s] : 0.0;
    // Squares and cross products side by side: [k] for dx * dx, [K + k] for dx * dy.
    std::vector<Sums<2 * K>> second(n_sets);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint64_t bits = member[r];
        if (!bits) continue;
        double x[K];
        for (std::size_t k = 0; k < K; ++k) x[k] = a[k][r];
        const double y = paired[r];
        for_each_set(bits, [&](std::size_t s) {
            const double dy = y - p.mean[s];
            double terms[2 * K];
            for (std::size_t k = 0; k < K; ++k) {
                const double dx = x[k] - mean_a[s][k];
                terms[k] = dx * dx;
                terms[K + k] = dx * dy;
            }
            second[s].add(terms);
        });
    }
    for (std::size_t s = 0; s < n_sets; ++s) {
        for (std::size_t k = 0; k < K; ++k) {
            association::PearsonSums sums;
            sums.n = p.n[s];
            sums.mean_a = mean_a[s][k];
            sums.mean_b = p.mean[s];
            sums.m2a = second[s].value(k);
            sums.m2b = p.m2[s];
            sums.cab = second[s].value(K + k);
            sums.min_a = min_a[s][k];
            sums.max_a = max_a[s][k];
            sums.min_b = p.min[s];
            sums.max_b = p.max[s];
            sums.write(out + (s * n_features + f0 + k) * kPearsonFields);
        }
    }
}

// Features are taken four at a time (then two, then one): blocks are the jobs spread over threads.
constexpr std::size_t kFeatureBlock = 4;

}  // namespace

void segment_pearson(const std::uint64_t* member, std::size_t n_sets, std::size_t n_rows, const double* columns,
                     std::size_t n_features, const double* paired, double* out) {
    if (n_features == 0) return;
    const PairedSums p(member, n_sets, n_rows, paired);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (first feature, width)
    std::size_t f = 0;
    for (; f + kFeatureBlock <= n_features; f += kFeatureBlock) blocks.emplace_back(f, kFeatureBlock);
    for (std::size_t width : {std::size_t{2}, std::size_t{1}})
        for (; f + width <= n_features; f += width) blocks.emplace_back(f, width);
    over_jobs(blocks.size(), n_rows * kFeatureBlock, [&](std::size_t job) {
        const auto [f0, width] = blocks[job];
        if (width == 4)
            pearson_block<4>(member, n_sets, n_rows, columns, n_features, f0, paired, p, out);
        else if (width == 2)
            pearson_block<2>(member, n_sets, n_rows, columns, n_features, f0, paired, p, out);
        else
            pearson_block<1>(member, n_sets, n_rows, columns, n_features, f0, paired, p, out);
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
