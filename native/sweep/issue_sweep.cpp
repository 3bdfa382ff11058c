// Kernels of the issue trees' side statistics: chunked Pearson sums, moving
// windows for counts, rank sums and the Kolmogorov-Smirnov statistic.
#include "sweep/issue_sweep.hpp"

#include "common/association.hpp"
#include "common/parallel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

namespace vexo::sweep::issue {

namespace {

using association::PearsonSums;

constexpr std::size_t kWorkspaceBudget = std::size_t(1) << 30;

// Runs fn(f) for every feature on at most as many threads as the budget
// allows for workspace_bytes each.  Small nodes stay on the calling thread.
template <class Fn>
void over_features(const Windows& w, std::size_t workspace_bytes, Fn&& fn) {
    const std::size_t by_memory = std::max<std::size_t>(1, kWorkspaceBudget / std::max<std::size_t>(1, workspace_bytes));
    const std::size_t lanes = std::min(w.n_features, by_memory);
    const std::size_t min_parallel = w.order_len * w.n_features >= (std::size_t(1) << 15) ? 0 : lanes + 1;
    for_each_block(
        lanes, 1,
        [&](std::size_t lane, std::size_t, std::size_t) {
            for (std::size_t f = lane; f < w.n_features; f += lanes) fn(f);
        },
        min_parallel);
}

// Moves the window [lo, hi) of ord to [new_lo, new_hi), calling enter(row)
// for rows that join and leave(row) for rows that go.
// When the new window does not meet the old one and clear() is cheaper than
// hi - lo departures (clear_cost rows' worth), the state is cleared instead.
template <class Enter, class Leave, class Clear = std::nullptr_t>
void move_window(const std::int64_t* ord, std::int64_t& lo, std::int64_t& hi, std::int64_t new_lo,
                 std::int64_t new_hi, Enter&& enter, Leave&& leave, Clear clear = nullptr,
                 std::int64_t clear_cost = 0) {
    if (new_lo >= hi || new_hi <= lo) {
        if constexpr (!std::is_same_v<Clear, std::nullptr_t>) {
            if (clear_cost < hi - lo) {
                clear();
                lo = hi = new_lo;
                while (hi < new_hi) enter(ord[hi++]);
                return;
            }
        }
        for (std::int64_t i = lo; i < hi; ++i) leave(ord[i]);
        for (std::int64_t i = new_lo; i < new_hi; ++i) enter(ord[i]);
        lo = new_lo;
        hi = new_hi;
        return;
    }
    while (hi < new_hi) enter(ord[hi++]);
    while (lo > new_lo) enter(ord[--lo]);
    while (hi > new_hi) leave(ord[--hi]);
    while (lo < new_lo) leave(ord[lo++]);
}

// The distinct window ends of feature f, ascending: the chunk borders.
std::vector<std::int64_t> chunk_borders(const Windows& w, std::size_t f) {
    const std::int64_t* b = w.bounds + f * w.n_windows * 2;
    std::vector<std::int64_t> borders(b, b + w.n_windows * 2);
    borders.push_back(0);
    std::sort(borders.begin(), borders.end());
    borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    return borders;
}

std::size_t chunk_of(const std::vector<std::int64_t>& borders, std::int64_t at) {
    return static_cast<std::size_t>(std::lower_bound(borders.begin(), borders.end(), at) - borders.begin());
}

// numpy.linspace(0, 1, n + 1)[k]: k times the step 1/n, the last value exactly 1.
inline double linspace_at(std::int64_t k, std::int64_t n, double step) {
    return k == n ? 1.0 : static_cast<double>(k) * step;
}

}  // namespace

void window_pearson(const Windows& w, const std::int32_t* group, std::size_t n_groups, const double* a,
                    const double* b, double* out) {
    const std::size_t per_window = n_groups * association::kPearsonFields;
    over_features(w, w.order_len * sizeof(std::int64_t), [&](std::size_t f) {
        const std::int64_t* ord = w.order + f * w.order_len;
        const std::vector<std::int64_t> borders = chunk_borders(w, f);
        const std::size_t n_chunks = borders.size() - 1;
        std::vector<PearsonSums> chunks(n_chunks * n_groups);
        std::vector<std::vector<std::int64_t>> members(n_groups);
        for (std::size_t c = 0; c < n_chunks; ++c) {
            for (auto& m : members) m.clear();
            for (std::int64_t i = borders[c]; i < borders[c + 1]; ++i) {
                const std::int32_t g = group[ord[i]];
                if (g >= 0) members[static_cast<std::size_t>(g)].push_back(ord[i]);
            }
            for (std::size_t g = 0; g < n_groups; ++g)
                chunks[c * n_groups + g] = association::two_pass(members[g].data(), members[g].size(), a, b);
        }
        const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
        for (std::size_t wi = 0; wi < w.n_windows; ++wi) {
            const std::size_t first = chunk_of(borders, bound[2 * wi]);
            const std::size_t last = chunk_of(borders, bound[2 * wi + 1]);
            double* target = out + (f * w.n_windows + wi) * per_window;
            for (std::size_t g = 0; g < n_groups; ++g) {
                PearsonSums sums;
                for (std::size_t c = first; c < last; ++c) sums = association::merge(sums, chunks[c * n_groups + g]);
                sums.write(target + g * association::kPearsonFields);
            }
        }
    });
}

void window_code_counts(const Windows& w, const std::int32_t* group, std::size_t n_groups,
                        const std::int32_t* a_codes, std::size_t n_a, const std::int32_t* b_codes, std::size_t n_b,
                        std::int64_t* out) {
    const std::size_t cells = n_groups * n_a * n_b;
    over_features(w, cells * sizeof(std::int64_t), [&](std::size_t f) {
        const std::int64_t* ord = w.order + f * w.order_len;
        std::vector<std::int64_t> table(cells, 0);
        auto cell = [&](std::int64_t row) -> std::int64_t* {
            const std::int32_t g = group[row], i = a_codes[row], j = b_codes[row];
            if (g < 0 || i < 0 || j < 0 || static_cast<std::size_t>(i) >= n_a || static_cast<std::size_t>(j) >= n_b)
                return nullptr;
            return &table[(static_cast<std::size_t>(g) * n_a + static_cast<std::size_t>(i)) * n_b +
                          static_cast<std::size_t>(j)];
        };
        auto enter = [&](std::int64_t row) {
            if (std::int64_t* c = cell(row)) ++*c;
        };
        auto leave = [&](std::int64_t row) {
            if (std::int64_t* c = cell(row)) --*c;
        };
        std::int64_t lo = 0, hi = 0;
        const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
        auto clear = [&] { std::fill(table.begin(), table.end(), std::int64_t{0}); };
        for (std::size_t wi = 0; wi < w.n_windows; ++wi) {
            move_window(ord, lo, hi, bound[2 * wi], bound[2 * wi + 1], enter, leave, clear,
                        static_cast<std::int64_t>(cells));
            std::copy(table.begin(), table.end(), out + (f * w.n_windows + wi) * cells);
        }
    });
}

void window_first_rows(const Windows& w, const std::int32_t* group, std::size_t n_groups,
                       const std::int32_t* codes, std::size_t n_codes, std::int64_t* out) {
    const std::size_t cells = n_groups * n_codes;
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    over_features(w, w.order_len * sizeof(std::int64_t), [&](std::size_t f) {
        const std::int64_t* ord = w.order + f * w.order_len;
        const std::vector<std::int64_t> borders = chunk_borders(w, f);
        const std::size_t n_chunks = borders.size() - 1;
        std::vector<std::int64_t> first(n_chunks * cells, none);
        for (std::size_t c = 0; c < n_chunks; ++c) {
            std::int64_t* chunk = first.data() + c * cells;
            for (std::int64_t i = borders[c]; i < borders[c + 1]; ++i) {
                const std::int64_t row = ord[i];
                const std::int32_t g = group[row], k = codes[row];
                if (g < 0 || k < 0 || static_cast<std::size_t>(k) >= n_codes) continue;
                std::int64_t& slot = chunk[static_cast<std::size_t>(g) * n_codes + static_cast<std::size_t>(k)];
                slot = std::min(slot, row);
            }
        }
        const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
        for (std::size_t wi = 0; wi < w.n_windows; ++wi) {
            const std::size_t lo = chunk_of(borders, bound[2 * wi]);
            const std::size_t hi = chunk_of(borders, bound[2 * wi + 1]);
            std::int64_t* target = out + (f * w.n_windows + wi) * cells;
            std::fill(target, target + cells, none);
            for (std::size_t c = lo; c < hi; ++c)
                for (std::size_t i = 0; i < cells; ++i) target[i] = std::min(target[i], first[c * cells + i]);
            for (std::size_t i = 0; i < cells; ++i)
                if (target[i] == none) target[i] = -1;
        }
    });
}

void window_rank_sums(const Windows& w, const std::int32_t* group, std::size_t n_groups,
                      const std::int32_t* codes, std::size_t n_codes, const std::int32_t* ranks, std::size_t n_ranks,
                      double* out) {
    const std::size_t cells = n_groups * n_codes * n_codes;
    const std::size_t workspace = n_groups * n_codes * (n_ranks + 1) * sizeof(std::int32_t);
    over_features(w, workspace, [&](std::size_t f) {
        const std::int64_t* ord = w.order + f * w.order_len;
        std::vector<association::RankSums> sums(n_groups, association::RankSums(n_codes, n_ranks));
        // A departure costs about 2 (n_codes - 1) log2(n_ranks) steps; clearing, one per counter.
        const std::int64_t clear_cost =
            static_cast<std::int64_t>(n_groups * n_codes * (n_ranks + n_codes) /
                                      std::max<std::size_t>(1, 2 * n_codes * (std::bit_width(n_ranks) + 1)));
        auto usable = [&](std::int64_t row) {
            const std::int32_t g = group[row], k = codes[row], r = ranks[row];
            return g >= 0 && k >= 0 && r >= 0 && static_cast<std::size_t>(k) < n_codes &&
                   static_cast<std::size_t>(r) < n_ranks;
        };
        auto enter = [&](std::int64_t row) {
            if (usable(row))
                sums[static_cast<std::size_t>(group[row])].add(static_cast<std::size_t>(codes[row]),
                                                               static_cast<std::size_t>(ranks[row]));
        };
        auto leave = [&](std::int64_t row) {
            if (usable(row))
                sums[static_cast<std::size_t>(group[row])].remove(static_cast<std::size_t>(codes[row]),
                                                                  static_cast<std::size_t>(ranks[row]));
        };
        std::int64_t lo = 0, hi = 0;
        const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
        for (std::size_t wi = 0; wi < w.n_windows; ++wi) {
            move_window(
                ord, lo, hi, bound[2 * wi], bound[2 * wi + 1], enter, leave,
                [&] {
                    for (auto& s : sums) s.clear();
                },
                clear_cost);
            double* target = out + (f * w.n_windows + wi) * cells;
            for (std::size_t g = 0; g < n_groups; ++g)
                std::copy(sums[g].u(), sums[g].u() + n_codes * n_codes, target + g * n_codes * n_codes);
        }
    });
}

namespace {

// Node values a nested window_ks takes at a time: their tables and counts stay in the cache while every
// window passes over them.
constexpr std::size_t kKsChunk = 8192;

// window_ks of feature f where every window starts at one row and the ends ascend (a column's
// thresholds): the values are passed chunk by chunk, each window carrying its running state from one
// chunk to the next, so that the tables of a chunk are read from memory once rather than once per
// window.  The counts of a chunk's values grow with the windows from the chunk's rows in order.  Each
// window's statistic is worked out with the very operations, in the very order, of a pass of its own.
void nested_window_ks(const Windows& w, std::size_t f, const std::int32_t* slots, std::size_t n_slots,
                      const double* all_lt, const double* all_le, const std::int64_t* total_len,
                      bool with_complement, double* out) {
    const std::int64_t* ord = w.order + f * w.order_len;
    const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
    const std::size_t n_windows = w.n_windows;
    const std::int64_t start = bound[0], end = bound[2 * (n_windows - 1) + 1];
    std::vector<std::int64_t> totals(with_complement ? n_slots : 0, 0);
    std::int64_t n_total = 0;
    if (with_complement) {
        for (std::int64_t i = 0; i < total_len[f]; ++i) {
            const std::int32_t s = slots[ord[i]];
            if (s >= 0) ++totals[static_cast<std::size_t>(s)], ++n_total;
        }
    }
    const std::size_t n_chunks = (n_slots + kKsChunk - 1) / kKsChunk;
    // The windows' rows by chunk of their value, in order (a counting sort), and each window's size.
    std::vector<std::int64_t> chunk_start(n_chunks + 1, 0), held(n_windows, 0);
    for (std::int64_t i = start; i < end; ++i) {
        const std::int32_t s = slots[ord[i]];
        if (s >= 0) ++chunk_start[static_cast<std::size_t>(s) / kKsChunk + 1];
    }
    for (std::size_t c = 0; c < n_chunks; ++c) chunk_start[c + 1] += chunk_start[c];
    std::vector<std::int64_t> fill(chunk_start.begin(), chunk_start.end() - 1);
    std::vector<std::int64_t> position(static_cast<std::size_t>(chunk_start[n_chunks]));
    std::vector<std::int32_t> value(position.size());
    {
        std::size_t wi = 0;
        std::int64_t count = 0;
        for (std::int64_t i = start; i < end; ++i) {
            while (wi < n_windows && bound[2 * wi + 1] <= i) held[wi++] = count;
            const std::int32_t s = slots[ord[i]];
            if (s < 0) continue;
            const std::size_t at = static_cast<std::size_t>(fill[static_cast<std::size_t>(s) / kKsChunk]++);
            position[at] = i, value[at] = s;
            ++count;
        }
        while (wi < n_windows) held[wi++] = count;
    }
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::int64_t> below_n(n_windows, 0), below_m(n_windows, 0);
    std::vector<double> max_n(n_windows, -inf), min_n(n_windows, inf), max_m(n_windows, -inf), min_m(n_windows, inf);
    std::vector<double> step_n(n_windows), step_m(n_windows);
    for (std::size_t wi = 0; wi < n_windows; ++wi) {
        const std::int64_t n = held[wi], m = n_total - held[wi];
        step_n[wi] = n > 0 ? 1.0 / static_cast<double>(n) : 0.0;
        step_m[wi] = m > 0 ? 1.0 / static_cast<double>(m) : 0.0;
    }
    std::vector<std::int64_t> counts(kKsChunk);
    for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::size_t first = c * kKsChunk, last = std::min(n_slots, first + kKsChunk);
        std::fill(counts.begin(), counts.end(), std::int64_t{0});
        std::int64_t next = chunk_start[c];
        const std::int64_t stop = chunk_start[c + 1];
        for (std::size_t wi = 0; wi < n_windows; ++wi) {
            const std::int64_t hi = bound[2 * wi + 1];
            for (; next < stop && position[static_cast<std::size_t>(next)] < hi; ++next)
                ++counts[static_cast<std::size_t>(value[static_cast<std::size_t>(next)]) - first];
            const std::int64_t n = held[wi], m = n_total - held[wi];
            const double sn = step_n[wi], sm = step_m[wi];
            std::int64_t bn = below_n[wi], bm = below_m[wi];
            double xn = max_n[wi], yn = min_n[wi], xm = max_m[wi], ym = min_m[wi];
            for (std::size_t s = first; s < last; ++s) {
                // At the largest value below node value s, then at s itself.
                const std::int64_t here = counts[s - first];
                const double d1 = all_lt[s] - linspace_at(bn, n, sn);
                bn += here;
                const double d2 = all_le[s] - linspace_at(bn, n, sn);
                xn = std::max(xn, std::max(d1, d2));
                yn = std::min(yn, std::min(d1, d2));
                if (with_complement) {
                    const double e1 = all_lt[s] - linspace_at(bm, m, sm);
                    bm += totals[s] - here;
                    const double e2 = all_le[s] - linspace_at(bm, m, sm);
                    xm = std::max(xm, std::max(e1, e2));
                    ym = std::min(ym, std::min(e1, e2));
                }
            }
            below_n[wi] = bn, below_m[wi] = bm;
            max_n[wi] = xn, min_n[wi] = yn, max_m[wi] = xm, min_m[wi] = ym;
        }
    }
    auto statistic = [](double lowest, double highest) {
        // ks_2samp: the larger of the clipped -min and the max, max on a tie.
        const double below = std::min(std::max(-lowest, 0.0), 1.0);
        return below > highest ? below : highest;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t wi = 0; wi < n_windows; ++wi) {
        double* target = out + (f * n_windows + wi) * 2;
        target[0] = held[wi] > 0 ? statistic(min_n[wi], max_n[wi]) : nan;
        target[1] = with_complement && n_total - held[wi] > 0 ? statistic(min_m[wi], max_m[wi]) : nan;
    }
}

// Whether feature f's windows all start at one row and their ends ascend.
bool nested_windows(const Windows& w, std::size_t f) {
    const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
    for (std::size_t wi = 1; wi < w.n_windows; ++wi)
        if (bound[2 * wi] != bound[0] || bound[2 * wi + 1] < bound[2 * wi - 1] || bound[2 * wi + 1] < bound[0])
            return false;
    return w.n_windows > 1 && bound[1] >= bound[0];
}

}  // namespace

