// Kernels of the sweep area: node quantiles by multi-selection, and slot
// counts over the counts area's counting loop.
#include "sweep/sweep.hpp"

#include "common/parallel.hpp"
#include "counts/counts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vexo::sweep {

namespace {

// Rows counted by one count_codes call: below the counts kernel's own
// threshold for starting threads, since the features already run in parallel.
constexpr std::size_t kCountChunk = std::size_t(1) << 17;

// Order-preserving integer image of a non-NaN double: the keys sort as the
// values do (with -0.0 before 0.0, which callers keep apart).
inline std::uint64_t sort_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t(1) << 63));
}

inline double from_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? (key & ~(std::uint64_t(1) << 63)) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;
constexpr std::size_t kSmallSlice = 64;

// Finds the values of rank targets[0..n_targets) (ascending, distinct, each
// < n) among keys[0, n): a most-significant-digit radix pass splits the slice
// into buckets, and only buckets holding a wanted rank are looked into again,
// so the work is a few passes over the data instead of a sort.  scratch has
// room for n keys; found[i] receives the value of rank targets[i].
void radix_select(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, const std::size_t* targets,
                  std::size_t n_targets, int shift, double* found) {
    if (n_targets == 0) return;
    if (n <= kSmallSlice || shift < 0) {
        std::sort(keys, keys + n);
        for (std::size_t i = 0; i < n_targets; ++i) found[i] = from_key(keys[targets[i]]);
        return;
    }
    const int next_shift = shift >= kDigitBits ? shift - kDigitBits : (shift > 0 ? 0 : -1);
    std::vector<std::size_t> count(kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
    const std::size_t first_digit = (keys[0] >> shift) & (kBuckets - 1);
    if (count[first_digit] == n) {
        radix_select(keys, scratch, n, targets, n_targets, next_shift, found);
        return;
    }
    std::vector<std::size_t> start(kBuckets + 1, 0);
    for (std::size_t d = 0; d < kBuckets; ++d) start[d + 1] = start[d] + count[d];
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) scratch[fill[(keys[i] >> shift) & (kBuckets - 1)]++] = keys[i];
    std::vector<std::size_t> relative;
    std::size_t t = 0;
    for (std::size_t d = 0; d < kBuckets && t < n_targets; ++d) {
        const std::size_t begin = start[d], end = start[d + 1];
        std::size_t first = t;
        relative.clear();
        while (t < n_targets && targets[t] < end) relative.push_back(targets[t++] - begin);
        if (t > first)
            radix_select(scratch + begin, keys + begin, end - begin, relative.data(), relative.size(), next_shift,
                         found + first);
    }
}

struct QuantileBuffers {
    std::vector<std::uint64_t> keys, scratch;
    std::vector<double> order_values;

    // A thread keeps its buffers between nodes only while they are small: a large node's
    // (16 bytes a row) are given back, so that threads do not each hold the largest node's.
    static constexpr std::size_t kKeptRows = std::size_t(1) << 16;
    void release_large() {
        if (keys.capacity() > kKeptRows) {
            std::vector<std::uint64_t>().swap(keys);
            std::vector<std::uint64_t>().swap(scratch);
        }
    }
};

