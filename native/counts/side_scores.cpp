// Kernels of the counts area behind the concept drift tree's sparse sides: each side given by the feature classes
// where its [target class] counts differ from a default table's. The classes' distributions are laid out here and
// measured by the caller; each side's score is then chosen from its own classes and the default ones.
#include "counts/counts.hpp"

#include <algorithm>
#include <limits>

namespace vexo::counts {

std::size_t entry_columns(const std::int64_t* entry_base, const std::int64_t* entry_comparison,
                          const std::int64_t* entry_side, std::size_t n_entries, std::size_t n_targets,
                          const std::int64_t* base_rows, const std::int64_t* comparison_rows, std::int8_t* kind,
                          std::int64_t* base_target, std::int64_t* comparison_target, std::int64_t* others,
                          double* base_columns, double* comparison_columns) {
    std::size_t n_others = 0;
    for (std::size_t e = 0; e < n_entries; ++e) {
        const std::int64_t* b = entry_base + e * n_targets;
        const std::int64_t* c = entry_comparison + e * n_targets;
        std::int64_t b_sum = 0, c_sum = 0, b_held = 0, c_held = 0, b_at = 0, c_at = 0;
        for (std::size_t t = 0; t < n_targets; ++t) {
            b_sum += b[t];
            c_sum += c[t];
            // The first target class holding rows, as argmax finds the only one.
            if (b[t] > 0 && b_held++ == 0) b_at = static_cast<std::int64_t>(t);
            if (c[t] > 0 && c_held++ == 0) c_at = static_cast<std::int64_t>(t);
        }
        base_target[e] = b_at;
        comparison_target[e] = c_at;
        if (b_held == 1 && c_held == 1) {
            kind[e] = 1;
            continue;
        }
        if (b_sum <= 0 || c_sum <= 0) {
            kind[e] = 0;
            continue;
        }
        kind[e] = 2;
        // A count over the side's rows, over the class's share of them: the conditional table's operations, each
        // rounded once as numpy rounds them.
        const std::size_t side = static_cast<std::size_t>(entry_side[e]);
        const double b_rows = static_cast<double>(base_rows[side]);
        const double c_rows = static_cast<double>(comparison_rows[side]);
        const double b_share = static_cast<double>(b_sum) / b_rows;
        const double c_share = static_cast<double>(c_sum) / c_rows;
        double* bo = base_columns + n_others * n_targets;
        double* co = comparison_columns + n_others * n_targets;
        for (std::size_t t = 0; t < n_targets; ++t) {
            bo[t] = static_cast<double>(b[t]) / b_rows / b_share;
            co[t] = static_cast<double>(c[t]) / c_rows / c_share;
        }
        others[n_others++] = static_cast<std::int64_t>(e);
    }
    return n_others;
}

void sparse_largest(const double* pair_values, std::size_t n_classes, const std::int64_t* pair_of,
                    std::size_t n_sides, const std::int64_t* orders, const std::int64_t* order_starts,
                    const std::int64_t* order_lengths, const std::int64_t* entry_side,
                    const std::int64_t* entry_class, const double* entry_value, const std::uint8_t* entry_known,
                    std::size_t n_entries, double* scores) {
    const double lowest = -std::numeric_limits<double>::infinity();
    std::size_t e = 0;
    for (std::size_t s = 0; s < n_sides; ++s) {
        const std::size_t begin = e;
        while (e < n_entries && entry_side[e] == static_cast<std::int64_t>(s)) ++e;
        const std::int64_t* classes = entry_class + begin;
        const std::size_t own = e - begin;
        const std::size_t pair = static_cast<std::size_t>(pair_of[s]);
        const std::int64_t* order = orders + order_starts[pair];
        const std::size_t looked = std::min(own + 1, static_cast<std::size_t>(order_lengths[pair]));
        // The first default class, by distance from the largest, that the side does not hold apart: among the
        // first (own classes + 1), as each own class hides at most one of them.
        std::int64_t default_at = -1;
        double default_value = lowest;
        for (std::size_t o = 0; o < looked; ++o) {
            const std::int64_t position = order[o];
            if (!std::binary_search(classes, classes + own, position)) {
                default_at = position;
                default_value = pair_values[pair * n_classes + static_cast<std::size_t>(position)];
                break;
            }
        }
        double largest = default_value;
        for (std::size_t k = begin; k < e; ++k)
            if (entry_known[k] && entry_value[k] > largest) largest = entry_value[k];
        // The score is the distance of the last class holding the largest one.
        const std::int64_t at_default = (default_at >= 0 && default_value == largest) ? default_at : -1;
        std::int64_t own_at = -1;
        double own_value = 0.0;
        for (std::size_t k = begin; k < e; ++k)
            if (entry_known[k] && entry_value[k] == largest && entry_class[k] > own_at) {
                own_at = entry_class[k];
                own_value = entry_value[k];
            }
        scores[s] = own_at > at_default ? own_value : default_value;
    }
}

}  // namespace vexo::counts