void window_ks(const Windows& w, const std::int32_t* slots, std::size_t n_slots, const double* all_lt,
               const double* all_le, const std::int64_t* total_len, bool with_complement, double* out) {
    over_features(w, 2 * n_slots * sizeof(std::int64_t), [&](std::size_t f) {
        if (nested_windows(w, f)) {
            nested_window_ks(w, f, slots, n_slots, all_lt, all_le, total_len, with_complement, out);
            return;
        }
        const std::int64_t* ord = w.order + f * w.order_len;
        std::vector<std::int64_t> counts(n_slots, 0), totals;
        std::int64_t n_total = 0;
        if (with_complement) {
            totals.assign(n_slots, 0);
            for (std::int64_t i = 0; i < total_len[f]; ++i) {
                const std::int32_t s = slots[ord[i]];
                if (s >= 0) ++totals[static_cast<std::size_t>(s)], ++n_total;
            }
        }
        std::int64_t held = 0;
        auto enter = [&](std::int64_t row) {
            const std::int32_t s = slots[row];
            if (s >= 0) ++counts[static_cast<std::size_t>(s)], ++held;
        };
        auto leave = [&](std::int64_t row) {
            const std::int32_t s = slots[row];
            if (s >= 0) --counts[static_cast<std::size_t>(s)], --held;
        };
        std::int64_t lo = 0, hi = 0;
        const std::int64_t* bound = w.bounds + f * w.n_windows * 2;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t wi = 0; wi < w.n_windows; ++wi) {
            move_window(ord, lo, hi, bound[2 * wi], bound[2 * wi + 1], enter, leave);
            const std::int64_t n = held, m = n_total - held;
            const double step_n = n > 0 ? 1.0 / static_cast<double>(n) : 0.0;
            const double step_m = m > 0 ? 1.0 / static_cast<double>(m) : 0.0;
            double max_n = -std::numeric_limits<double>::infinity(), min_n = std::numeric_limits<double>::infinity();
            double max_m = max_n, min_m = min_n;
            std::int64_t below_n = 0, below_m = 0;
            for (std::size_t s = 0; s < n_slots; ++s) {
                // At the largest value below node value s, then at s itself.
                const double d1 = all_lt[s] - linspace_at(below_n, n, step_n);
                below_n += counts[s];
                const double d2 = all_le[s] - linspace_at(below_n, n, step_n);
                max_n = std::max(max_n, std::max(d1, d2));
                min_n = std::min(min_n, std::min(d1, d2));
                if (with_complement) {
                    const double e1 = all_lt[s] - linspace_at(below_m, m, step_m);
                    below_m += totals[s] - counts[s];
                    const double e2 = all_le[s] - linspace_at(below_m, m, step_m);
                    max_m = std::max(max_m, std::max(e1, e2));
                    min_m = std::min(min_m, std::min(e1, e2));
                }
            }
            auto statistic = [](double lowest, double highest) {
                // ks_2samp: the larger of the clipped -min and the max, max on a tie.
                const double below = std::min(std::max(-lowest, 0.0), 1.0);
                return below > highest ? below : highest;
            };
            double* target = out + (f * w.n_windows + wi) * 2;
            target[0] = n > 0 ? statistic(min_n, max_n) : nan;
            target[1] = with_complement && m > 0 ? statistic(min_m, max_m) : nan;
        }
    });
}