void quantiles_of(const double* column, const std::int64_t* rows, std::size_t n, const double* grid,
                  std::size_t n_grid, double* out, std::uint8_t* distinct, QuantileBuffers& buffers) {
    auto& keys = buffers.keys;
    auto& scratch = buffers.scratch;
    auto& order_values = buffers.order_values;
    // The sort keys are taken as the values are read: no copy of the values themselves.
    keys.resize(n);
    bool has_nan = false;
    bool has_number = false;
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = column[rows[i]];
        keys[i] = sort_key(v);
        if (std::isnan(v)) {
            has_nan = true;
        } else if (!has_number) {
            lo = hi = v;
            has_number = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    const bool two = (has_nan && has_number) || (has_number && lo < hi);
    *distinct = two ? 1 : 0;
    if (!two) return;
    if (has_nan) {
        for (std::size_t g = 0; g < n_grid; ++g) out[g] = std::nan("");
        return;
    }
    const double last = static_cast<double>(n - 1);
    std::vector<std::size_t> previous(n_grid), next(n_grid);
    std::vector<double> gamma(n_grid);
    std::vector<std::size_t> targets;
    targets.reserve(2 * n_grid + 2);
    for (std::size_t g = 0; g < n_grid; ++g) {
        const double virtual_index = last * grid[g];
        double prev = std::floor(virtual_index);
        std::size_t p, q;
        if (virtual_index >= last) {
            // Past the last value: both neighbours are the maximum, and the
            // weight is taken against index -1 as numpy does.
            p = q = n - 1;
            prev = -1.0;
        } else if (virtual_index < 0) {
            p = q = 0;
        } else {
            p = static_cast<std::size_t>(prev);
            q = p + 1;
        }
        previous[g] = p;
        next[g] = q;
        gamma[g] = virtual_index - prev;
        targets.push_back(p);
        targets.push_back(q);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    scratch.resize(n);
    order_values.resize(targets.size());
    radix_select(keys.data(), scratch.data(), n, targets.data(), targets.size(), 64 - kDigitBits,
                 order_values.data());
    auto at = [&](std::size_t rank) {
        return order_values[static_cast<std::size_t>(
            std::lower_bound(targets.begin(), targets.end(), rank) - targets.begin())];
    };
    for (std::size_t g = 0; g < n_grid; ++g) {
        const double a = at(previous[g]);
        const double b = at(next[g]);
        const double t = gamma[g];
        const double diff = b - a;
        out[g] = t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
    }
}

// Smallest position per (slot, code) cell; out must hold n_slots * n_codes
// entries and is overwritten.
void first_of(const std::int32_t* slots, const std::int32_t* codes, std::size_t n, std::int64_t n_slots,
              std::int64_t n_codes, std::int64_t* out) {
    const std::int64_t none = static_cast<std::int64_t>(n);
    std::fill(out, out + static_cast<std::size_t>(n_slots * n_codes), none);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t s = slots[i], k = codes[i];
        if (s < 0 || s >= n_slots || k < 0 || k >= n_codes) continue;
        std::int64_t& cell = out[s * n_codes + k];
        if (cell == none) cell = static_cast<std::int64_t>(i);
    }
}

void counts_of(const double* column, const std::int64_t* rows, std::size_t n, const double* candidates,
               std::size_t m, const std::int32_t* payload, std::int64_t n_codes, std::int64_t* out,
               std::int64_t* first, std::vector<std::int32_t>& slots, std::vector<std::int64_t>& chunk_table) {
    if (m == 0) return;  // nothing to count for; out stays zero
    // Only the leading non-NaN candidates take rows: v <= NaN holds nowhere.
    std::size_t searchable = 0;
    while (searchable < m && !std::isnan(candidates[searchable])) ++searchable;
    slots.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = column[rows[i]];
        std::size_t slot = m;
        if (!std::isnan(v) && searchable > 0) {
            // Branch-free lower bound: the data decides no jump, so random
            // values cost no mispredictions.
            const double* base = candidates;
            std::size_t len = searchable;
            while (len > 1) {
                const std::size_t half = len / 2;
                base += static_cast<std::size_t>(base[half - 1] < v) * half;
                len -= half;
            }
            const std::size_t first = static_cast<std::size_t>(base - candidates) + (*base < v ? 1 : 0);
            slot = first == searchable ? m : first;
        }
        slots[i] = static_cast<std::int32_t>(slot);
    }
    const std::size_t slots_count = m + 1;
    const std::size_t cells = slots_count * static_cast<std::size_t>(n_codes);
    if (first != nullptr) first_of(slots.data(), payload, n, static_cast<std::int64_t>(slots_count), n_codes, first);
    std::fill(out, out + cells, std::int64_t{0});
    chunk_table.resize(cells);
    for (std::size_t begin = 0; begin < n; begin += kCountChunk) {
        const std::size_t len = std::min(kCountChunk, n - begin);
        vexo::counts::count_codes(slots.data() + begin, payload + begin, len, static_cast<std::int64_t>(slots_count),
                                  n_codes, chunk_table.data());
        for (std::size_t c = 0; c < cells; ++c) out[c] += chunk_table[c];
    }
    // Slot j holds the rows whose first candidate at or above them is j, so
    // the rows at or below candidate j are the slots up to j.
    for (std::size_t j = 1; j < slots_count; ++j)
        for (std::int64_t k = 0; k < n_codes; ++k) out[j * n_codes + k] += out[(j - 1) * n_codes + k];
    // NaN candidates (after every number) hold nobody; the totals row stays.
    std::fill(out + searchable * n_codes, out + m * n_codes, std::int64_t{0});
}

// Features per thread only when the node is big enough to pay for threads.
constexpr std::size_t kMinParallelRows = std::size_t(1) << 15;

template <class Fn>
void over_features(std::size_t n_features, std::size_t n, Fn&& fn) {
    const std::size_t min_parallel = n * n_features >= kMinParallelRows ? 0 : n_features + 1;
    for_each_block(n_features, 1, [&](std::size_t f, std::size_t, std::size_t) { fn(f); }, min_parallel);
}

}  // namespace