void count_ks(const std::int64_t* first, const std::int64_t* second, const std::int64_t* first_totals,
              const std::int64_t* second_totals, std::size_t n_sides, std::size_t n_ranks, double* out) {
    std::int64_t total_first = 0, total_second = 0;
    for (std::size_t r = 0; r < n_ranks; ++r) total_first += first_totals[r], total_second += second_totals[r];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sides of a small node stay on the calling thread.
    const std::size_t min_parallel = n_sides * n_ranks >= (std::size_t(1) << 16) ? 0 : n_sides + 1;
    for_each_block(n_sides, 1, [&](std::size_t j, std::size_t, std::size_t) {
        const std::int64_t* a = first + j * n_ranks;
        const std::int64_t* b = second + j * n_ranks;
        std::int64_t n_a = 0, n_b = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) n_a += a[r], n_b += b[r];
        const std::int64_t m_a = total_first - n_a, m_b = total_second - n_b;
        const double step_a = n_a > 0 ? 1.0 / static_cast<double>(n_a) : 0.0;
        const double step_b = n_b > 0 ? 1.0 / static_cast<double>(n_b) : 0.0;
        const double step_ma = m_a > 0 ? 1.0 / static_cast<double>(m_a) : 0.0;
        const double step_mb = m_b > 0 ? 1.0 / static_cast<double>(m_b) : 0.0;
        double max_n = -std::numeric_limits<double>::infinity(), min_n = std::numeric_limits<double>::infinity();
        double max_m = max_n, min_m = min_n;
        std::int64_t ca = 0, cb = 0, ra = 0, rb = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) {
            ca += a[r], cb += b[r];
            ra += first_totals[r] - a[r], rb += second_totals[r] - b[r];
            const double d = linspace_at(ca, n_a, step_a) - linspace_at(cb, n_b, step_b);
            const double e = linspace_at(ra, m_a, step_ma) - linspace_at(rb, m_b, step_mb);
            max_n = std::max(max_n, d), min_n = std::min(min_n, d);
            max_m = std::max(max_m, e), min_m = std::min(min_m, e);
        }
        auto statistic = [](double lowest, double highest) {
            // ks_2samp: the larger of the clipped -min and the max, max on a tie.
            const double below = std::min(std::max(-lowest, 0.0), 1.0);
            return below > highest ? below : highest;
        };
        out[2 * j] = n_a > 0 && n_b > 0 ? statistic(min_n, max_n) : nan;
        out[2 * j + 1] = m_a > 0 && m_b > 0 ? statistic(min_m, max_m) : nan;
    }, min_parallel);
}