void node_quantiles(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                    std::size_t n, const double* grid, std::size_t n_grid, double* out, std::uint8_t* distinct) {
    over_features(n_features, n, [&](std::size_t f) {
        thread_local QuantileBuffers buffers;
        quantiles_of(columns + f * n_rows, rows, n, grid, n_grid, out + f * n_grid, distinct + f, buffers);
        buffers.release_large();
    });
}

void slot_counts(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                 std::size_t n, const double* candidates, const std::int64_t* n_candidates,
                 std::size_t max_candidates, const std::int32_t* payload, std::int64_t n_codes, std::int64_t* out) {
    const std::size_t per_feature = (max_candidates + 1) * static_cast<std::size_t>(n_codes);
    std::fill(out, out + n_features * per_feature, std::int64_t{0});
    over_features(n_features, n, [&](std::size_t f) {
        thread_local std::vector<std::int32_t> slots;
        thread_local std::vector<std::int64_t> chunk_table;
        const std::size_t m = static_cast<std::size_t>(n_candidates[f]);
        counts_of(columns + f * n_rows, rows, n, candidates + f * max_candidates, m, payload, n_codes,
                  out + f * per_feature, nullptr, slots, chunk_table);
    });
}

void slot_first_rows(const double* columns, std::size_t n_features, std::size_t n_rows, const std::int64_t* rows,
                     std::size_t n, const double* candidates, const std::int64_t* n_candidates,
                     std::size_t max_candidates, const std::int32_t* payload, std::int64_t n_codes, std::int64_t* out,
                     std::int64_t* first) {
    const std::size_t per_feature = (max_candidates + 1) * static_cast<std::size_t>(n_codes);
    std::fill(out, out + n_features * per_feature, std::int64_t{0});
    std::fill(first, first + n_features * per_feature, static_cast<std::int64_t>(n));
    over_features(n_features, n, [&](std::size_t f) {
        thread_local std::vector<std::int32_t> slots;
        thread_local std::vector<std::int64_t> chunk_table;
        const std::size_t m = static_cast<std::size_t>(n_candidates[f]);
        counts_of(columns + f * n_rows, rows, n, candidates + f * max_candidates, m, payload, n_codes,
                  out + f * per_feature, first + f * per_feature, slots, chunk_table);
    });
}

void first_rows(const std::int32_t* slots, const std::int32_t* codes, std::size_t n, std::int64_t n_slots,
                std::int64_t n_codes, std::int64_t* out) {
    first_of(slots, codes, n, n_slots, n_codes, out);
}

}  // namespace vexo::sweep

namespace vexo::sweep {

void category_members(const std::int32_t* codes, std::size_t n_features, std::size_t n_rows,
                      const std::int64_t* n_categories, const std::int64_t* rows, std::size_t n,
                      const std::int32_t* payload, std::int64_t n_codes, std::int64_t* workspace, std::size_t width,
                      std::int64_t* order, std::int64_t* first, std::int64_t* counts, std::int64_t* distinct,
                      std::int64_t* missing, std::int64_t* first_missing) {
    const std::size_t k = static_cast<std::size_t>(n_codes);
    std::int64_t* slots = workspace;
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::int32_t* column = codes + f * n_rows;
        const std::int64_t categories = n_categories[f];
        std::int64_t* feature_order = order + f * width;
        std::int64_t* feature_first = first + f * width;
        std::int64_t* feature_counts = counts + f * width * k;
        std::int64_t found = 0, gaps = 0, first_gap = static_cast<std::int64_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t code = column[rows[i]];
            if (code < 0 || code >= categories) {
                if (gaps++ == 0) first_gap = static_cast<std::int64_t>(i);
                continue;
            }
            std::int64_t slot = slots[code];
            // A scratch entry counts only when it points back at this code (whatever the workspace held).
            if (!(slot >= 0 && slot < found && feature_order[slot] == code)) {
                slot = slots[code] = found++;
                feature_order[slot] = code;
                feature_first[slot] = static_cast<std::int64_t>(i);
                std::fill(feature_counts + slot * k, feature_counts + (slot + 1) * k, std::int64_t{0});
            }
            const std::int32_t member = payload[i];
            if (member >= 0 && member < n_codes) ++feature_counts[slot * k + static_cast<std::size_t>(member)];
        }
        distinct[f] = found;
        missing[f] = gaps;
        first_missing[f] = first_gap;
        slots += categories;
    }
}

}  // namespace vexo::sweep