namespace {

// floor(a / b) for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

double band_outside(std::int64_t m, std::int64_t n, std::int64_t h) {
    const std::int64_t g = std::gcd(m, n), mg = m / g, ng = n / g, l = mg + ng;
    // Cell (x, k - x) of anti-diagonal k is inside while (mg k - h) / l < x < (mg k + h) / l: both ends never
    // fall as k grows, so each buffer's cells left of its window are stale only from two diagonals before.
    auto low = [&](std::int64_t k) { return std::max(floor_div(mg * k - h, l) + 1, std::max<std::int64_t>(0, k - n)); };
    auto high = [&](std::int64_t k) { return std::min(floor_div(mg * k + h - 1, l), std::min(m, k)); };
    // Index x + 1 holds cell x. A cell outside the band holds 1 (every path there has left it); one outside the
    // lattice is weighed by 0.
    std::vector<double> previous(static_cast<std::size_t>(m) + 2, 1.0), current(previous.size(), 1.0);
    previous[1] = 0.0;
    std::vector<double> numbers(static_cast<std::size_t>(m) + 1);
    for (std::size_t x = 0; x < numbers.size(); ++x) numbers[x] = static_cast<double>(x);
    const double* __restrict whole = numbers.data();
    std::int64_t previous_low = 0, older_low = 0;
    for (std::int64_t k = 1; k <= m + n; ++k) {
        const std::int64_t lo = low(k), hi = high(k);
        if (lo > hi) return 1.0;
        double* __restrict out = current.data() + 1;
        const double* __restrict in = previous.data() + 1;
        const double diagonal = static_cast<double>(k), per_path = 1.0 / diagonal;
        // Of the paths to (x, y), x / k come from (x - 1, y) and y / k from (x, y - 1); x read as a double from a
        // table (whole numbers, exact) keeps the loop free of conversions, so that it runs on vectors.
        for (std::int64_t x = lo; x <= hi; ++x)
            out[x] = (whole[x] * in[x - 1] + (diagonal - whole[x]) * in[x]) * per_path;
        for (std::int64_t x = older_low; x < lo; ++x) out[x] = 1.0;
        older_low = previous_low, previous_low = lo;
        std::swap(previous, current);
    }
    return previous[static_cast<std::size_t>(m) + 1];
}

}  // namespace

void ks_band_outside(const std::int64_t* m, const std::int64_t* n, const std::int64_t* h, std::size_t n_sides,
                     double* out) {
    for (std::size_t j = 0; j < n_sides; ++j) out[j] = band_outside(m[j], n[j], h[j]);
}

}  // namespace vexo::sweep::issue
